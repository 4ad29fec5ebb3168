// How the two sections move from one design to the next: the 16-sample linear glide, its restart,
// and the operations that end it at once.

#include "tonestack/tone_stack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace grunhald {
namespace {

BiquadCoeffs plus(const BiquadCoeffs& c, const BiquadCoeffs& d) {
    return {c.b0 + d.b0, c.b1 + d.b1, c.b2 + d.b2, c.a1 + d.a1, c.a2 + d.a2};
}

// (target - from) / 16, exact apart from the one rounding of the difference.
BiquadCoeffs sixteenth(const BiquadCoeffs& target, const BiquadCoeffs& from) {
    return {(target.b0 - from.b0) / 16.0f, (target.b1 - from.b1) / 16.0f,
            (target.b2 - from.b2) / 16.0f, (target.a1 - from.a1) / 16.0f,
            (target.a2 - from.a2) / 16.0f};
}

// A stack in use: rate applied (glides on), a first setting in force and the state excited.
ToneStack running() {
    ToneStack ts;
    ts.setSampleRate(48000.0);
    ts.setControls(0.2f, 0.3f, 0.8f);
    ts.reset();
    for (int i = 0; i < 8; ++i) {
        ts.process(i == 0 ? 1.0f : 0.0f);
    }
    return ts;
}

// One section across a glide of 16 calls: each call k < 16 adds its k-th delta, the 16th lands
// on the target, later calls change nothing. `step` advances the whole stack by one sample.
template <typename Step>
void expectGlide(const RampedBiquad& section, const BiquadCoeffs& from, Step step) {
    const BiquadCoeffs target = section.target;
    ASSERT_EQ(section.remaining, 16u);
    ASSERT_TRUE(section.delta == sixteenth(target, from));
    BiquadCoeffs expected = from;
    for (int k = 1; k <= 15; ++k) {
        step();
        expected = plus(expected, section.delta);
        EXPECT_TRUE(section.filter.coeffs == expected) << "call " << k;
        EXPECT_EQ(section.remaining, 16u - k);
        // On the straight line from the start to the target, to k roundings of the sum.
        const double frac = k / 16.0;
        const float got[] = {section.filter.coeffs.b0, section.filter.coeffs.b1,
                             section.filter.coeffs.a1, section.filter.coeffs.a2};
        const float a[] = {from.b0, from.b1, from.a1, from.a2};
        const float b[] = {target.b0, target.b1, target.a1, target.a2};
        for (int i = 0; i < 4; ++i) {
            const double line = a[i] + frac * (double(b[i]) - a[i]);
            EXPECT_NEAR(got[i], line, (k + 1) * 1.2e-7) << "call " << k << " coeff " << i;
        }
    }
    step();
    EXPECT_TRUE(section.filter.coeffs == target) << "call 16";
    EXPECT_EQ(section.remaining, 0u);
    for (int k = 17; k <= 40; ++k) {
        step();
        EXPECT_TRUE(section.filter.coeffs == target) << "call " << k;
    }
}

TEST(ToneStackGlide, GlideLandsExactlyOnTargetAfterSixteenSamples) {
    for (bool secondSection : {false, true}) {
        ToneStack ts = running();
        const RampedBiquad& section = secondSection ? ts.secondOrder : ts.firstOrder;
        const BiquadCoeffs before = section.filter.coeffs;
        ts.setControls(0.9f, 0.6f, 0.1f);
        // setControls only sets the course; the coefficients move with the samples.
        EXPECT_TRUE(section.filter.coeffs == before);
        EXPECT_FALSE(section.target == before);
        float x = 0.25f;
        expectGlide(section, before, [&] { ts.process(x = -x); });
    }
}

TEST(ToneStackGlide, FirstSampleOfGlideAlreadyUsesTheFirstStep) {
    ToneStack ts;
    ts.setSampleRate(48000.0);
    ts.reset();
    ts.setControls(1.0f, 0.0f, 1.0f);
    const BiquadCoeffs c1 = plus(ts.firstOrder.filter.coeffs, ts.firstOrder.delta);
    const BiquadCoeffs c2 = plus(ts.secondOrder.filter.coeffs, ts.secondOrder.delta);
    // From zero state, an impulse comes out as b0 of the first section times b0 of the second.
    EXPECT_EQ(ts.process(1.0f), c2.b0 * c1.b0);
}

TEST(ToneStackGlide, FirstOrderSectionKeepsZeroSecondOrderTermsWhileGliding) {
    ToneStack ts = running();
    const float knobs[][3] = {{1, 1, 1}, {0, 1, 0.5f}, {0, 0, 0}, {0.5f, 0.5f, 0.5f}};
    for (const auto& k : knobs) {
        ts.setControls(k[0], k[1], k[2]);
        EXPECT_EQ(ts.firstOrder.delta.b2, 0.0f);
        EXPECT_EQ(ts.firstOrder.delta.a2, 0.0f);
        for (int i = 0; i < 9; ++i) { // restarts mid-glide on the next setting
            ts.process(0.5f);
            EXPECT_EQ(ts.firstOrder.filter.coeffs.b2, 0.0f);
            EXPECT_EQ(ts.firstOrder.filter.coeffs.a2, 0.0f);
        }
    }
}

TEST(ToneStackGlide, NewTargetDuringGlideRestartsFromCoefficientsReached) {
    ToneStack ts = running();
    ts.setControls(0.9f, 0.6f, 0.1f);
    for (int i = 0; i < 5; ++i) {
        ts.process(0.1f);
    }
    const BiquadCoeffs firstReached = ts.firstOrder.filter.coeffs;
    const BiquadCoeffs secondReached = ts.secondOrder.filter.coeffs;
    ASSERT_EQ(ts.secondOrder.remaining, 11u);
    ts.setControls(0.1f, 0.9f, 0.4f);
    EXPECT_EQ(ts.firstOrder.remaining, 16u);
    EXPECT_TRUE(ts.firstOrder.delta == sixteenth(ts.firstOrder.target, firstReached));
    expectGlide(ts.secondOrder, secondReached, [&] { ts.process(0.1f); });
    EXPECT_TRUE(ts.firstOrder.filter.coeffs == ts.firstOrder.target);
}

TEST(ToneStackGlide, SampleRateChangeEndsGlideAtNewDesignKeepingState) {
    ToneStack ts = running();
    ts.setControls(0.9f, 0.6f, 0.1f);
    for (int i = 0; i < 5; ++i) {
        ts.process(0.3f);
    }
    const Biquad first = ts.firstOrder.filter;
    const Biquad second = ts.secondOrder.filter;
    ASSERT_NE(first.s1, 0.0f);
    ASSERT_NE(second.s2, 0.0f);

    ts.setSampleRate(44100.0);

    ToneStack fresh;
    fresh.setSampleRate(44100.0);
    fresh.setControls(0.9f, 0.6f, 0.1f);
    for (const auto& [section, before, freshSection] :
         {std::tuple{&ts.firstOrder, first, &fresh.firstOrder},
          std::tuple{&ts.secondOrder, second, &fresh.secondOrder}}) {
        EXPECT_EQ(section->remaining, 0u);
        EXPECT_TRUE(section->filter.coeffs == freshSection->target);
        EXPECT_TRUE(section->target == freshSection->target);
        EXPECT_EQ(section->filter.s1, before.s1);
        EXPECT_EQ(section->filter.s2, before.s2);
        EXPECT_EQ(section->steps, 16u);
    }
    // Nothing left to glide: the next samples keep the new design.
    for (int i = 0; i < 20; ++i) {
        ts.process(0.3f);
        EXPECT_TRUE(ts.secondOrder.filter.coeffs == fresh.secondOrder.target);
    }
}

TEST(ToneStackGlide, ResetEndsGlideAndClearsState) {
    ToneStack ts = running();
    ts.setControls(0.9f, 0.6f, 0.1f);
    for (int i = 0; i < 5; ++i) {
        ts.process(0.3f);
    }
    ts.reset();
    for (const RampedBiquad* section : {&ts.firstOrder, &ts.secondOrder}) {
        EXPECT_EQ(section->remaining, 0u);
        EXPECT_TRUE(section->filter.coeffs == section->target);
        EXPECT_EQ(section->filter.s1, 0.0f);
        EXPECT_EQ(section->filter.s2, 0.0f);
    }
    // Zero state and settled coefficients: silence stays silence.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ts.process(0.0f), 0.0f);
    }
}

