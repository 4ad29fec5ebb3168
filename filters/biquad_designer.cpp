/*
 * Turns a filter type, frequency, q and gain into the five coefficients that Biquad runs. The
 * frequency is clamped first, then the type picks a derivation: low-pass to peak work from the
 * tangent of half the digital angle, shelves and all-pass from the sine and cosine of the whole
 * angle. Each divides by its own leading denominator term, so the stored form has an implicit a0
 * of 1.
 */
#include "filters/biquad_designer.h"

#include <cmath>

namespace grunhald {

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kNyquistGuard = 0.49f;
constexpr float kLn10 = 2.3025851f;
constexpr float kLn10Over20 = 0.115129255f;

// Shelf gain A = 10^(G/40) and its square root 10^(G/80), both through exp so that the square
// root is never taken.
struct ShelfGain {
    float a;
    float sqrtA;
};

ShelfGain shelfGain(float gainDb) {
    // At +12 dB quarter is 0.3, so a is about 1.995 and sqrtA about 1.413; the shelf's plateau
    // gain is a * a, about 3.98.
    const float quarter = gainDb * 0.025f;
    return {std::exp(quarter * kLn10), std::exp((quarter * 0.5f) * kLn10)};
}

struct Angle {
    float sw;
    float cw;
    float alpha;
};

Angle angle(float sampleRate, float f, float q) {
    Angle a{};
    sincosf((f * kTwoPi) / sampleRate, &a.sw, &a.cw);
    a.alpha = (a.sw * 0.5f) / q;
    return a;
}

} // namespace

void designBiquad(BiquadCoeffs& c, BiquadType type, float sampleRate, float frequency, float q,
                  float gainDb) {
    float f = frequency;
    // At 48000 Hz the ceiling is 23520 Hz, short of half the rate, where the tangent below has its
    // pole. A NaN frequency fails both tests and passes through.
    if (f < 1.0f) {
        f = 1.0f;
    } else if (f > kNyquistGuard * sampleRate) {
        f = kNyquistGuard * sampleRate;
    }

    switch (type) {
    case BiquadType::LowPass:
    case BiquadType::HighPass:
    case BiquadType::BandPass:
    case BiquadType::Notch:
    case BiquadType::Peak: {
        const float k = std::tan((f * kPi) / sampleRate);
        const float k2 = k * k;
        const float g = k / q;
        const float a1 = 2.0f * (k2 - 1.0f);
        if (type == BiquadType::Peak) {
            // Taken from the magnitude of the gain; a cut then swaps numerator and denominator,
            // making it the inverse of the equal boost. At -6 dB v is about 1.995 and the centre
            // gain g / vg is about 0.501.
            const float v = std::exp(std::fabs(gainDb) * kLn10Over20);
            // Boost form for +0, -0 and NaN alike; only a negative gain takes the cut form.
            const bool cut = gainDb < 0.0f;
            const float vg = v * g;
            const float inv = 1.0f / (cut ? (1.0f + vg) + k2 : (1.0f + g) + k2);
            c.b0 = (cut ? (1.0f + g) + k2 : (1.0f + vg) + k2) * inv;
            c.b1 = a1 * inv;
            c.b2 = (cut ? (1.0f - g) + k2 : (1.0f - vg) + k2) * inv;
            c.a1 = a1 * inv;
            c.a2 = (cut ? (1.0f - vg) + k2 : (1.0f - g) + k2) * inv;
            return;
        }
        const float norm = 1.0f / ((g + k2) + 1.0f);
        c.a1 = a1 * norm;
        c.a2 = ((1.0f - g) + k2) * norm;
        switch (type) {
        case BiquadType::LowPass:
            c.b0 = k2 * norm;
            // b0 + b1 + b2 and 1 + a1 + a2 both come to 4 * k2 * norm, so the gain at 0 Hz is 1.
            c.b1 = 2.0f * c.b0;
            c.b2 = c.b0;
            break;
        case BiquadType::HighPass:
            c.b0 = norm;
            c.b1 = -2.0f * norm;
            c.b2 = norm;
            break;
        case BiquadType::BandPass:
            c.b0 = g * norm;
            c.b1 = 0.0f;
            c.b2 = -(g * norm);
            break;
        default: // Notch
            c.b0 = (1.0f + k2) * norm;
            c.b1 = a1 * norm;
            c.b2 = c.b0;
            break;
        }
        return;
    }
    case BiquadType::LowShelf:
    case BiquadType::HighShelf: {
        const ShelfGain sg = shelfGain(gainDb);
        const float a = sg.a;
        const Angle w = angle(sampleRate, f, q);
        const float s = 2.0f * sg.sqrtA * w.alpha;
        const float ap1 = a + 1.0f;
        const float am1 = a - 1.0f;
        if (type == BiquadType::LowShelf) {
            const float inv = 1.0f / (ap1 + am1 * w.cw + s);
            c.b0 = a * (ap1 - am1 * w.cw + s) * inv;
            c.b1 = 2.0f * a * (am1 - ap1 * w.cw) * inv;
            c.b2 = a * (ap1 - am1 * w.cw - s) * inv;
            c.a1 = -2.0f * (am1 + ap1 * w.cw) * inv;
            c.a2 = (ap1 + am1 * w.cw - s) * inv;
        } else {
            // The low shelf mirrored: w.cw changes sign throughout, and b1 and a1 are negated as
            // well, which moves the plateau from 0 Hz to half the sample rate.
            const float inv = 1.0f / (ap1 - am1 * w.cw + s);
            c.b0 = a * (ap1 + am1 * w.cw + s) * inv;
            c.b1 = -2.0f * a * (am1 + ap1 * w.cw) * inv;
            c.b2 = a * (ap1 + am1 * w.cw - s) * inv;
            c.a1 = 2.0f * (am1 - ap1 * w.cw) * inv;
            c.a2 = (ap1 - am1 * w.cw - s) * inv;
        }
        return;
    }
    case BiquadType::AllPass: {
        const Angle w = angle(sampleRate, f, q);
        const float a0 = 1.0f + w.alpha;
        const float inv = 1.0f / a0;
        // The numerator is the denominator in reverse order, which holds the magnitude at 1 and
        // leaves only a phase shift.
        c.b0 = (1.0f - w.alpha) * inv;
        c.b1 = -2.0f * w.cw * inv;
        c.b2 = a0 / a0; // a true division: exactly 1
        c.a1 = c.b1;
        c.a2 = c.b0;
        return;
    }
    case BiquadType::Bypass:
        c = BiquadCoeffs{};
        return;
    }
    // Unknown type values leave the record as it was passed in.
}

} // namespace grunhald
