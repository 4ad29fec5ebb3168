// run: unbound audio ports, zero-length blocks, a first run without activate, the tone-stack
// check counted across blocks, and processing in place.

#include "instance_view.h"
#include "support/plugin_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

namespace grunhald::test {
namespace {

std::uint64_t totalDispatches() {
    std::uint64_t n = 0;
    for (std::uint64_t d : probe::counters.dispatches) {
        n += d;
    }
    return n;
}

float peak(const std::vector<float>& x) {
    float m = 0.0f;
    for (float v : x) {
        m = std::max(m, std::fabs(v));
    }
    return m;
}

TEST(PluginRun, ZeroLengthRunDispatchesChangesButAdvancesNothing) {
    PluginHost host;
    std::vector<float> in = testSignal(256);
    std::vector<float> out(256);
    host.connectAll(in.data(), out.data());
    host.activate();
    host.run(200); // state away from rest, countdown mid-way

    host.controls[kBass] = 8.0f;
    host.controls[kLevel] = -6.0f;
    host.controls[kAttack] = 50.0f;
    std::fill(out.begin(), out.end(), 42.0f);
    const AmpProcessor& p = host.processor();
    const std::vector<std::uint32_t> stateBefore = bitsOf(runningState(p));
    const std::uint64_t countdownBefore = p.toneCountdown;

    resetProbeCounters();
    host.run(0);

    EXPECT_EQ(probe::counters.dispatches[kBass], 1u);
    EXPECT_EQ(probe::counters.dispatches[kLevel], 1u);
    EXPECT_EQ(probe::counters.dispatches[kAttack], 1u);
    EXPECT_EQ(totalDispatches(), 3u);
    EXPECT_EQ(p.bassSmoother.target, 0.8f);
    EXPECT_NEAR(p.levelSmoother.target, 0.50118723f, 6e-8f); // 10^(-6/20), 1 ulp
    EXPECT_EQ(p.compressor.follower.attackMs, 50.0f);

    EXPECT_EQ(bitsOf(runningState(p)), stateBefore) << "a smoother or a filter moved";
    EXPECT_EQ(p.toneCountdown, countdownBefore);
    EXPECT_EQ(probe::counters.toneStackDesigns, 0u);
    EXPECT_EQ(probe::counters.driveSetGain, 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 42.0f; }));
}

TEST(PluginRun, UnboundAudioPortMakesRunReturnUntouched) {
    struct Case {
        const char* what;
        bool inputBound;
        bool outputBound;
        bool thenActivate; // how the pending control change finally arrives
    };
    const Case cases[] = {
        {"input unbound, then a full run", false, true, false},
        {"output unbound, then a full run", true, false, false},
        {"both unbound, then a full run", false, false, false},
        {"input unbound, then activate", false, true, true},
        {"output unbound, then activate", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginHost host;
        std::vector<float> in = testSignal(192);
        std::vector<float> out(192);
        host.connectAll(in.data(), out.data());
        host.activate();
        host.run(64);

        host.controls[kGain] = 8.0f;
        if (!c.inputBound) {
            host.connect(kPortInput, nullptr);
        }
        if (!c.outputBound) {
            host.connect(kPortOutput, nullptr);
        } else {
            host.connect(kPortOutput, out.data() + 64);
        }
        std::fill(out.begin(), out.end(), 42.0f);
        const std::vector<unsigned char> before = instanceBytes(host.instance());

        resetProbeCounters();
        host.run(64);
        EXPECT_EQ(totalDispatches(), 0u);
        EXPECT_EQ(instanceBytes(host.instance()), before);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 42.0f; }));

        if (c.thenActivate) {
            host.activate();
        } else {
            host.connect(kPortInput, in.data() + 128);
            host.connect(kPortOutput, out.data() + 128);
            host.run(64);
        }
        EXPECT_EQ(probe::counters.dispatches[kGain], 1u);
        EXPECT_EQ(host.processor().gainSmoother.target, 0.8f);
    }
}

TEST(PluginRun, FirstRunWithoutActivateDispatchesEverythingAndProcessesNormally) {
    constexpr std::size_t n = 2048;
    const std::vector<float> in = testSignal(n);

    // Reference: the usual activate, then run. The tone stack is designed in activate only.
    PluginHost activated;
    std::vector<float> expected(n);
    activated.connectAll(in.data(), expected.data());
    resetProbeCounters();
    activated.activate();
    EXPECT_EQ(probe::counters.toneStackDesigns, 1u);
    resetProbeCounters();
    activated.run(n);
    EXPECT_EQ(probe::counters.toneStackDesigns, 0u) << "unchanged controls, no redesign";
    ASSERT_GT(peak(expected), 0.05f);

    // No activate: every bound control goes out on the first call; the sample-rate set-up's
    // empty cache makes the 16th sample redesign, toward the coefficients already in place.
    PluginHost plain;
    std::vector<float> out(n);
    plain.connectAll(in.data(), out.data());
    resetProbeCounters();
    for (std::size_t i = 0; i < 16; ++i) {
        plain.connect(kPortInput, const_cast<float*>(in.data()) + i);
        plain.connect(kPortOutput, out.data() + i);
        plain.run(1);
        if (i == 0) {
            EXPECT_EQ(totalDispatches(), kControlCount);
            for (std::uint32_t r = 0; r < kControlCount; ++r) {
                EXPECT_TRUE(plain.instance().seen[r]) << kParamTable[r].symbol;
            }
        }
        EXPECT_EQ(probe::counters.toneStackDesigns, i == 15 ? 1u : 0u) << "sample " << i + 1;
    }
    plain.connect(kPortInput, const_cast<float*>(in.data()) + 16);
    plain.connect(kPortOutput, out.data() + 16);
    plain.run(n - 16);
    EXPECT_EQ(totalDispatches(), kControlCount);
    EXPECT_EQ(probe::counters.toneStackDesigns, 1u);

    EXPECT_EQ(bitsOf(out), bitsOf(expected));
}