TEST(ToneStackGlide, BeforeAnySampleRateRedesignsApplyAtOnce) {
    ToneStack ts;
    EXPECT_EQ(ts.sampleRate, 48000.0);
    EXPECT_EQ(ts.bassPot, 0.1);
    EXPECT_EQ(ts.midPot, 0.1);
    EXPECT_EQ(ts.treblePot, 0.1);
    EXPECT_EQ(ts.analog.den1, ts.components.analogCoeffs(0.1, 0.1, 0.1).den1);
    EXPECT_FALSE(ts.secondOrder.filter.coeffs == BiquadCoeffs{});
    EXPECT_TRUE(ts.secondOrder.filter.coeffs == ts.secondOrder.target);

    ts.setControls(1.0f, 0.0f, 1.0f);
    for (const RampedBiquad* section : {&ts.firstOrder, &ts.secondOrder}) {
        EXPECT_EQ(section->steps, 0u);
        EXPECT_EQ(section->remaining, 0u);
        EXPECT_TRUE(section->filter.coeffs == section->target);
    }
    // The same design as a stack whose rate was applied and whose glide has run out.
    ToneStack reference;
    reference.setSampleRate(48000.0);
    reference.setControls(1.0f, 0.0f, 1.0f);
    EXPECT_TRUE(ts.secondOrder.target == reference.secondOrder.target);
    EXPECT_TRUE(ts.firstOrder.target == reference.firstOrder.target);
}

