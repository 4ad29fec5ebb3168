#include "filters/biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace grunhald {
namespace {

// A resonator with poles r e^(+-j theta) and a numerator that uses all three taps.
BiquadCoeffs resonator() {
    const double r = 0.95;
    const double theta = 2.0 * M_PI * 0.07;
    BiquadCoeffs c;
    c.b0 = 0.5f;
    c.b1 = -0.3f;
    c.b2 = 0.8f;
    c.a1 = static_cast<float>(-2.0 * r * std::cos(theta));
    c.a2 = static_cast<float>(r * r);
    return c;
}

// Impulse response of (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2) for complex poles,
// in closed form: the all-pole part is g[n] = r^n sin((n + 1) theta) / sin(theta), and the
// numerator adds delayed copies of it. r and theta follow from the stored coefficients.
std::vector<double> analyticImpulseResponse(const BiquadCoeffs& c, int length) {
    const double r = std::sqrt(double(c.a2));
    const double theta = std::acos(-double(c.a1) / (2.0 * r));
    auto g = [&](int n) {
        return n < 0 ? 0.0 : std::pow(r, n) * std::sin((n + 1) * theta) / std::sin(theta);
    };
    std::vector<double> h(length);
    for (int n = 0; n < length; ++n) {
        h[n] = double(c.b0) * g(n) + double(c.b1) * g(n - 1) + double(c.b2) * g(n - 2);
    }
    return h;
}

std::vector<float> impulseResponse(Biquad& b, int length) {
    std::vector<float> y(length);
    for (int n = 0; n < length; ++n) {
        y[n] = b.process(n == 0 ? 1.0f : 0.0f);
    }
    return y;
}

TEST(Biquad, ImpulseResponseMatchesClosedForm) {
    Biquad b;
    b.coeffs = resonator();
    const int length = 300; // r^300 < 2e-7: the response has died away
    const std::vector<double> expected = analyticImpulseResponse(b.coeffs, length);
    const std::vector<float> actual = impulseResponse(b, length);
    for (int n = 0; n < length; ++n) {
        // Single-precision state: each step rounds a few products of size up to
        // max|g| = 1/sin(theta) ~ 2.3 (half an ulp is 1.2e-7 there), and the errors ring on
        // with the section's own decay. Observed worst case 2.4e-7.
        EXPECT_NEAR(actual[n], expected[n], 1e-6) << "sample " << n;
    }
}

TEST(Biquad, ResetZeroesStateAndKeepsCoefficients) {
    Biquad b;
    b.coeffs = resonator();
    for (int n = 0; n < 17; ++n) {
        b.process(n % 3 == 0 ? 1.0f : -0.25f);
    }
    ASSERT_NE(b.s1, 0.0f);
    ASSERT_NE(b.s2, 0.0f);

    b.reset();
    EXPECT_EQ(b.s1, 0.0f);
    EXPECT_EQ(b.s2, 0.0f);
    EXPECT_EQ(b.coeffs, resonator());

    // From rest again: the impulse response is that of a fresh section, bit for bit.
    Biquad fresh;
    fresh.coeffs = resonator();
    EXPECT_EQ(impulseResponse(b, 64), impulseResponse(fresh, 64));
}

} // namespace
} // namespace grunhald
