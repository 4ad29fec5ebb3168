// AmpProcessor through the plugin's entry points: when the drive curve and the tone stack are
// recomputed, how the compressor receives its settings, the fixed gains, silence, and what a
// sample-rate change and a reset keep or clear.

#include "dsp/amp_processor.h"
#include "support/controls.h"
#include "support/plugin_host.h"
#include "support/probe_counters.h"
#include "support/reference_process.h"
#include "support/signals.h"
#include "support/state_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace grunhald {
namespace {

using namespace test;

probe::Counters& counters() {
    return probe::counters;
}

// A host whose audio ports read and write one-sample buffers, for stepping sample by sample.
struct SteppedHost {
    PluginHost host;
    Plucks signal{1, 48000.0f};
    float in = 0.0f;
    float out = 0.0f;

    SteppedHost() { host.connectAll(&in, &out); }
    AmpProcessor& proc() { return host.processor(); }
    void step(std::uint32_t samples = 1) {
        for (std::uint32_t i = 0; i < samples; ++i) {
            in = signal.next();
            host.run(1);
        }
    }
};

// The fixed gains of the chain, against the decibel values they stand for: each must be the
// single-precision value nearest to 10^(dB/20), so even a last-digit slip is caught.
TEST(AmpProcessorConstants, FixedGainsAreTheirDecibelValues) {
    const AmpProcessor p;
    const struct {
        const char* what;
        float value;
        double db;
    } gains[] = {
        {"input trim, into the drive", p.inputTrim, 5.1},
        {"output trim, at the end of the chain", p.outputTrim, -3.6},
        {"envelope coefficient for a time under one sample",
         EnvelopeFollower::timeCoefficient(0.0f, 48000.0f), -12.0},
    };
    for (const auto& g : gains) {
        const double exact = std::pow(10.0, g.db / 20.0);
        const double halfUlp =
            0.5 * (std::nextafter(g.value, 2.0f * g.value) - static_cast<double>(g.value));
        EXPECT_LE(std::fabs(g.value - exact), halfUlp)
            << g.what << ": " << g.value << " is " << 20.0 * std::log10(g.value) << " dB, not "
            << g.db;
    }
}

TEST(AmpProcessorDrive, SetGainRunsOnEverySampleWhileGainGlides) {
    SteppedHost s;
    s.host.activate();
    s.step(100);
    s.host.controls[kGain] = 8.0f;

    counters() = {};
    std::uint64_t moved = 0;
    for (int n = 0; n < 20000; ++n) {
        const float before = s.proc().gainSmoother.current;
        const std::uint64_t calls = counters().driveSetGain;
        s.step();
        const bool changed = s.proc().gainSmoother.current != before;
        ASSERT_EQ(counters().driveSetGain - calls, changed ? 1u : 0u) << "sample " << n;
        if (changed) {
            ++moved;
            // The shaper runs with the gain of this very sample.
            ASSERT_EQ(s.proc().cachedGain, s.proc().gainSmoother.current) << "sample " << n;
        }
    }
    std::printf("gain moved on %llu samples\n", static_cast<unsigned long long>(moved));
    EXPECT_GT(moved, 5000u); // a glide of about 10000 samples took place
    EXPECT_EQ(counters().driveSetGain, moved);
    ASSERT_EQ(s.proc().gainSmoother.current, s.proc().gainSmoother.target); // landed

    counters() = {};
    s.step(3000);
    EXPECT_EQ(counters().driveSetGain, 0u);
}

TEST(AmpProcessorDrive, GainChangeReachesShaperOnFirstSampleOfBlock) {
    SteppedHost s;
    s.host.activate();
    s.step(40);
    const float driveBefore = s.proc().driveShaper.drive;
    s.host.controls[kGain] = 9.0f;

    counters() = {};
    s.step();
    EXPECT_EQ(counters().driveSetGain, 1u);
    const float g = s.proc().gainSmoother.current;
    EXPECT_GT(g, 0.3f);
    EXPECT_EQ(s.proc().cachedGain, g);
    DriveShaper expected;
    expected.setGain(g);
    EXPECT_EQ(s.proc().driveShaper.drive, expected.drive);
    EXPECT_EQ(s.proc().driveShaper.normalization, expected.normalization);
    EXPECT_GT(s.proc().driveShaper.drive, driveBefore);
}

TEST(AmpProcessorDrive, ResetWithUnchangedGainLeavesShaperAlone) {
    SteppedHost s;
    const DriveShaper before = s.proc().driveShaper;
    counters() = {};
    s.host.activate();
    s.host.activate();
    EXPECT_EQ(counters().driveSetGain, 0u);
    EXPECT_EQ(s.proc().driveShaper.drive, before.drive);
    EXPECT_EQ(s.proc().driveShaper.normalization, before.normalization);

    // A changed gain is brought up to date once, at its target.
    s.host.controls[kGain] = 7.0f;
    s.host.activate();
    EXPECT_EQ(counters().driveSetGain, 1u);
    s.step(100); // the gain was snapped, so it does not glide
    EXPECT_EQ(counters().driveSetGain, 1u);
    EXPECT_EQ(s.proc().gainSmoother.current, s.proc().gainSmoother.target);
    DriveShaper expected;
    expected.setGain(s.proc().gainSmoother.target);
    EXPECT_EQ(s.proc().driveShaper.drive, expected.drive);
    EXPECT_EQ(s.proc().driveShaper.normalization, expected.normalization);
}

TEST(AmpProcessorCompressor, ThresholdAndRatioFollowTheirSmoothers) {
    for (const float ratioControl : {8.0f, 20.0f, 3.0f}) {
        PluginHost host;
        const std::vector<float> in = plucks(37);
        std::vector<float> out(37);
        host.connectAll(in.data(), out.data());
        host.activate();
        host.controls[kThreshold] = -30.0f;
        host.controls[kRatio] = ratioControl;
        bool sawGlide = false;
        for (int block = 0; block < 400; ++block) {
            host.run(37);
            const AmpProcessor& p = host.processor();
            ASSERT_EQ(p.compressor.thresholdDb, p.thresholdSmoother.current) << block;
            const float r = p.ratioReciprocalSmoother.current;
            const float ratio = 1.0f / r < 1.0f ? 1.0f : 1.0f / r;
            ASSERT_EQ(p.compressor.ratio, ratio) << block;
            if (p.compressor.thresholdDb != -30.0f && p.compressor.thresholdDb != 0.0f &&
                p.compressor.ratio != 1.0f) {
                sawGlide = true;
            }
        }
        EXPECT_TRUE(sawGlide);
        // Landed: the threshold as set, the ratio as the reciprocal of its reciprocal.
        EXPECT_EQ(host.processor().compressor.thresholdDb, -30.0f);
        EXPECT_NEAR(host.processor().compressor.ratio, ratioControl, 2e-6f * ratioControl);
    }
}

// A host may send -0 for a threshold that stood at +0. Equal as numbers, but the smoothed value
// steps onto the new sign, and the block processing must follow the plain reading there too.
TEST(AmpProcessorCompressor, ThresholdOfMinusZeroAfterPlusZeroMatchesTheReading) {
    for (const std::uint32_t block : {1u, 2u, 3u, 64u, 200u}) {
        AmpProcessor fast;
        fast.setRatio(4.0f);
        fast.reset();
        AmpProcessor plain = fast;
        fast.setThreshold(-0.0f);
        plain.setThreshold(-0.0f);
        const std::vector<float> in = plucks(block);
        std::vector<float> a(block);
        std::vector<float> b(block);
        fast.process(in.data(), a.data(), block);
        referenceProcess(plain, in.data(), b.data(), block);
        EXPECT_EQ(stateDifferences(fast, plain), "") << "block " << block;
        EXPECT_TRUE(std::signbit(fast.thresholdSmoother.current)) << "block " << block;
        EXPECT_TRUE(std::signbit(fast.compressor.thresholdDb)) << "block " << block;
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), block * sizeof(float))) << "block " << block;
    }
}