TEST(ToneStackGlide, ProcessFiltersThroughBothSections) {
    // With the design in force, the impulse response is that of the product of the two
    // sections' transfer functions, run here as one fourth-order recursion in double.
    ToneStack ts = running();
    ts.reset();
    const BiquadCoeffs& f = ts.firstOrder.filter.coeffs;
    const BiquadCoeffs& s = ts.secondOrder.filter.coeffs;
    const double b[4] = {double(f.b0) * s.b0, double(f.b0) * s.b1 + double(f.b1) * s.b0,
                         double(f.b0) * s.b2 + double(f.b1) * s.b1, double(f.b1) * s.b2};
    const double a[3] = {double(f.a1) + s.a1, double(f.a1) * s.a1 + s.a2, double(f.a1) * s.a2};
    double x[4] = {};
    double y[4] = {}; // y[0] the new output, y[1..3] the past ones
    for (int n = 0; n < 64; ++n) {
        const double in = n == 0 ? 1.0 : 0.0;
        for (int i = 3; i > 0; --i) {
            x[i] = x[i - 1];
            y[i] = y[i - 1];
        }
        x[0] = in;
        double acc = b[0] * x[0];
        for (int i = 1; i < 4; ++i) {
            acc += b[i] * x[i] - a[i - 1] * y[i];
        }
        y[0] = acc;
        // Single-precision filtering: a few roundings (half unit 3e-8 for values below 1) per
        // sample, carried along by the feedback; measured below 4e-8, bound 2e-7.
        EXPECT_NEAR(ts.process(static_cast<float>(in)), y[0], 2e-7) << "n=" << n;
    }
}

} // namespace
} // namespace grunhald
