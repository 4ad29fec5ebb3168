#pragma once

#include "filters/biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace grunhald::test {

// z^-1 on the unit circle at frequency f for rate fs.
inline std::complex<double> unitDelay(double f, double fs) {
    return std::polar(1.0, -2.0 * M_PI * f / fs);
}

// H(e^jw) of one section, evaluated from its coefficients in double precision.
inline std::complex<double> response(const BiquadCoeffs& c, double f, double fs) {
    const std::complex<double> z1 = unitDelay(f, fs);
    const std::complex<double> z2 = z1 * z1;
    return (double(c.b0) + double(c.b1) * z1 + double(c.b2) * z2) /
           (1.0 + double(c.a1) * z1 + double(c.a2) * z2);
}

inline double toDb(double magnitude) {
    return 20.0 * std::log10(magnitude);
}

// Every coefficient of `actual` within `tol` of `expected`'s.
inline void expectCoeffsNear(const BiquadCoeffs& actual, const BiquadCoeffs& expected, double tol) {
    EXPECT_NEAR(actual.b0, expected.b0, tol);
    EXPECT_NEAR(actual.b1, expected.b1, tol);
    EXPECT_NEAR(actual.b2, expected.b2, tol);
    EXPECT_NEAR(actual.a1, expected.a1, tol);
    EXPECT_NEAR(actual.a2, expected.a2, tol);
}

inline double magnitudeDb(const BiquadCoeffs& c, double f, double fs) {
    return toDb(std::abs(response(c, f, fs)));
}

} // namespace grunhald::test