// Ratio control 1: the compressor gets a ratio of exactly 1 and passes the signal bit for bit,
// so the threshold cannot matter. Just above 1 it does.
TEST(AmpProcessorCompressor, RatioOneBypassesCompressorBitExactly) {
    const std::vector<float> in = plucks(9600);
    auto render = [&](float ratio, float threshold, float* levelDb) {
        PluginHost host;
        host.controls[kRatio] = ratio;
        host.controls[kThreshold] = threshold;
        host.connectAll(in.data(), nullptr);
        host.activate();
        std::vector<float> out = host.process(in, 128);
        const Compressor& c = host.processor().compressor;
        if (ratio == 1.0f) {
            EXPECT_EQ(c.ratio, 1.0f);
            EXPECT_EQ(c.gainReductionDb, 0.0f);
            EXPECT_GT(c.meanSquare, 0.01f); // the detector ran
        }
        *levelDb = c.levelDb;
        return out;
    };
    float level = 0.0f;
    const std::vector<float> open = render(1.0f, 0.0f, &level);
    const std::vector<float> low = render(1.0f, -60.0f, &level);
    EXPECT_EQ(level, -120.0f); // the gain computer never ran
    EXPECT_EQ(std::memcmp(open.data(), low.data(), open.size() * sizeof(float)), 0);

    const std::vector<float> barely = render(1.0001f, -60.0f, &level);
    EXPECT_GT(level, -60.0f);
    EXPECT_NE(std::memcmp(open.data(), barely.data(), open.size() * sizeof(float)), 0);
}

