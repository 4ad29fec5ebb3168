#pragma once

namespace grunhald {

// H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2). The default is the identity,
// which the designer relies on for types it does not know.
struct BiquadCoeffs {
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
};

inline bool operator==(const BiquadCoeffs& x, const BiquadCoeffs& y) {
    return x.b0 == y.b0 && x.b1 == y.b1 && x.b2 == y.b2 && x.a1 == y.a1 && x.a2 == y.a2;
}

// The one second-order step of the project: transposed direct form II, single precision.
// Every section (tone stack, voicing chain, low cut) filters through this.
struct Biquad {
    BiquadCoeffs coeffs;
    float s1 = 0.0f;
    float s2 = 0.0f;

    void reset() {
        s1 = 0.0f;
        s2 = 0.0f;
    }

    float process(float x) {
        const float y = s1 + coeffs.b0 * x;
        s1 = s2 + coeffs.b1 * x - coeffs.a1 * y;
        s2 = coeffs.b2 * x - coeffs.a2 * y;
        return y;
    }
};

} // namespace grunhald
