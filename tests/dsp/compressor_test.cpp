// Compressor and EnvelopeFollower: coefficients, the static soft-knee curve, the ratio-1 bypass
// and the time behaviour of the detector and the envelope.

#include "dsp/compressor.h"
#include "support/signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace grunhald {
namespace {

constexpr double kUlpBelowOne = 0x1p-24; // spacing of floats in [0.5, 1)
const double kMinus12Db = std::pow(10.0, -12.0 / 20.0);

// 0.25118864^(1 / samples): 12 dB of the distance closed over the set time.
double timeCoefficientExact(double ms, double fs) {
    return std::pow(kMinus12Db, 1000.0 / (ms * fs));
}

TEST(EnvelopeFollower, TimeCoefficientsCloseTwelveDecibelsOverTheSetTime) {
    struct Case {
        float rate;
        float ms;
        float expected;
    };
    const Case cases[] = {
        {48000.0f, 5.0f, 0.99426007f},    {48000.0f, 10.0f, 0.99712592f},
        {48000.0f, 20.0f, 0.99856192f},   {48000.0f, 100.0f, 0.99971223f},
        {48000.0f, 1000.0f, 0.99997121f}, {44100.0f, 20.0f, 0.99843484f},
        {44100.0f, 100.0f, 0.99968678f},
    };
    for (const Case& c : cases) {
        EnvelopeFollower f;
        f.setSampleRate(c.rate);
        f.setAttack(c.ms);
        f.setRelease(c.ms);
        const double exact = timeCoefficientExact(c.ms, c.rate);
        // exp rounded once to a float, plus the rounding of the stored constants
        // (-1381.5509 carries a relative error of ~3e-8, i.e. 3e-8 * ln(1/c) here): 1 ulp.
        EXPECT_NEAR(f.attackCoeff, exact, kUlpBelowOne) << c.rate << " Hz, " << c.ms << " ms";
        EXPECT_NEAR(f.releaseCoeff, exact, kUlpBelowOne) << c.rate << " Hz, " << c.ms << " ms";
        EXPECT_FLOAT_EQ(f.attackCoeff, c.expected) << c.rate << " Hz, " << c.ms << " ms";
    }
}

TEST(EnvelopeFollower, TimeShorterThanOneSampleIsTakenAsOneSample) {
    struct Case {
        float rate;
        float ms;
    };
    const Case cases[] = {{100.0f, 5.0f}, {48000.0f, 0.0f}, {48000.0f, -10.0f}, {48000.0f, 0.01f}};
    for (const Case& c : cases) {
        EnvelopeFollower f;
        f.setSampleRate(c.rate);
        f.setAttack(c.ms);
        f.setRelease(c.ms);
        EXPECT_EQ(f.attackCoeff, 0.25118864f) << c.rate << " Hz, " << c.ms << " ms";
        EXPECT_EQ(f.releaseCoeff, 0.25118864f) << c.rate << " Hz, " << c.ms << " ms";
    }
    // Exactly one sample: the general rule gives the same value, so the guard joins it smoothly.
    EnvelopeFollower f;
    f.setSampleRate(1000.0f);
    f.setAttack(1.0f);
    EXPECT_NEAR(f.attackCoeff, kMinus12Db, 2e-7);
}

// Each setter recomputes both coefficients from the stored times.
TEST(EnvelopeFollower, SettersRecomputeBothCoefficients) {
    EnvelopeFollower f;
    f.attackCoeff = 0.5f;
    f.releaseCoeff = 0.5f;
    f.setAttack(20.0f);
    EXPECT_NEAR(f.attackCoeff, timeCoefficientExact(20, 48000), kUlpBelowOne);
    EXPECT_NEAR(f.releaseCoeff, timeCoefficientExact(100, 48000), kUlpBelowOne);
    f.releaseCoeff = 0.5f;
    f.attackCoeff = 0.5f;
    f.setRelease(50.0f);
    EXPECT_NEAR(f.attackCoeff, timeCoefficientExact(20, 48000), kUlpBelowOne);
    EXPECT_NEAR(f.releaseCoeff, timeCoefficientExact(50, 48000), kUlpBelowOne);
}

// Step of the detector level: the remaining distance falls to 0.25118864 of its start (12 dB)
// after the set time, to within a sample.
TEST(EnvelopeFollower, StepResponseClosesTwelveDecibelsInTheSetTime) {
    struct Case {
        float rate;
        float ms;
    };
    const Case cases[] = {{48000.0f, 5.0f},   {48000.0f, 20.0f},   {48000.0f, 50.0f},
                          {48000.0f, 100.0f}, {44100.0f, 5.0f},    {44100.0f, 20.0f},
                          {44100.0f, 100.0f}, {48000.0f, 1000.0f}, {44100.0f, 1000.0f}};
    for (const Case& c : cases) {
        const double samples = static_cast<double>(c.ms) * c.rate / 1000.0;
        // Within a sample, plus what the single-precision coefficient allows: half an ulp of
        // error in the coefficient compounds over N steps into a relative error of N * 2^-25
        // in the remaining distance, which moves the crossing by N^2 * 2^-25 / ln(1/0.2512)
        // samples. Below 0.5 sample up to 100 ms at 48 kHz; about 50 samples at 1000 ms.
        const double tolerance = 1.0 + samples * samples * 0x1p-25 / std::log(1.0 / kMinus12Db);

        EnvelopeFollower rising;
        rising.setSampleRate(c.rate);
        rising.setAttack(c.ms);
        rising.setRelease(1000.0f); // must not be used on the way up
        int n = 0;
        while (1.0f - rising.envelope > 0.25118864f && n < 1000000) {
            rising.process(1.0f);
            ++n;
        }
        EXPECT_NEAR(n, samples, tolerance) << "attack " << c.ms << " ms at " << c.rate;

        EnvelopeFollower falling;
        falling.setSampleRate(c.rate);
        falling.setAttack(5.0f); // must not be used on the way down
        falling.setRelease(c.ms);
        falling.envelope = 1.0f;
        n = 0;
        while (falling.envelope > 0.25118864f && n < 1000000) {
            falling.process(0.0f);
            ++n;
        }
        EXPECT_NEAR(n, samples, tolerance) << "release " << c.ms << " ms at " << c.rate;
    }
}

// Which coefficient a step takes is seen by poisoning the other one with NaN: a step that reads
// the poisoned coefficient turns the envelope into NaN, even when the distance is zero.
TEST(EnvelopeFollower, EqualLevelTakesReleaseCoefficient) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EnvelopeFollower f;
    f.envelope = 0.3f;
    f.attackCoeff = nan;
    EXPECT_EQ(f.process(0.3f), 0.3f);          // equal: release
    EXPECT_FALSE(std::isnan(f.process(0.1f))); // falling: release

