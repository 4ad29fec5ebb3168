// ParamSmoother: a one-pole glide with a 20 ms time constant that lands exactly on its target.

#include "dsp/param_smoother.h"
#include "support/bits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace grunhald {
namespace {

using test::floatBits;

// One unit in the last place of a float in [0.5, 1): the grid of every coefficient here.
constexpr double kUlpBelowOne = 0x1p-24;

TEST(ParamSmoother, CoefficientIsOneOverTimeConstantInSamples) {
    struct Case {
        float rate;
        float expected; // single-precision value of exp(-1 / (0.020 s * rate))
    };
    const Case cases[] = {
        {44100.0f, 0.998866856f}, {48000.0f, 0.998958886f},  {88200.0f, 0.999433279f},
        {96000.0f, 0.999479294f}, {192000.0f, 0.999739647f},
    };
    for (const Case& c : cases) {
        ParamSmoother s;
        s.setSampleRate(c.rate);
        // The definition, exp(-1/tau) with tau = 20 ms in samples, rounded once to a float:
        // at most half a unit in the last place away (1e-9 slack for the double reference).
        const double exact = std::exp(-1.0 / (0.020 * static_cast<double>(c.rate)));
        EXPECT_NEAR(s.coefficient, exact, 0.5 * kUlpBelowOne + 1e-9) << c.rate;
        EXPECT_FLOAT_EQ(s.coefficient, c.expected) << c.rate;
    }
}

TEST(ParamSmoother, ConstructedForFortyEightKilohertzAndTwentyMilliseconds) {
    const ParamSmoother s;
    EXPECT_EQ(s.sampleRate, 48000.0f);
    EXPECT_EQ(s.timeMs, 20.0f);
    EXPECT_FLOAT_EQ(s.coefficient, 0.998958886f);
    EXPECT_EQ(s.target, 0.0f);
    EXPECT_EQ(s.current, 0.0f);
}

// From 0 toward 1 at 48 kHz, tau = 960 samples: current(n) = 1 - e^(-n/960).
TEST(ParamSmoother, GlideFollowsExponentialApproach) {
    ParamSmoother s;
    s.setTarget(1.0f);
    for (int n = 1; n <= 3000; ++n) {
        const float v = s.next();
        const double exact = 1.0 - std::exp(-n / 960.0);
        // Each step adds at most half an ulp of rounding to the value and the stored coefficient
        // is off by at most half an ulp, so the error after n steps is below n ulps. One step
        // more or less would be off by (1 - e^-(1/960)) * e^(-n/960), far more.
        EXPECT_NEAR(v, exact, n * kUlpBelowOne) << "step " << n;
        if (n == 1) {
            EXPECT_NEAR(v, 0.00104111f, 5e-9); // 1 - coefficient
        }
        if (n == 2) {
            EXPECT_NEAR(v, 0.00208f, 5e-6);
        }
        if (n == 960) {
            EXPECT_NEAR(v, 0.632f, 5e-4); // one time constant, 20 ms
        }
    }
}

// The glide rises strictly on every step and then lands on exactly 1, at the step where the
// distance has become too small to move the value; from then on nothing changes.
TEST(ParamSmoother, GlideLandsExactlyOnTargetAndStays) {
    ParamSmoother s;
    s.setTarget(1.0f);
    float previous = 0.0f;
    int landing = 0;
    for (int n = 1; n <= 20000 && landing == 0; ++n) {
        const float v = s.next();
        ASSERT_GT(v, previous) << "stalled below the target at step " << n;
        if (v == 1.0f) {
            landing = n;
        }
        previous = v;
    }
    std::printf("landing step: %d\n", landing);
    // About 207 ms: the distance falls to ~480 ulps (2.9e-5), where (1 - coefficient) times the
    // distance rounds to nothing, around step 9930.
    EXPECT_NEAR(landing, 9930, 30);
    for (int n = 0; n < 5000; ++n) {
        ASSERT_EQ(s.next(), 1.0f);
    }
    EXPECT_EQ(s.current, 1.0f);
}

TEST(ParamSmoother, TinyDistanceLandsInOneStep) {
    ParamSmoother s;
    s.setTarget(5e-8f); // below 1e-7
    EXPECT_EQ(s.next(), 5e-8f);

    ParamSmoother t;
    t.setTarget(2e-7f); // above 1e-7: an ordinary step
    const float v = t.next();
    EXPECT_GT(v, 0.0f);
    EXPECT_LT(v, 1e-9f);

    // Exactly 1e-7 away is not below the bound: one ordinary step, then the landing.
    ParamSmoother u;
    u.setTarget(-1e-7f);
    EXPECT_NE(u.next(), -1e-7f);
    EXPECT_EQ(u.next(), -1e-7f);
}

TEST(ParamSmoother, SampleRateChangeMidGlideKeepsValues) {
    ParamSmoother s;
    s.setTarget(1.0f);
    for (int n = 0; n < 100; ++n) {
        s.next();
    }
    const float current = s.current;
    s.setSampleRate(96000.0f);
    EXPECT_EQ(s.current, current);
    EXPECT_EQ(s.target, 1.0f);
    EXPECT_FLOAT_EQ(s.coefficient, 0.999479294f);
    // The glide continues from where it was, at the new speed.
    const float v = s.next();
    const double expected = 1.0 - (1.0 - current) * std::exp(-1.0 / 1920.0);
    EXPECT_NEAR(v, expected, 2 * kUlpBelowOne);
}

TEST(ParamSmoother, SnapThenNextReturnsTarget) {
    ParamSmoother s;
    s.setTarget(-37.5f);
    s.snap();
    EXPECT_EQ(s.current, -37.5f);
    EXPECT_EQ(s.next(), -37.5f);
    EXPECT_EQ(s.next(), -37.5f);
    EXPECT_EQ(s.target, -37.5f);
}

// Settled means that the next step hands out the target and changes nothing. A value equal to the
// target but for the sign of zero is not settled: the step lands on the target's own bits.
TEST(ParamSmoother, SettledOnlyWhenCurrentIsTheTargetBitForBit) {
    struct Case {
        float current;
        float target;
        bool settled;
    };
    const Case cases[] = {
        {0.5f, 0.5f, true},   {0.0f, 0.0f, true},   {-0.0f, -0.0f, true},
        {0.0f, -0.0f, false}, {-0.0f, 0.0f, false}, {0.5f, 0.25f, false},
    };
    for (const Case& c : cases) {
        ParamSmoother s;
        s.setTarget(c.target);
        s.current = c.current;
        EXPECT_EQ(s.settled(), c.settled) << c.current << " toward " << c.target;
        const float v = s.next();
        if (c.current == c.target) {
            EXPECT_EQ(floatBits(v), floatBits(c.target))
                << "the step hands out the target's own bits";
            EXPECT_TRUE(s.settled()) << c.current << " toward " << c.target;
        }
    }
}

TEST(ParamSmoother, NonPositiveTimeGivesZeroCoefficient) {
    for (const float time : {0.0f, -5.0f}) {
        ParamSmoother s;
        s.timeMs = time;
        s.setSampleRate(48000.0f);
        EXPECT_EQ(s.coefficient, 0.0f) << time;
        s.setTarget(0.75f);
        EXPECT_EQ(s.next(), 0.75f) << time;
    }
}

} // namespace
} // namespace grunhald
