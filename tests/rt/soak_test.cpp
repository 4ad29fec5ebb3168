// Long runs through the plugin's entry points with the control automation a restless player
// (or a buggy host) produces. The signal path is the test build of the plugin's sources (the
// same code, plus counters), so the instance's state can be read between blocks: the soak
// checks every state word, not only the output, and can tell that the non-finite guard never
// had to step in.

#include "support/probe_counters.h"
#include "rt/automation.h"
#include "support/plugin_host.h"
#include "support/state_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#ifndef GRUNHALD_SOAK_SECONDS
#define GRUNHALD_SOAK_SECONDS 600
#endif

namespace grunhald::test {
namespace {

// Whatever reaches the drive shaper, its output is below normalization * pi/2, and the
// normalization 1/atan(drive) is largest, 4/pi, at the smallest drive (gain 0, drive 1): so at
// most 2. After it come only the linear voicing chain, whose impulse response at 96 kHz has an
// L1 norm of 6.86 (measured; 7 used here), the output trim of -3.6 dB and the level, at most
// +12 dB. So no output sample can exceed 2 * 7 * 10^(8.4/20) = 36.8.
const float kOutputBound = static_cast<float>(2.0 * 7.0 * std::pow(10.0, (12.0 - 3.6) / 20.0));

// Random values for one control: mostly within the range, now and then outside it or NaN.
float randomControl(Rng& rng, std::uint32_t row) {
    const float lo = kParamTable[row].minimum;
    const float hi = kParamTable[row].maximum;
    const std::uint32_t pick = rng.below(100);
    if (pick == 0) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (pick == 1) {
        return rng.range(lo - 100.0f, hi + 100.0f);
    }
    return rng.range(lo, hi);
}

TEST(Soak, TenMinutesAt96kHzOfRandomAutomationStayFiniteAndBounded) {
    constexpr float kRate = 96000.0f;
    constexpr std::uint64_t kSamples = static_cast<std::uint64_t>(GRUNHALD_SOAK_SECONDS * kRate);
    constexpr std::uint32_t kMaxBlock = 4096;

    Rng rng(2024);
    // Four seconds of a full-scale plucked signal, read from a random point for every block:
    // cheaper than synthesising ten minutes, and the blocks still never line up the same way.
    std::vector<float> tape(4 * static_cast<std::size_t>(kRate) + kMaxBlock);
    Plucks(99, kRate, 1.0f).fill(tape.data(), static_cast<std::uint32_t>(tape.size()));
    PluginHost host(kRate);
    std::vector<float> in(kMaxBlock);
    std::vector<float> out(kMaxBlock);
    host.connectAll(in.data(), out.data());
    host.activate();

    float peak = 0.0f;
    std::uint64_t done = 0;
    std::uint64_t blocks = 0;
    while (done < kSamples) {
        // Every block: a new random block size, and each control changes with probability 1/2.
        const auto n = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(1 + rng.below(kMaxBlock), kSamples - done));
        for (std::uint32_t r = 0; r < kControlCount; ++r) {
            if (rng.below(2) == 0) {
                host.controls[r] = randomControl(rng, r);
            }
        }
        const std::size_t from = rng.below(static_cast<std::uint32_t>(tape.size() - n));
        std::copy(tape.begin() + from, tape.begin() + from + n, in.begin());
        host.run(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            ASSERT_TRUE(std::isfinite(out[i])) << "block " << blocks << " sample " << i;
            peak = std::fmax(peak, std::fabs(out[i]));
        }
        ASSERT_LE(peak, kOutputBound) << "block " << blocks;
        bool finite = true;
        forEachStateWord(host.processor(), [&](const StateWord& w, const auto& v) {
            if (!std::isfinite(static_cast<double>(v))) {
                ADD_FAILURE() << describe(w) << " = " << v << " after block " << blocks;
                finite = false;
            }
        });
        ASSERT_TRUE(finite);
        // The signal always carries some noise, so the detector's mean square is never zero
        // unless the non-finite guard cleared it.
        ASSERT_GT(host.processor().compressor.meanSquare, 0.0f) << "block " << blocks;
        done += n;
        ++blocks;
    }
    EXPECT_EQ(done, kSamples);
    // The automation reached the loud corners: not a soak of near silence.
    EXPECT_GT(peak, 1.0f);
    RecordProperty("blocks", static_cast<int>(blocks));
    RecordProperty("peak", std::to_string(peak));
}

// The scenario of the allocation and system-call checks does what it claims: continuous
// smoother glides with a tone-stack redesign at nearly every check and a drive recomputation on
// nearly every sample, and hard compression.
TEST(BusyAutomationScenario, KeepsEveryRecomputationPathBusyAndCompresses) {
    constexpr std::uint32_t kBlock = 256;
    constexpr int kBlocks = 400;
    BusyAutomation automation(1);
    Plucks signal(2, 48000.0f);
    PluginHost host;
    float in[kBlock];
    float out[kBlock];
    host.connectAll(in, out);
    automation.next(host.controls);
    host.activate();
    probe::counters = {};
    float deepestReduction = 0.0f;
    int compressingBlocks = 0;
    for (int b = 0; b < kBlocks; ++b) {
        automation.next(host.controls);
        signal.fill(in, kBlock);
        host.run(kBlock);
        deepestReduction = std::fmin(deepestReduction, host.processor().compressor.gainReductionDb);
        compressingBlocks += host.processor().compressor.gainReductionDb < -6.0f;
    }
    const std::uint64_t samples = std::uint64_t{kBlock} * kBlocks;
    EXPECT_GT(probe::counters.toneStackDesigns, samples / 16 * 9 / 10);
    EXPECT_GT(probe::counters.driveSetGain, samples * 9 / 10);
    EXPECT_LT(deepestReduction, -20.0f);
    EXPECT_GT(compressingBlocks, kBlocks * 9 / 10);
}

} // namespace
} // namespace grunhald::test