    EnvelopeFollower g;
    g.envelope = 0.3f;
    g.releaseCoeff = nan;
    EXPECT_FALSE(std::isnan(g.process(0.6f)));      // rising: attack
    EXPECT_TRUE(std::isnan(g.process(g.envelope))); // equal: release, the poisoned one
}

TEST(Compressor, DetectorCoefficientIsTwentyMilliseconds) {
    struct Case {
        float rate;
        float expected;
    };
    const Case cases[] = {
        {48000.0f, 0.99895889f}, {44100.0f, 0.99886686f}, {96000.0f, 0.99947929f}};
    for (const Case& c : cases) {
        Compressor comp;
        comp.setSampleRate(c.rate);
        EXPECT_NEAR(comp.rmsCoeff, std::exp(-50.0 / c.rate), kUlpBelowOne) << c.rate;
        EXPECT_FLOAT_EQ(comp.rmsCoeff, c.expected) << c.rate;
    }
}

// A compressor whose detector and envelope sit steadily at the amplitude of `level` dB, so that
// one sample of that amplitude runs through the gain computer at exactly that level: the mean
// square is the square of the sample (nothing moves) and the envelope equals the rms.
struct HeldLevel {
    Compressor comp;
    float amplitude;

    HeldLevel(double levelDb, float thresholdDb, float ratio) {
        // levelDb is 20 log10(envelope + 1e-6); the offset is taken out here.
        amplitude = static_cast<float>(std::pow(10.0, levelDb / 20.0) - 1e-6);
        comp.setThreshold(thresholdDb);
        comp.setRatio(ratio);
        comp.meanSquare = amplitude * amplitude;
        comp.follower.envelope = std::sqrt(comp.meanSquare);
    }

    float run() { return comp.process(amplitude); }
};

