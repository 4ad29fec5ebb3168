// The LV2 entry points: descriptor lookup, instantiate, connect_port, deactivate, cleanup and
// extension_data, driven the way a host drives them.

#include "instance_view.h"
#include "support/plugin_host.h"

#include <lv2/core/lv2.h>
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/morph/morph.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace grunhald::test {
namespace {

// Checks the entry points from the host's side and the state they leave behind the handle. The
// descriptor tests call lv2_descriptor and its function pointers directly; the others go through
// PluginHost and read the PluginInstance fields that the call under test should have set. The
// instantiate tests never call activate, so the values they find come from set-up alone. Where a
// call on a live instance must change nothing, the instance is run first to move it away from
// rest, and its bytes are compared before and after.
TEST(PluginDescriptor, IndexZeroAnnouncesThePluginUri) {
    const LV2_Descriptor* d = lv2_descriptor(0);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->URI, nullptr);

    // The URI the bundle announces (the host tests load the bundle): https://<host>/<path>.
    EXPECT_STREQ(d->URI, kPluginUri);
    const std::string uri = d->URI;
    const std::string scheme = "https://";
    ASSERT_GT(uri.size(), scheme.size()) << uri;
    EXPECT_EQ(uri.substr(0, scheme.size()), scheme) << uri;
    // The search starts after the 8 characters of the scheme, so its two slashes are skipped and
    // the hit is the slash that ends the host.
    const std::size_t pathStart = uri.find('/', scheme.size());
    ASSERT_NE(pathStart, std::string::npos) << uri;
    const std::string host = uri.substr(scheme.size(), pathStart - scheme.size());
    EXPECT_FALSE(host.empty()) << uri;
    // A colon is refused in the host, so a port number fails here, while the path check below lets
    // a colon through.
    EXPECT_EQ(host.find_first_of("?#: "), std::string::npos) << uri;
    EXPECT_EQ(uri.find_first_of("?# ", pathStart), std::string::npos) << uri;

    // LV2 lets a plugin leave activate, deactivate and extension_data null. This one must fill
    // them in, because the tests call them without a null check.
    EXPECT_NE(d->instantiate, nullptr);
    EXPECT_NE(d->connect_port, nullptr);
    EXPECT_NE(d->activate, nullptr);
    EXPECT_NE(d->run, nullptr);
    EXPECT_NE(d->deactivate, nullptr);
    EXPECT_NE(d->cleanup, nullptr);
    EXPECT_NE(d->extension_data, nullptr);

    EXPECT_EQ(lv2_descriptor(0), d) << "one descriptor, the same address on every call";
}

TEST(PluginDescriptor, EveryOtherIndexGivesNull) {
    // Besides the nearest indices, the list holds values that turn into 0 if the index is
    // narrowed: 0x10000 loses its only set bit in 16 bits, 0x80000000 in 31. The largest ones are
    // negative when read as signed.
    for (std::uint32_t index :
         {1u, 2u, 11u, 255u, 0x10000u, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) {
        EXPECT_EQ(lv2_descriptor(index), nullptr) << "index " << index;
    }
}

TEST(PluginDescriptor, AnswersNoExtension) {
    const LV2_Descriptor* d = lv2_descriptor(0);
    ASSERT_NE(d, nullptr);
    // Mixes interfaces a host may ask extension_data for, such as state and worker, with URIs that
    // name host features, such as urid:map, and the plugin's own URI. Null is the LV2 answer for
    // "not supported".
    const char* uris[] = {
        LV2_STATE__interface,
        LV2_WORKER__interface,
        LV2_OPTIONS__interface,
        LV2_MORPH__interface,
        LV2_UI__idleInterface,
        LV2_UI__showInterface,
        LV2_DATA_ACCESS_URI,
        LV2_INSTANCE_ACCESS_URI,
        LV2_URID__map,
        LV2_CORE__hardRTCapable,
        d->URI,
        "",
        "urn:example:not-an-extension",
    };
    for (const char* uri : uris) {
        EXPECT_EQ(d->extension_data(uri), nullptr) << uri;
    }
}

// There is no result to compare: the test passes when both calls return.
TEST(PluginDescriptor, CleanupOfNullDoesNothing) {
    const LV2_Descriptor* d = lv2_descriptor(0);
    ASSERT_NE(d, nullptr);
    d->cleanup(nullptr);
    d->cleanup(nullptr);
}

TEST(PluginInstantiate, LeavesTheProcessorAtTheControlDefaultsAndAtRest) {
    PluginHost host;
    ASSERT_NE(host.handle(), nullptr);
    const PluginInstance& inst = host.instance();
    const AmpProcessor& p = inst.processor;

    // Knobs 5, 5, 5, 3 of 10; level 0 dB; threshold 0 dB; ratio 1; make-up 0 dB.
    struct Smoothed {
        const char* name;
        // A reference, so the table reads the live smoothers in the instance and not copies.
        const ParamSmoother& smoother;
        float value;
    };
    const Smoothed smoothed[] = {
        {"bass", p.bassSmoother, 0.5f},
        {"mid", p.midSmoother, 0.5f},
        {"treble", p.trebleSmoother, 0.5f},
        {"gain", p.gainSmoother, 0.3f},
        {"level", p.levelSmoother, 1.0f},
        {"threshold", p.thresholdSmoother, 0.0f},
        {"ratio reciprocal", p.ratioReciprocalSmoother, 1.0f},
        {"makeup", p.makeupSmoother, 1.0f},
    };
    for (const Smoothed& s : smoothed) {
        // Target and current must both match. With only the target right, the first block would
        // ramp toward it from some other value.
        EXPECT_EQ(s.smoother.target, s.value) << s.name;
        EXPECT_EQ(s.smoother.current, s.value) << s.name;
    }

    EXPECT_EQ(p.compressor.follower.attackMs, 20.0f);
    EXPECT_EQ(p.compressor.follower.releaseMs, 100.0f);
    EXPECT_EQ(p.compressor.thresholdDb, 0.0f);
    EXPECT_EQ(p.compressor.ratio, 1.0f);

    // The sample-rate set-up ran last, so the next tone check redesigns whatever the knobs say.
    EXPECT_EQ(p.cachedBass, -1.0f);
    // Only the bass entry holds -1, which no knob position from 0 to 1 can equal. One mismatch is
    // enough for the tone check to see a change, so the other entries keep their real values.
    EXPECT_EQ(p.cachedMid, 0.5f);
    EXPECT_EQ(p.cachedTreble, 0.5f);
    EXPECT_EQ(p.cachedGain, 0.3f);
    // A full count, so the first tone check falls on the 16th sample.
    EXPECT_EQ(p.toneCountdown, 16u);

    // Bass pot through the taper (81^x - 1) / 80 at x = 0.5 is 8/80; the double-precision
    // power may leave the last bit or two of 0.1.
    EXPECT_NEAR(p.toneStack.bassPot, 0.1, 1e-16);
    EXPECT_EQ(p.toneStack.midPot, 0.5);
    EXPECT_EQ(p.toneStack.treblePot, 0.5);
    EXPECT_EQ(p.toneStack.firstOrder.remaining, 0u) << "no glide after instantiate";
    EXPECT_EQ(p.toneStack.secondOrder.remaining, 0u) << "no glide after instantiate";
    // With no glide steps left, the coefficients in use must already be the designed ones; a
    // difference here would never be glided away.
    EXPECT_TRUE(p.toneStack.firstOrder.filter.coeffs == p.toneStack.firstOrder.target);
    EXPECT_TRUE(p.toneStack.secondOrder.filter.coeffs == p.toneStack.secondOrder.target);

    // Drive for gain 0.3 is 10^(1.8 * 0.3); single-precision exp of a rounded argument near
    // 1.24 stays within 2e-7 relative.
    const double drive = std::pow(10.0, 0.54);
    // 10^0.54 is about 3.467, which makes the allowed error about 7e-7.
    EXPECT_NEAR(p.driveShaper.drive, drive, 2e-7 * drive);

    // Everything at rest: smoothers settled above, all filter and detector state zero.
    EXPECT_EQ(p.compressor.meanSquare, 0.0f);
    EXPECT_EQ(p.compressor.follower.envelope, 0.0f);
    EXPECT_EQ(p.compressor.gainReductionDb, 0.0f);
    // isRunning leaves out the words that are not running state; the rest are compared with the
    // rest value their own descriptor gives.
    forEachStateWord(p, [](const StateWord& w, const auto& v) {
        if (isRunning(w.kind)) {
            EXPECT_EQ(v, w.rest) << describe(w);
        }
    });

    EXPECT_EQ(inst.input, nullptr);
    EXPECT_EQ(inst.output, nullptr);
    for (std::uint32_t r = 0; r < kControlCount; ++r) {
        EXPECT_EQ(inst.controls[r], nullptr) << kParamTable[r].symbol;
        // seen has to start false because lastValue cannot tell "not yet dispatched" from a real
        // setting: 0 is also a valid level or threshold in dB.
        EXPECT_FALSE(inst.seen[r]) << kParamTable[r].symbol;
        EXPECT_EQ(inst.lastValue[r], 0.0f) << kParamTable[r].symbol;
    }
}

// Pairs a host rate with a coefficient worked out beforehand, so the test does not repeat the
// plugin's own computation. At 48000 Hz, 0.02 s is 960 samples and exp(-1/960) is about 0.9989589.
struct RateCase {
    double rate;
    float smootherCoefficient; // exp(-1 / (0.02 s * rate)), rounded to single precision
};

class PluginInstantiateAtRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(PluginInstantiateAtRate, ConfiguresEveryStageForTheHostRate) {
    const RateCase c = GetParam();
    PluginHost host(c.rate);
    ASSERT_NE(host.handle(), nullptr);
    const AmpProcessor& p = host.processor();
    // The rates in the suite are whole numbers that single precision holds exactly, so the exact
    // comparisons with fs below are valid.
    const auto fs = static_cast<float>(c.rate);

    const ParamSmoother* smoothers[] = {
        &p.bassSmoother,  &p.midSmoother,       &p.trebleSmoother,          &p.gainSmoother,
        &p.levelSmoother, &p.thresholdSmoother, &p.ratioReciprocalSmoother, &p.makeupSmoother};
    for (const ParamSmoother* s : smoothers) {
        EXPECT_EQ(s->sampleRate, fs);
        // One unit in the last place for single-precision exp (spacing just below 1: 6e-8).
        EXPECT_NEAR(s->coefficient, c.smootherCoefficient, 6e-8f);
    }
    EXPECT_EQ(p.compressor.sampleRate, fs);
    EXPECT_EQ(p.compressor.follower.sampleRate, fs);
    EXPECT_EQ(p.toneStack.sampleRate, c.rate);

    // The fixed 80 Hz first-order high-pass, bilinear with prewarping: its pole is
    // (1 - K) / (1 + K) with K = tan(pi * 80 / fs); stored in single precision (6e-8 near 1).
    const double k = std::tan(3.14159265358979323846 * 80.0 / c.rate);
    // a1 is the pole with its sign reversed, as the denominator is 1 + a1 z^-1. At 48000 Hz K is
    // about 0.005236 and the pole about 0.98958, so a1 is about -0.98958.
    EXPECT_NEAR(p.voicingChain.lowCut.coeffs.a1, -(1.0 - k) / (1.0 + k), 1.2e-7);

    // The rate changes coefficients only; values stay at the defaults and at rest.
    EXPECT_EQ(p.bassSmoother.current, 0.5f);
    EXPECT_EQ(p.gainSmoother.current, 0.3f);
    EXPECT_EQ(p.cachedBass, -1.0f);
    EXPECT_EQ(p.toneCountdown, 16u);
}

// The 20 ms time constant is fixed, so a higher rate spreads it over more samples and brings the
// coefficient closer to 1: 882 samples at 44100 Hz, 3840 at 192000 Hz.
INSTANTIATE_TEST_SUITE_P(HostRates, PluginInstantiateAtRate,
                         ::testing::Values(RateCase{44100.0, 0.998866856f},
                                           RateCase{48000.0, 0.998958886f},
                                           RateCase{88200.0, 0.999433279f},
                                           RateCase{96000.0, 0.999479294f},
                                           RateCase{192000.0, 0.999739647f}));

TEST(PluginConnectPort, BindsPortsToTheirSlotsAndNullUnbinds) {
    PluginHost host;
    const PluginInstance& inst = host.instance();
    float audioIn[4] = {};
    float audioOut[4] = {};
    float values[kControlCount] = {};

    host.connect(kPortInput, audioIn);
    host.connect(kPortOutput, audioOut);
    // Each control gets an address of its own, so two swapped slots would show up in the
    // comparison below.
    for (std::uint32_t port = kFirstControlPort; port < kPortCount; ++port) {
        host.connect(port, &values[port - kFirstControlPort]);
    }
    EXPECT_EQ(inst.input, audioIn);
    EXPECT_EQ(inst.output, audioOut);
    for (std::uint32_t r = 0; r < kControlCount; ++r) {
        EXPECT_EQ(inst.controls[r], &values[r]) << "port " << r + kFirstControlPort;
        // Row r of the parameter table must describe port r + kFirstControlPort, since controls,
        // seen and lastValue are indexed by the same r.
        EXPECT_EQ(static_cast<std::uint32_t>(kParamTable[r].port), r + kFirstControlPort);
    }

    for (std::uint32_t port = 0; port < kPortCount; ++port) {
        host.connect(port, nullptr);
    }
    EXPECT_EQ(inst.input, nullptr);
    EXPECT_EQ(inst.output, nullptr);
    for (std::uint32_t r = 0; r < kControlCount; ++r) {
        EXPECT_EQ(inst.controls[r], nullptr) << "port " << r + kFirstControlPort;
    }
}

TEST(PluginConnectPort, PortNumbersPastTheLastControlChangeNothing) {
    PluginHost host;
    std::vector<float> in(16, 0.5f);
    std::vector<float> out(16);
    host.connectAll(in.data(), out.data());
    host.activate();
    host.run(16);

    float elsewhere[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    // Taken after a run, with ports bound and state away from rest, so a stray write anywhere in
    // the instance is likely to alter a byte.
    const std::vector<unsigned char> before = instanceBytes(host.instance());
    // Some of these become valid port numbers if high bits are lost: 256 and 0x10000 become 0, and
    // 0x80000002 becomes 2.
    for (std::uint32_t port : {12u, 13u, 255u, 256u, 0x10000u, 0x7fffffffu, 0x80000000u,
                               0x80000002u, 0xfffffffeu, 0xffffffffu}) {
        host.connect(port, elsewhere);
        // Null is tried as well because on a valid port it unbinds, so a number mapped to the
        // wrong slot would clear that slot.
        host.connect(port, nullptr);
        EXPECT_EQ(instanceBytes(host.instance()), before) << "port " << port;
    }
}

TEST(PluginDeactivate, ChangesNothing) {
    PluginHost host;
    std::vector<float> in = plucks(64);
    std::vector<float> out(64);
    host.connectAll(in.data(), out.data());
    host.activate();
    host.run(64);

    // After 64 samples of signal the state is no longer at rest, so a deactivate that cleared
    // filters or ports would change these bytes.
    const std::vector<unsigned char> before = instanceBytes(host.instance());
    host.deactivate();
    EXPECT_EQ(instanceBytes(host.instance()), before);
}

} // namespace
} // namespace grunhald::test
