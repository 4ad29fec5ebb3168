/*
 * Designs a fixed chain of second-order filters once, then runs samples through it with an
 * arctangent part of the way along. design turns each frequency, Q and gain into single-precision
 * coefficients, the constructor fills the sections in signal order, and process relies on that
 * order: the first two sections come before the arctangent, the rest after it. Filter memory and
 * the level sum persist between calls, so cutting the input into blocks of another size gives the
 * same output.
 */
#include "bench/floor_chain.h"

#include <cmath>

namespace grunhald::bench {

namespace {

enum class Shape { LowPass, HighPass, Peak, LowShelf };

// Audio-EQ-cookbook sections in double precision, rounded once.
FloorSection design(Shape shape, double fs, double hz, double q, double gainDb, double scale) {
    const double w = 2.0 * 3.14159265358979323846 * hz / fs;
    const double cw = std::cos(w);
    const double alpha = std::sin(w) / (2.0 * q);
    // Square root of the linear gain, hence 40 and not 20: a peak multiplies by a above and
    // divides by a below, so its centre gets a squared. At -8 dB, a is 0.631 and the centre gain
    // 0.398.
    const double a = std::pow(10.0, gainDb / 40.0);
    double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    switch (shape) {
    case Shape::LowPass:
        b0 = (1 - cw) / 2, b1 = 1 - cw, b2 = (1 - cw) / 2;
        a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
        break;
    case Shape::HighPass:
        b0 = (1 + cw) / 2, b1 = -(1 + cw), b2 = (1 + cw) / 2;
        a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
        break;
    case Shape::Peak:
        b0 = 1 + alpha * a, b1 = -2 * cw, b2 = 1 - alpha * a;
        a0 = 1 + alpha / a, a1 = -2 * cw, a2 = 1 - alpha / a;
        break;
    case Shape::LowShelf: {
        const double r = 2 * std::sqrt(a) * alpha;
        b0 = a * ((a + 1) - (a - 1) * cw + r);
        b1 = 2 * a * ((a - 1) - (a + 1) * cw);
        b2 = a * ((a + 1) - (a - 1) * cw - r);
        a0 = (a + 1) + (a - 1) * cw + r;
        a1 = -2 * ((a - 1) + (a + 1) * cw);
        a2 = (a + 1) + (a - 1) * cw - r;
        break;
    }
    }
    FloorSection s;
    s.b0 = static_cast<float>(scale * b0 / a0);
    s.b1 = static_cast<float>(scale * b1 / a0);
    s.b2 = static_cast<float>(scale * b2 / a0);
    s.a1 = static_cast<float>(a1 / a0);
    s.a2 = static_cast<float>(a2 / a0);
    return s;
}

} // namespace

FloorChain::FloorChain(double fs) {
    // In front of the drive: +5.1 dB trim and a drive of 10^(1.8 * 0.3) at the default gain.
    const double driveGain = std::pow(10.0, 5.1 / 20.0) * std::pow(10.0, 1.8 * 0.3);
    sections_[0] = design(Shape::LowShelf, fs, 120.0, 0.7, -6.0, 1.0);
    // driveGain, about 6.24, has to act before the arctangent, because it decides how far the
    // signal is pushed into the curve.
    sections_[1] = design(Shape::Peak, fs, 650.0, 0.8, -8.0, driveGain);
    // After it: the voicing.
    sections_[2] = design(Shape::HighPass, fs, 104.6, 1.834, 0.0, 1.0);
    sections_[3] = design(Shape::HighPass, fs, 38.0, 0.5, 0.0, 1.0);
    sections_[4] = design(Shape::Peak, fs, 405.5, 2.696, -5.51, 1.0);
    sections_[5] = design(Shape::Peak, fs, 2666.8, 1.529, 6.45, 1.0);
    sections_[6] = design(Shape::Peak, fs, 10000.0, 4.0, -4.32, 1.0);
    sections_[7] = design(Shape::LowPass, fs, 4223.4, 2.0, 0.0, 1.0);
    sections_[8] = design(Shape::LowPass, fs, 9398.8, 1.5, 0.0, 1.0);
    sections_[9] = design(Shape::HighPass, fs, 80.0, 0.5, 0.0, 0.66069347);
}

void FloorChain::process(const float* in, float* out, std::uint32_t count) {
    float levelSum = levelSum_;
    for (std::uint32_t i = 0; i < count; ++i) {
        float x = in[i];
        // Taken from the raw input, before the first section. The result is the magnitude of x up
        // to rounding, but the root is what has to be paid for.
        levelSum += std::sqrt(x * x);
        x = sections_[0].process(x);
        x = sections_[1].process(x);
        x = std::atan(x);
        for (int k = 2; k < kSections; ++k) {
            x = sections_[k].process(x);
        }
        out[i] = x;
    }
    levelSum_ = levelSum;
}

} // namespace grunhald::bench