// Threshold -20 dB, ratio 4 (slope 1/4 - 1 = -0.75), knee 6 dB wide centred on the threshold:
//   over = level - threshold
//   over <= -3:      g = 0
//   -3 < over < 3:   g = slope * (over + 3)^2 / 12
//   over >= 3:       g = slope * over
// -22 dB: over -2, g = -0.75 * 1 / 12 = -0.0625;  -20 dB: over 0, g = -0.75 * 9 / 12 = -0.5625;
// -17 dB: over 3, g = -2.25 (both branches);  -10 dB: -7.5;  0 dB: -15.
// Driven through process() with the envelope held at the level (see HeldLevel).
TEST(Compressor, StaticCurveWithSoftKnee) {
    struct Case {
        double levelDb;
        double gainDb;
    };
    const Case cases[] = {{-40.0, 0.0},   {-23.0, 0.0},  {-22.0, -0.0625}, {-20.0, -0.5625},
                          {-17.0, -2.25}, {-10.0, -7.5}, {0.0, -15.0}};
    for (const Case& c : cases) {
        HeldLevel held(c.levelDb, -20.0f, 4.0f);
        const float y = held.run();
        // The level reaches the curve through float sqrt and log10f: a few 1e-6 dB.
        EXPECT_NEAR(held.comp.levelDb, c.levelDb, 1e-5) << c.levelDb;
        EXPECT_NEAR(held.comp.gainReductionDb, c.gainDb, 1e-5) << c.levelDb;
        // The sample is scaled by 10^(g/20); float exp and the multiplication: a few ulps.
        EXPECT_NEAR(y / held.amplitude, std::pow(10.0, c.gainDb / 20.0), 5e-7) << c.levelDb;
    }
}

// Below the knee (level at most 3 dB under the threshold) the gain computer leaves the sample
// exactly as it is.
TEST(Compressor, NoGainChangeBelowKnee) {
    for (double level = -100.0; level <= -23.01; level += 0.05) {
        HeldLevel held(level, -20.0f, 4.0f);
        const float y = held.run();
        ASSERT_EQ(held.comp.gainReductionDb, 0.0f) << level;
        ASSERT_EQ(y, held.amplitude) << level;
    }
}

// The knee edges, where the branches meet, through the public static gain computer so that
// `over` can be exactly +-3, and just beside them.
TEST(Compressor, StaticCurveIsContinuousAtKneeEdges) {
    const float slope = Compressor::slopeFor(4.0f);
    EXPECT_EQ(slope, -0.75f);
    EXPECT_EQ(Compressor::gainChangeDb(-3.0f, slope), 0.0f);
    EXPECT_FLOAT_EQ(Compressor::gainChangeDb(3.0f, slope), -2.25f);
    const float below3 = std::nextafter(3.0f, 0.0f);
    const float aboveMinus3 = std::nextafter(-3.0f, 0.0f);
    // One ulp inside the knee: the knee formula must give nearly the edge value.
    EXPECT_NEAR(Compressor::gainChangeDb(below3, slope), -2.25f, 1e-5f);
    EXPECT_NEAR(Compressor::gainChangeDb(aboveMinus3, slope), 0.0f, 1e-12f);
    EXPECT_LE(Compressor::gainChangeDb(aboveMinus3, slope), 0.0f);

    // The same through process(), at levels a thousandth of a dB either side of each edge:
    // the gain may change by no more than |slope| * 2e-3 dB across an edge.
    for (const double edge : {-23.0, -17.0}) {
        HeldLevel low(edge - 1e-3, -20.0f, 4.0f);
        HeldLevel high(edge + 1e-3, -20.0f, 4.0f);
        low.run();
        high.run();
        EXPECT_NEAR(low.comp.gainReductionDb, high.comp.gainReductionDb, 0.75 * 2e-3 + 2e-5)
            << edge;
    }
}

TEST(Compressor, SlopeAboveKneeIsOneOverRatioMinusOne) {
    struct Case {
        float ratio;
        double slope;
    };
    const Case cases[] = {{2.0f, -0.5}, {4.0f, -0.75}, {20.0f, -0.95}};
    for (const Case& c : cases) {
        // Two levels well above the knee; the gain changes by slope per dB of level.
        HeldLevel a(-30.0, -40.0f, c.ratio);
        HeldLevel b(0.0, -40.0f, c.ratio);
        a.run();
        b.run();
        EXPECT_NEAR(b.comp.gainReductionDb, 40.0 * c.slope, 2e-5) << c.ratio;
        EXPECT_NEAR((b.comp.gainReductionDb - a.comp.gainReductionDb) / 30.0, c.slope, 2e-6)
            << c.ratio;
    }
}

// A guitar-like input with loud and quiet stretches, for the detector to follow.
float testSignal(int n) {
    static const std::vector<float> x = test::plucks(12000);
    return x[static_cast<std::size_t>(n)];
}