// Static curve, threshold T = -30 dB, ratio 8 (slope 1/8 - 1 = -0.875), knee 6 dB wide:
//   over = L - T
//   over <= -3:       g = 0
//   -3 < over < 3:    g = slope * (over + 3)^2 / 12
//   over >= 3:        g = slope * over
// L = -24 dB: over 6, above the knee: g = -0.875 * 6 = -5.25 dB.
// L = -29 dB: over 1, in the knee: g = -0.875 * 16 / 12 = -1.1667 dB.
// L = -31.5 dB: over -1.5, in the knee: g = -0.875 * 2.25 / 12 = -0.1641 dB.
double staticCurveDb(double levelDb) {
    const double over = levelDb + 30.0;
    const double slope = 1.0 / 8.0 - 1.0;
    if (over <= -3.0) {
        return 0.0;
    }
    if (over < 3.0) {
        return slope * (over + 3.0) * (over + 3.0) / 12.0;
    }
    return slope * over;
}

// A steady 1 kHz sine at gain 0 (drive 1), compressed at threshold -30, ratio 8, attack 5 ms,
// release 50 ms, against the same input at ratio 1. The output RMS over the second half second
// drops by the static curve's gain at the input's RMS level.
// Tolerance 0.015 dB: the detector's mean square ripples at 2 kHz by about 0.4 %, and with the
// attack ten times faster than the release the envelope rides that ripple about 0.011 dB above
// the RMS level (seen in levelDb), moving the gain by up to 0.875 * 0.011 dB; at these levels
// the drive's arctangent compresses the uncompressed reference by at most 0.003 dB more than
// the compressed run.
TEST(AmpProcessorCompressor, SteadySineIsReducedByStaticCurve) {
    const double levels[] = {-24.0, -29.0, -31.5};
    for (const double levelDb : levels) {
        const std::size_t count = 48000;
        const std::vector<float> in =
            sine(count, 1000.0, 48000.0, std::pow(10.0, levelDb / 20.0) * std::sqrt(2.0));
        auto rmsOfSecondHalf = [&](const std::vector<float>& x) {
            double sum = 0.0;
            for (std::size_t n = count / 2; n < count; ++n) {
                sum += static_cast<double>(x[n]) * x[n];
            }
            return std::sqrt(sum / static_cast<double>(count / 2));
        };
        auto render = [&](float ratio) {
            PluginHost host;
            host.controls[kGain] = 0.0f;
            host.controls[kThreshold] = -30.0f;
            host.controls[kRatio] = ratio;
            host.controls[kAttack] = 5.0f;
            host.controls[kRelease] = 50.0f;
            host.connectAll(in.data(), nullptr);
            host.activate();
            return rmsOfSecondHalf(host.process(in, 256));
        };
        const double inputLevel = 20.0 * std::log10(rmsOfSecondHalf(in));
        const double expected = staticCurveDb(inputLevel);
        const double measured = 20.0 * std::log10(render(8.0f) / render(1.0f));
        std::printf("input %.4f dB: reduction %.4f dB, static curve %.4f dB\n", inputLevel,
                    measured, expected);
        EXPECT_NEAR(measured, expected, 0.015) << levelDb;
    }
}

// The smoothed level scales the output on the sample on which it moves.
TEST(AmpProcessor, LevelGlideScalesOutputSampleBySample) {
    SteppedHost reference;
    SteppedHost changed;
    reference.host.activate();
    changed.host.activate();
    reference.step(50);
    changed.step(50);
    changed.host.controls[kLevel] = -12.0f;
    int moving = 0;
    for (int n = 0; n < 2000; ++n) {
        reference.step();
        changed.step();
        const float level = changed.proc().levelSmoother.current;
        // Both outputs are (x * outputTrim) * level, with level 1 in the reference.
        ASSERT_EQ(changed.out, reference.out * level) << n;
        if (level != changed.proc().levelSmoother.target) {
            ++moving;
        }
    }
    EXPECT_EQ(moving, 2000); // still gliding: -12 dB is far from landed after 42 ms
    EXPECT_LT(changed.proc().levelSmoother.current, 0.5f);
}

