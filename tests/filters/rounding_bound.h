#pragma once

#include "filters/biquad.h"
#include "support/response.h"

#include <cmath>
#include <complex>
#include <limits>

namespace grunhald::test {

// One unit in the last place of |x| in single precision.
inline double ulp(float x) {
    const float a = std::fabs(x);
    return double(std::nextafter(a, std::numeric_limits<float>::infinity())) - double(a);
}

// How far H(e^jw) of a section can move when each stored coefficient is off by up to `ulps`
// units in its last place: dH = (dB - H dA) / A, with |dB| and |dA| at most the sums of the
// coefficient errors. This is the tolerance of any comparison of a single-precision design
// with the exact response it stands for.
inline double roundingBound(const BiquadCoeffs& c, double f, double fs, double ulps) {
    const std::complex<double> z1 = unitDelay(f, fs);
    const std::complex<double> a = 1.0 + double(c.a1) * z1 + double(c.a2) * z1 * z1;
    const double db = ulp(c.b0) + ulp(c.b1) + ulp(c.b2);
    const double da = ulp(c.a1) + ulp(c.a2);
    return ulps * (db + std::abs(response(c, f, fs)) * da) / std::abs(a);
}

// The same bound in decibels, for a frequency where |H| is well away from 0.
inline double roundingBoundDb(const BiquadCoeffs& c, double f, double fs, double ulps) {
    return toDb(1.0 + roundingBound(c, f, fs, ulps) / std::abs(response(c, f, fs)));
}

} // namespace grunhald::test