TEST(Compressor, RatioOnePassesSamplesUnchangedWhileDetectorTracks) {
    Compressor bypassed;
    Compressor reference; // same detector, but compressing
    for (Compressor* c : {&bypassed, &reference}) {
        c->setAttack(5.0f);
        c->setRelease(50.0f);
        c->setThreshold(-60.0f);
        c->reset();
    }
    bypassed.setRatio(1.0f);
    reference.setRatio(8.0f);
    int compressedSamples = 0;
    for (int n = 0; n < 12000; ++n) {
        const float x = testSignal(n);
        const float y = bypassed.process(x);
        if (reference.process(x) != x) {
            ++compressedSamples;
        }
        ASSERT_EQ(y, x) << n; // bit for bit (no NaN can occur here)
        ASSERT_EQ(bypassed.meanSquare, reference.meanSquare) << n;
        ASSERT_EQ(bypassed.follower.envelope, reference.follower.envelope) << n;
        ASSERT_EQ(bypassed.gainReductionDb, 0.0f) << n;
        ASSERT_EQ(bypassed.levelDb, -120.0f) << n;
    }
    EXPECT_GT(bypassed.meanSquare, 1e-4f);
    // The same input is well above the threshold: at ratio 8 nearly every sample changes.
    EXPECT_GT(compressedSamples, 11000);

    // Switching to ratio 1 later leaves the last level where it was.
    Compressor c;
    c.setThreshold(-60.0f);
    c.setRatio(8.0f);
    for (int n = 0; n < 3000; ++n) {
        c.process(testSignal(n));
    }
    const float level = c.levelDb;
    ASSERT_GT(c.levelDb, -60.0f);
    ASSERT_LT(c.gainReductionDb, 0.0f);
    c.setRatio(1.0f);
    for (int n = 3000; n < 5000; ++n) {
        const float x = testSignal(n);
        ASSERT_EQ(c.process(x), x);
    }
    EXPECT_EQ(c.levelDb, level);
    EXPECT_EQ(c.gainReductionDb, 0.0f);
}

TEST(Compressor, RatioJustAboveOneUsesGainComputer) {
    HeldLevel held(0.0, -40.0f, 1.0001f);
    const float y = held.run();
    EXPECT_NEAR(held.comp.levelDb, 0.0, 1e-5);
    // slope = 1/1.0001 - 1 = -0.00009999, over 40 dB: g = -0.0039996 dB. In single precision
    // 1/ratio carries up to half an ulp (3e-8) that the subtraction of 1 leaves standing,
    // 40 dB * 6e-8 = 2.4e-6 dB with the rounding of 1.0001 itself.
    EXPECT_NEAR(held.comp.gainReductionDb, -0.0039996, 3e-6);
    EXPECT_LT(y, held.amplitude);
}

TEST(Compressor, ConstructedAndResetState) {
    Compressor c;
    EXPECT_EQ(c.sampleRate, 48000.0f);
    EXPECT_EQ(c.thresholdDb, 0.0f);
    EXPECT_EQ(c.ratio, 1.0f);
    EXPECT_EQ(c.meanSquare, 0.0f);
    EXPECT_EQ(c.gainReductionDb, 0.0f);
    EXPECT_EQ(c.levelDb, -120.0f);
    EXPECT_EQ(c.follower.envelope, 0.0f);
    EXPECT_EQ(c.follower.attackMs, 10.0f);
    EXPECT_EQ(c.follower.releaseMs, 100.0f);

    c.setThreshold(-30.0f);
    c.setRatio(5.0f);
    c.setAttack(7.0f);
    for (int n = 0; n < 1000; ++n) {
        c.process(testSignal(n));
    }
    const float attack = c.follower.attackCoeff;
    c.reset();
    EXPECT_EQ(c.meanSquare, 0.0f);
    EXPECT_EQ(c.gainReductionDb, 0.0f);
    EXPECT_EQ(c.levelDb, -120.0f);
    EXPECT_EQ(c.follower.envelope, 0.0f);
    // Settings survive a reset.
    EXPECT_EQ(c.thresholdDb, -30.0f);
    EXPECT_EQ(c.ratio, 5.0f);
    EXPECT_EQ(c.follower.attackCoeff, attack);
}

TEST(Compressor, FirstSampleAfterReset) {
    Compressor c;
    c.setAttack(20.0f);
    c.setRelease(100.0f);
    c.setRatio(4.0f);
    c.reset();
    c.process(1.0f);
    // Mean square: 1 - rmsCoeff (exact subtraction of the stored coefficient, which is within
    // half an ulp, 3e-8, of exp(-50/48000)).
    EXPECT_NEAR(c.meanSquare, 1.0 - std::exp(-50.0 / 48000.0), 0x1p-25);
    EXPECT_NEAR(c.meanSquare, 0.0010411143f, 5e-11);
    // Envelope: rms * (1 - attackCoeff); the stored coefficient's half ulp is 2e-5 of
    // 1 - attackCoeff.
    const double envelope =
        std::sqrt(1.0 - std::exp(-50.0 / 48000.0)) * (1.0 - timeCoefficientExact(20.0, 48000.0));
    EXPECT_NEAR(c.follower.envelope, envelope, 2.5e-5 * envelope);
    EXPECT_NEAR(c.follower.envelope, 0.000046402, 5e-10);
    EXPECT_NEAR(c.levelDb, 20.0 * std::log10(envelope + 1e-6), 2.5e-4);
    EXPECT_NEAR(c.levelDb, -86.484, 5e-4);
}