TEST(AmpProcessor, SilenceAfterResetGivesExactZero) {
    struct Setting {
        float values[kControlCount];
    };
    // bass, mid, treble, gain, level, threshold, ratio, attack, release, makeup
    const Setting settings[] = {
        {{5, 5, 5, 3, 0, 0, 1, 20, 100, 0}},
        {{10, 0, 10, 10, 12, -60, 20, 5, 1000, 24}},
        {{0, 0, 0, 0, -30, -60, 1, 100, 50, 0}},
        {{7, 3, 6, 8, 0, -30, 8, 5, 50, 12}},
    };
    const std::vector<float> loud = plucks(2000);
    const std::vector<float> silence(4800, 0.0f);
    for (const Setting& setting : settings) {
        PluginHost host;
        std::memcpy(host.controls, setting.values, sizeof setting.values);
        host.connectAll(loud.data(), nullptr);
        host.activate();
        host.process(loud, 256);
        host.activate(); // back to rest after a loud passage
        std::vector<float> out = host.process(silence, 480);
        // Controls gliding during the silence change nothing either.
        host.controls[kGain] = 1.0f;
        host.controls[kBass] = 2.0f;
        host.controls[kMakeup] = 6.0f;
        const std::vector<float> more = host.process(silence, 480);
        out.insert(out.end(), more.begin(), more.end());
        for (std::size_t n = 0; n < out.size(); ++n) {
            ASSERT_EQ(out[n], 0.0f) << "sample " << n << ", gain " << setting.values[kGain];
        }
    }
}

TEST(AmpProcessorSampleRate, ChangeBetweenBlocksKeepsStateAndRedesignsAtNextCheck) {
    SteppedHost s;
    s.host.activate();
    s.step(21); // 21 samples after the reset: the next check is on the 32nd
    AmpProcessor& p = s.proc();
    const AmpProcessor before = p;
    ASSERT_NE(before.toneStack.secondOrder.filter.s1, 0.0f);
    ASSERT_NE(before.voicingChain.stages[0].s1, 0.0f);
    ASSERT_NE(before.compressor.meanSquare, 0.0f);

    counters() = {};
    p.setSampleRate(96000.0f);
    EXPECT_EQ(p.toneCountdown, before.toneCountdown);
    EXPECT_EQ(p.toneStack.sampleRate, 96000.0);
    for (const RampedBiquad* r : {&p.toneStack.firstOrder, &p.toneStack.secondOrder}) {
        EXPECT_EQ(r->remaining, 0u); // the new design is in force without a glide
        EXPECT_TRUE(r->filter.coeffs == r->target);
    }
    // Everything but the tone stack's design and its cache goes on as it was: smoothers,
    // detector, every filter's state words, the drive and the other caches.
    const std::vector<StateWord> words = stateWords(p);
    const std::vector<std::uint64_t> after = stateBits(p);
    const std::vector<std::uint64_t> kept = stateBits(before);
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (words[k].kind != StateKind::kToneDesign && std::string(words[k].name) != "cachedBass") {
            EXPECT_EQ(after[k], kept[k]) << describe(words[k]);
        }
    }
    EXPECT_EQ(p.cachedBass, -1.0f);
    // The voicing filters are designed for the new rate.
    EXPECT_FALSE(p.voicingChain.stages[0].coeffs == before.voicingChain.stages[0].coeffs);

    // No control changed, yet the next check, 11 samples on, redesigns the tone stack.
    counters() = {};
    s.step(10);
    EXPECT_EQ(counters().toneStackDesigns, 0u);
    s.step();
    EXPECT_EQ(counters().toneStackDesigns, 1u);
    EXPECT_EQ(p.cachedBass, p.bassSmoother.current);
    s.step(32);
    EXPECT_EQ(counters().toneStackDesigns, 1u);
}

TEST(AmpProcessorToneStack, ResetDuringGlideLandsOnTargetWithZeroState) {
    SteppedHost s;
    s.host.activate();
    s.step(20);
    s.host.controls[kBass] = 10.0f;
    s.host.controls[kTreble] = 0.0f;
    s.step(12); // sample 32 starts a glide toward a new design
    s.step(3);
    AmpProcessor& p = s.proc();
    ASSERT_GT(p.toneStack.firstOrder.remaining, 0u);
    ASSERT_GT(p.toneStack.secondOrder.remaining, 0u);
    ASSERT_FALSE(p.toneStack.secondOrder.filter.coeffs == p.toneStack.secondOrder.target);

    s.host.activate();
    for (const RampedBiquad* r : {&p.toneStack.firstOrder, &p.toneStack.secondOrder}) {
        EXPECT_EQ(r->remaining, 0u);
        EXPECT_TRUE(r->filter.coeffs == r->target);
        EXPECT_EQ(r->filter.s1, 0.0f);
        EXPECT_EQ(r->filter.s2, 0.0f);
    }
    // The target is the design for the snapped controls, and nothing glides afterwards.
    EXPECT_EQ(p.cachedBass, 1.0f);
    EXPECT_EQ(p.cachedTreble, 0.0f);
    ToneStack fresh;
    fresh.setControls(1.0f, p.midSmoother.current, 0.0f);
    fresh.reset();
    EXPECT_TRUE(p.toneStack.secondOrder.filter.coeffs == fresh.secondOrder.filter.coeffs);
    EXPECT_TRUE(p.toneStack.firstOrder.filter.coeffs == fresh.firstOrder.filter.coeffs);
}

} // namespace
} // namespace grunhald
