// Control ports: the value each setter derives from a host value, and when readControls calls a
// setter at all (validation, clamping, change detection, binding).

#include "instance_view.h"
#include "support/bits.h"
#include "support/plugin_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace grunhald::test {
namespace {

// Infinities stand for host values that are out of range yet still ordered, so they clamp to a
// bound (+inf on gain ends as 10, stored as 1), whereas a NaN is skipped.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The counts add up across calls until resetProbeCounters, so a test clears them just before the
// step it measures.
std::uint64_t dispatches(std::uint32_t row) {
    return probe::counters.dispatches[row];
}

// Sums the rows below kControlCount. A total equal to one row's own count shows that no other row
// reached its setter.
std::uint64_t totalDispatches() {
    std::uint64_t n = 0;
    for (std::uint32_t r = 0; r < kControlCount; ++r) {
        n += dispatches(r);
    }
    return n;
}

// Subtracts the bit patterns as signed integers: neighbouring floats of the same sign differ by 1.
// The subtraction is done in 64 bits because two 32-bit patterns of opposite sign can overflow 32.
// +0 and -0 come out 2^31 apart, so a wrong sign on a zero is a mismatch.
std::int64_t ulpDistance(float a, float b) {
    std::int32_t ia;
    std::int32_t ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    return static_cast<std::int64_t>(ia) - static_cast<std::int64_t>(ib);
}

// Copies the bits instead of converting the number, which allows NaN patterns with a chosen sign
// and payload.
float withBits(std::uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// ---------------------------------------------------------------------------------------------
// Conversions: host value -> clamped value -> what the processor stores.

struct Conversion {
    const char* what;
    Row row;
    float hostValue;
    float expected;
    // 0 demands the same bits as `expected`, including the sign of a zero; 1 is for the dB rows
    // that go through exp.
    std::int64_t ulps; // allowed distance from `expected` in units in the last place
};

// dB values: 10^(dB/20) rounded to single precision. The setter computes a single-precision exp
// of a rounded argument, which lands on these here; one ulp is allowed for another libm.
const Conversion kConversions[] = {
    {"bass 10 -> 1 exactly", kBass, 10.0f, 1.0f, 0},
    {"bass 5 -> 0.5", kBass, 5.0f, 0.5f, 0},
    {"bass 9 -> 9 x 0.100000001 rounded, not 0.9f", kBass, 9.0f, 0.90000004f, 0},
    {"bass 0 -> 0", kBass, 0.0f, 0.0f, 0},
    {"bass 11 clamps to 10", kBass, 11.0f, 1.0f, 0},
    {"bass -2 clamps to 0", kBass, -2.0f, 0.0f, 0},
    {"bass -inf clamps to 0", kBass, -kInf, 0.0f, 0},
    {"mid 2.5 -> 0.25", kMid, 2.5f, 0.25f, 0},
    {"treble 10 -> 1", kTreble, 10.0f, 1.0f, 0},
    {"gain +inf clamps to 10", kGain, kInf, 1.0f, 0},
    {"gain 3 -> 0.3", kGain, 3.0f, 0.3f, 0},
    {"level -30 dB", kLevel, -30.0f, 0.031622775f, 1},
    {"level +12 dB", kLevel, 12.0f, 3.9810717f, 1},
    {"level 0 dB", kLevel, 0.0f, 1.0f, 0},
    {"level +15 dB clamps to +12", kLevel, 15.0f, 3.9810717f, 1},
    {"level -100 dB clamps to -30", kLevel, -100.0f, 0.031622775f, 1},
    {"threshold -24 dB kept", kThreshold, -24.0f, -24.0f, 0},
    {"threshold -80 dB clamps to -60", kThreshold, -80.0f, -60.0f, 0},
    {"threshold +6 dB clamps to 0", kThreshold, 6.0f, 0.0f, 0},
    {"ratio 1 -> 1", kRatio, 1.0f, 1.0f, 0},
    {"ratio 4 -> 0.25", kRatio, 4.0f, 0.25f, 0},
    {"ratio 20 -> 0.05", kRatio, 20.0f, 0.05f, 0},
    {"ratio 0.5 clamps to 1", kRatio, 0.5f, 1.0f, 0},
    {"ratio +inf clamps to 20", kRatio, kInf, 0.05f, 0},
    {"attack 5 ms", kAttack, 5.0f, 5.0f, 0},
    {"attack 1 ms clamps to 5", kAttack, 1.0f, 5.0f, 0},
    {"attack 250 ms clamps to 100", kAttack, 250.0f, 100.0f, 0},
    {"release 300 ms", kRelease, 300.0f, 300.0f, 0},
    {"release -inf clamps to 50", kRelease, -kInf, 50.0f, 0},
    {"release 5000 ms clamps to 1000", kRelease, 5000.0f, 1000.0f, 0},
    {"makeup +24 dB", kMakeup, 24.0f, 15.848931f, 1},
    {"makeup 0 dB", kMakeup, 0.0f, 1.0f, 0},
    {"makeup -6 dB clamps to 0", kMakeup, -6.0f, 1.0f, 0},
};

// Each case gets its own host, so no value or change detection carries over from the case before.
// For example, ratio 0.5 clamps to 1 and is stored as its reciprocal, 1, while ratio 20 is stored
// as 0.05.
TEST(PluginControlConversion, HostValueReachesTheProcessorConvertedAndClamped) {
    for (const Conversion& c : kConversions) {
        SCOPED_TRACE(c.what);
        PluginHost host;
        float in[1] = {};
        float out[1] = {};
        host.connectAll(in, out);
        host.controls[c.row] = c.hostValue;
        // A reference into the processor, taken before activate and read after it, so the same
        // field is both spoiled and checked.
        float& field = storedValue(host.processor(), c.row);
        field = -12345.0f; // so that a stale value cannot pass for the setter's
        host.activate();
        // The distance is signed, so without the absolute value a result far off on the negative
        // side would pass.
        EXPECT_LE(std::llabs(ulpDistance(field, c.expected)), c.ulps)
            << "got " << field << ", expected " << c.expected;
    }
}

// The knob and ratio setters keep their own bounds for callers that do not clamp first.
TEST(PluginControlConversion, SettersGuardTheirRangeOnTheirOwn) {
    // A bare processor with no plugin around it: nothing clamps before the setters, so only their
    // own bounds are at work.
    AmpProcessor p;
    p.setBass(11.0f);
    EXPECT_EQ(p.bassSmoother.target, 1.0f);
    p.setMid(-1.0f);
    EXPECT_EQ(p.midSmoother.target, 0.0f);
    p.setTreble(1e9f);
    EXPECT_EQ(p.trebleSmoother.target, 1.0f);
    p.setGain(-kInf);
    EXPECT_EQ(p.gainSmoother.target, 0.0f);
    // 30 is held to 20, giving 1/20 = 0.05; the infinity below must end there too and not at a
    // reciprocal of 0.
    p.setRatio(30.0f);
    EXPECT_EQ(p.ratioReciprocalSmoother.target, 0.05f);
    p.setRatio(kInf);
    EXPECT_EQ(p.ratioReciprocalSmoother.target, 0.05f);
    p.setRatio(0.5f);
    EXPECT_EQ(p.ratioReciprocalSmoother.target, 1.0f);
    // The bound must apply before the division: 0 becomes 1, whose reciprocal is 1, where dividing
    // first would give infinity.
    p.setRatio(0.0f);
    EXPECT_EQ(p.ratioReciprocalSmoother.target, 1.0f);
}

// The order matters because the reset puts each smoother on its target. With the reset first,
// `current` would stay at the old setting and the first samples would glide from there: bass 8 has
// to stand at 0.8 at once.
TEST(PluginControlConversion, ActivateReadsTheControlsBeforeItResets) {
    PluginHost host;
    float in[1] = {};
    float out[1] = {};
    host.connectAll(in, out);
    host.controls[kBass] = 8.0f;
    host.controls[kGain] = 8.0f;
    host.controls[kLevel] = -30.0f;
    host.controls[kThreshold] = -20.0f;
    host.controls[kRatio] = 4.0f;
    host.activate();

    // Every smoother stands on its new target, and the stages were brought up to it at once.
    const AmpProcessor& p = host.processor();
    EXPECT_EQ(p.bassSmoother.current, 0.8f);
    EXPECT_EQ(p.gainSmoother.current, 0.8f);
    // Compared with its own target and not with a literal, since the dB conversion may be one ulp
    // off on another libm.
    EXPECT_EQ(p.levelSmoother.current, p.levelSmoother.target);
    EXPECT_EQ(p.thresholdSmoother.current, -20.0f);
    EXPECT_EQ(p.ratioReciprocalSmoother.current, 0.25f);
    EXPECT_EQ(p.cachedBass, 0.8f);
    EXPECT_EQ(p.cachedGain, 0.8f);
    EXPECT_EQ(p.compressor.thresholdDb, -20.0f);
    // The smoother carries the reciprocal, the compressor the ratio itself: 1 / 0.25 is exactly 4,
    // so an exact comparison holds.
    EXPECT_EQ(p.compressor.ratio, 4.0f);
}

TEST(PluginControlConversion, SettersOnlySetTargetsUntilSamplesRun) {
    PluginHost host;
    float in[32] = {};
    float out[32] = {};
    host.connectAll(in, out);
    host.activate();

    host.controls[kBass] = 10.0f;
    host.controls[kLevel] = 12.0f;
    // A run of zero samples still reads the controls but advances no smoother, which separates a
    // new target from any movement towards it.
    host.run(0);
    const AmpProcessor& p = host.processor();
    EXPECT_EQ(p.bassSmoother.target, 1.0f);
    EXPECT_EQ(p.bassSmoother.current, 0.5f);
    EXPECT_EQ(p.levelSmoother.current, 1.0f);

    host.run(32);
    // 32 samples must move the value without completing the glide, hence strict bounds on both
    // sides: above the old 0.5, below the new 1.
    EXPECT_GT(p.bassSmoother.current, 0.5f);
    EXPECT_LT(p.bassSmoother.current, 1.0f);
    EXPECT_GT(p.levelSmoother.current, 1.0f);
}

// ---------------------------------------------------------------------------------------------
// readControls: which rows reach their setter.

class ControlDispatch : public ::testing::Test {
  protected:
    // Ports are bound but the instance is not activated, so a test can still set or unbind
    // controls that its first activate will see.
    void SetUp() override {
        host.connectAll(in, out);
        resetProbeCounters();
    }

    // Turns a row of the control table into its port number. A null pointer unbinds the port;
    // host.controls[row] remains the buffer that connectAll bound.
    void bind(std::uint32_t row, float* value) { host.connect(kFirstControlPort + row, value); }

    PluginHost host;
    // Both buffers hold 64 samples, so no test on this fixture may run a longer period.
    float in[64] = {};
    float out[64] = {};
};

TEST_F(ControlDispatch, NotANumberIsSkippedAndLeavesTheSlotAsItWas) {
    const std::uint32_t nanPatterns[] = {
        0x7fc00000u, // quiet, positive
        0xffc00000u, // quiet, negative
        0x7fc00001u, // quiet with payload
        0x7fffffffu, // all payload bits
        0xffffffffu, // all bits
        0x7f800001u, // signalling, smallest payload
        0xff800001u, // signalling, negative
        0x7fa00000u, // signalling
        0xffbfffffu, // signalling, largest payload, negative
    };

    host.activate();
    host.controls[kThreshold] = -12.0f;
    host.run(0);
    // An assertion, because the rest of the test relies on -12 being in effect.
    ASSERT_EQ(host.processor().thresholdSmoother.target, -12.0f);

    for (std::uint32_t bits : nanPatterns) {
        SCOPED_TRACE(::testing::Message() << std::hex << "0x" << bits);
        for (float& v : host.controls) {
            // Every row gets the pattern at once, so a total of zero covers the NaN check of each
            // control.
            v = withBits(bits);
        }
        const std::vector<unsigned char> before = instanceBytesButHostValues(host.instance());
        resetProbeCounters();
        // With no samples to process, a changed byte can only come from the control scan, not from
        // audio state.
        host.run(0);
        EXPECT_EQ(totalDispatches(), 0u);
        EXPECT_EQ(instanceBytesButHostValues(host.instance()), before)
            << "seen, lastValue or a target moved";
        // Compared as bits because a NaN is unequal even to itself. The record keeps the exact
        // pattern, sign and payload included.
        EXPECT_EQ(floatBits(host.instance().hostValue[kThreshold]), bits);
    }

    // A number again: dispatched, and the previous one was still in effect until then.
    EXPECT_EQ(host.processor().thresholdSmoother.target, -12.0f);
    host.controls[kThreshold] = -30.0f;
    resetProbeCounters();
    host.run(0);
    EXPECT_EQ(dispatches(kThreshold), 1u);
    EXPECT_EQ(host.processor().thresholdSmoother.target, -30.0f);
}

TEST_F(ControlDispatch, NotANumberInActivateLeavesTheSlotUndispatched) {
    host.controls[kThreshold] = withBits(0x7fc00000u);
    host.activate();
    const PluginInstance& inst = host.instance();
    EXPECT_EQ(dispatches(kThreshold), 0u);
    // `seen` is needed beside lastValue: a lastValue of 0 alone cannot tell "nothing dispatched
    // yet" from "0 was dispatched".
    EXPECT_FALSE(inst.seen[kThreshold]);
    EXPECT_EQ(inst.lastValue[kThreshold], 0.0f);
    EXPECT_EQ(totalDispatches(), kControlCount - 1) << "the other rows are dispatched";

    // Still not seen: the next number is dispatched even though it equals lastValue.
    host.controls[kThreshold] = 0.0f;
    resetProbeCounters();
    host.run(0);
    EXPECT_EQ(dispatches(kThreshold), 1u);
    EXPECT_TRUE(inst.seen[kThreshold]);
}

// Change detection compares clamped values. Level 12, 15, 1e30 and +inf all become 12, so only the
// first differs from the value activate dispatched. Each sequence must therefore start at a bound
// that is not the control's default.
TEST_F(ControlDispatch, ValuesClampingToTheSameBoundAreDispatchedOnce) {
    struct Sequence {
        std::uint32_t row;
        float values[4];
        float bound;
    };
    const Sequence sequences[] = {
        {kLevel, {12.0f, 15.0f, 1e30f, kInf}, 12.0f},
        {kBass, {-1.0f, 0.0f, -kInf, -0.5f}, 0.0f},
        {kRelease, {1000.0f, 4000.0f, kInf, 1001.0f}, 1000.0f},
    };
    host.activate();
    for (const Sequence& s : sequences) {
        SCOPED_TRACE(kParamTable[s.row].symbol);
        resetProbeCounters();
        for (float v : s.values) {
            host.controls[s.row] = v;
            host.run(0);
        }
        EXPECT_EQ(dispatches(s.row), 1u);
        EXPECT_EQ(host.instance().lastValue[s.row], s.bound);
    }
}

TEST_F(ControlDispatch, AnUnchangedValueIsDispatchedOnce) {
    host.activate();
    host.controls[kGain] = 7.0f;
    resetProbeCounters();
    for (int i = 0; i < 4; ++i) {
        host.run(16);
    }
    // A zero-length period must not count as a change either.
    host.run(0);
    EXPECT_EQ(dispatches(kGain), 1u);
    EXPECT_EQ(totalDispatches(), 1u);
}

TEST_F(ControlDispatch, EveryActivateDispatchesEveryBoundControlEvenUnchanged) {
    // mid and release unbound; their host values would differ from the defaults.
    host.controls[kMid] = 9.0f;
    host.controls[kRelease] = 700.0f;
    bind(kMid, nullptr);
    bind(kRelease, nullptr);

    // The second round repeats the same values: activate has to dispatch them again, although
    // comparing with lastValue would find no change.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(::testing::Message() << "activate #" << round + 1);
        resetProbeCounters();
        host.activate();
        for (std::uint32_t r = 0; r < kControlCount; ++r) {
            const bool bound = r != kMid && r != kRelease;
            EXPECT_EQ(dispatches(r), bound ? 1u : 0u) << kParamTable[r].symbol;
            EXPECT_EQ(host.instance().seen[r], bound) << kParamTable[r].symbol;
        }
    }
    // The unbound controls keep what instantiate gave them.
    EXPECT_EQ(host.processor().midSmoother.target, 0.5f);
    EXPECT_EQ(host.processor().compressor.follower.releaseMs, 100.0f);

    // Between the activates, run dispatches nothing: the values did not change.
    resetProbeCounters();
    host.run(64);
    EXPECT_EQ(totalDispatches(), 0u);
}

TEST_F(ControlDispatch, UnbindingKeepsTheLastDispatchedValue) {
    host.controls[kGain] = 8.0f;
    host.activate();
    bind(kGain, nullptr);
    // Written to the buffer the port has just left. Were the old pointer still read, gain would be
    // dispatched and its target would become 0.2.
    host.controls[kGain] = 2.0f;
    resetProbeCounters();
    host.run(64);
    EXPECT_EQ(dispatches(kGain), 0u);
    EXPECT_EQ(host.processor().gainSmoother.target, 0.8f);
}

TEST_F(ControlDispatch, RebindingToAnotherBufferComparesItsValue) {
    host.controls[kGain] = 6.0f;
    host.activate();

    float other = 6.0f;
    bind(kGain, &other);
    resetProbeCounters();
    host.run(0);
    EXPECT_EQ(dispatches(kGain), 0u) << "same value in a new buffer";

    // Changed in place with no new connect call, so run must read through the bound pointer each
    // time.
    other = 8.0f;
    host.run(0);
    EXPECT_EQ(dispatches(kGain), 1u) << "different value in the new buffer";
    EXPECT_EQ(host.processor().gainSmoother.target, 0.8f);

    // Back to the first buffer, still holding 6.
    bind(kGain, &host.controls[kGain]);
    // The 6 is compared with the last dispatched value, 8, not with what this buffer held when it
    // was bound before. The count runs on from the earlier reset, so 2 means one more dispatch.
    host.run(0);
    EXPECT_EQ(dispatches(kGain), 2u);
    EXPECT_EQ(host.processor().gainSmoother.target, 0.6f);
}

} // namespace
} // namespace grunhald::test