// Constant 0.5 for one second: the level settles at 20 log10(0.5 + 1e-6) = -6.0206 dB, over
// -20 dB by 13.979 dB, so g = -0.75 * 13.979 = -10.4846 dB and the output is 0.5 * 10^(g/20).
TEST(Compressor, SettlesOnSteadyInput) {
    Compressor c;
    c.setAttack(20.0f);
    c.setRelease(100.0f);
    c.setThreshold(-20.0f);
    c.setRatio(4.0f);
    c.reset();
    float y = 0.0f;
    for (int n = 0; n < 48000; ++n) {
        y = c.process(0.5f);
    }
    std::printf("settled: level %.7f dB, gain %.7f dB, output %.8f\n", c.levelDb, c.gainReductionDb,
                y);
    const double level = 20.0 * std::log10(0.5 + 1e-6);
    const double gain = -0.75 * (level + 20.0);
    // Both one-pole stages stall short of their input in single precision: a step no longer
    // moves the value once (1 - coefficient) * distance is below half an ulp. That leaves the
    // mean square up to 0.5 / (1 - rmsCoeff) = 480 ulps (2^-26 each just below 0.25) low, and
    // the envelope up to 0.5 / (1 - attackCoeff) = 348 ulps (2^-25 just below 0.5) low:
    // 10 log10(1 - 2.9e-5) + 20 log10(1 - 2.1e-5) = -3.1e-4 dB at most.
    const double stall = 3.1e-4;
    EXPECT_LE(c.levelDb, level + 1e-5);
    EXPECT_GE(c.levelDb, level - stall - 1e-5);
    EXPECT_NEAR(c.gainReductionDb, gain, 0.75 * stall + 1e-5);
    // 1 dB is a relative change of ln(10)/20 = 0.115 in the output.
    EXPECT_NEAR(y, 0.5 * std::pow(10.0, gain / 20.0), 0.15 * 0.115 * (0.75 * stall + 1e-5));
    EXPECT_NEAR(c.levelDb, -6.021, 5e-4);
    EXPECT_NEAR(c.gainReductionDb, -10.48, 5e-3);
    EXPECT_NEAR(y, 0.1495, 5e-5);
}

TEST(Compressor, SilenceAfterResetStaysAtFloor) {
    for (const float threshold : {-60.0f, -45.0f, -20.0f, -3.0f, 0.0f}) {
        for (const float ratio : {1.5f, 20.0f}) {
            Compressor c;
            c.setThreshold(threshold);
            c.setRatio(ratio);
            c.reset();
            for (int n = 0; n < 256; ++n) {
                ASSERT_EQ(c.process(0.0f), 0.0f);
                ASSERT_EQ(c.levelDb, -120.0f) << threshold;
                ASSERT_EQ(c.gainReductionDb, 0.0f) << threshold;
            }
        }
    }
}

TEST(Compressor, SampleRateChangeKeepsRunningValues) {
    Compressor c;
    c.setAttack(20.0f);
    c.setRelease(100.0f);
    c.setThreshold(-40.0f);
    c.setRatio(4.0f);
    c.reset();
    for (int n = 0; n < 2500; ++n) {
        c.process(testSignal(n));
    }
    const Compressor before = c;
    c.setSampleRate(96000.0f);
    EXPECT_EQ(c.meanSquare, before.meanSquare);
    EXPECT_EQ(c.follower.envelope, before.follower.envelope);
    EXPECT_EQ(c.levelDb, before.levelDb);
    EXPECT_EQ(c.gainReductionDb, before.gainReductionDb);
    EXPECT_EQ(c.sampleRate, 96000.0f);
    EXPECT_EQ(c.follower.sampleRate, 96000.0f);
    EXPECT_NEAR(c.rmsCoeff, std::exp(-50.0 / 96000.0), kUlpBelowOne);
    EXPECT_NEAR(c.follower.attackCoeff, timeCoefficientExact(20.0, 96000.0), kUlpBelowOne);
    EXPECT_NEAR(c.follower.releaseCoeff, timeCoefficientExact(100.0, 96000.0), kUlpBelowOne);
}

} // namespace
} // namespace grunhald