TEST(PluginRun, ToneStackCheckCountsSamplesAcrossBlocks) {
    constexpr std::size_t n = 96;
    const std::vector<float> in = testSignal(n);

    // One sample per run shows which samples redesign. Bass and gain move from the start, so
    // every check finds a new smoothed bass value.
    PluginHost single;
    std::vector<float> reference(n);
    single.connectAll(in.data(), reference.data());
    single.activate();
    single.controls[kBass] = 10.0f;
    single.controls[kGain] = 8.0f;
    resetProbeCounters();
    std::vector<std::size_t> redesignedOn; // 1-based sample numbers
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t designsBefore = probe::counters.toneStackDesigns;
        single.connect(kPortInput, const_cast<float*>(in.data()) + i);
        single.connect(kPortOutput, reference.data() + i);
        single.run(1);
        if (probe::counters.toneStackDesigns != designsBefore) {
            redesignedOn.push_back(i + 1);
        }
        if (i == 0) {
            const AmpProcessor& p = single.processor();
            EXPECT_GT(p.bassSmoother.current, 0.5f) << "bass glide starts on the first sample";
            EXPECT_EQ(p.cachedBass, 0.5f) << "the tone stack waits for its check";
            EXPECT_NEAR(p.toneStack.bassPot, 0.1, 1e-16) << "still the pot for bass 5";
            EXPECT_EQ(probe::counters.driveSetGain, 1u) << "gain reaches the drive at once";
        }
    }
    // Every 16th sample from the reset, whatever the block size.
    ASSERT_EQ(redesignedOn, (std::vector<std::size_t>{16, 32, 48, 64, 80, 96}));

    // Blocks of 15: sample 16 is the 1st of block 2, sample 32 the 2nd of block 3, and so on.
    PluginHost blocked;
    std::vector<float> out(n);
    blocked.connectAll(in.data(), out.data());
    blocked.activate();
    blocked.controls[kBass] = 10.0f;
    blocked.controls[kGain] = 8.0f;
    resetProbeCounters();
    const std::uint64_t countdownAfterBlock[] = {1, 2, 3, 4, 5, 6};
    const std::uint64_t designsAfterBlock[] = {0, 1, 2, 3, 4, 5};
    for (std::size_t b = 0; b < 6; ++b) {
        blocked.connect(kPortInput, const_cast<float*>(in.data()) + 15 * b);
        blocked.connect(kPortOutput, out.data() + 15 * b);
        blocked.run(15);
        EXPECT_EQ(blocked.processor().toneCountdown, countdownAfterBlock[b]) << "block " << b + 1;
        EXPECT_EQ(probe::counters.toneStackDesigns, designsAfterBlock[b]) << "block " << b + 1;
    }
    out.resize(90);
    reference.resize(90);
    EXPECT_EQ(bitsOf(out), bitsOf(reference)) << "block boundaries must not change the audio";
}

TEST(PluginRun, InPlaceMatchesSeparateBuffersBitForBit) {
    constexpr std::size_t n = 4096;
    const std::vector<float> in = testSignal(n, 7);

    PluginHost separate;
    PluginHost inPlace;
    std::vector<float> out(n);
    std::vector<float> buffer = in;
    separate.connectAll(in.data(), out.data());
    inPlace.connectAll(buffer.data(), buffer.data());
    separate.activate();
    inPlace.activate();

    struct Change {
        std::size_t block;
        std::uint32_t row;
        float value;
    };
    const Change changes[] = {
        {2, kGain, 8.0f},   {2, kBass, 2.0f},     {5, kThreshold, -30.0f}, {5, kRatio, 8.0f},
        {5, kAttack, 5.0f}, {5, kRelease, 50.0f}, {9, kTreble, 9.0f},      {9, kMid, 1.0f},
        {9, kLevel, 6.0f},  {9, kMakeup, 6.0f},   {14, kGain, 1.0f},       {17, kRatio, 1.0f},
    };
    const std::size_t blockSizes[] = {1, 7, 64, 300, 333, 128, 15, 2};

    std::size_t pos = 0;
    for (std::size_t b = 0; pos < n; ++b) {
        for (const Change& c : changes) {
            if (c.block == b) {
                separate.controls[c.row] = c.value;
                inPlace.controls[c.row] = c.value;
            }
        }
        const auto len =
            static_cast<std::uint32_t>(std::min(blockSizes[b % std::size(blockSizes)], n - pos));
        separate.connect(kPortInput, const_cast<float*>(in.data()) + pos);
        separate.connect(kPortOutput, out.data() + pos);
        separate.run(len);
        inPlace.connect(kPortInput, buffer.data() + pos);
        inPlace.connect(kPortOutput, buffer.data() + pos);
        inPlace.run(len);
        pos += len;
    }
    ASSERT_GT(peak(out), 0.05f);
    EXPECT_NE(bitsOf(out), bitsOf(in));
    EXPECT_EQ(bitsOf(buffer), bitsOf(out));
}

} // namespace
} // namespace grunhald::test
