#pragma once

#include "tonestack/ramped_biquad.h"
#include "tonestack/tone_stack_components.h"

#include <cstdint>

namespace grunhald {

inline constexpr std::uint64_t kToneRampSamples = 16;

// Exponential bass taper: (81^x - 1) / 80, clamped to [0, 1]; 0.5 gives 0.1, 1 gives exactly 1.
double bassTaper(double x);

// The circuit model as two digital sections: a first-order section at the real pole nearest to
// zero and a second-order section for the rest, both from the bilinear transform without
// prewarping. Design arithmetic is double precision; coefficients are rounded to single precision
// once, when they become glide targets.
struct ToneStack {
    double sampleRate = 48000.0;
    ToneStackComponents components;
    double bassPot = 0.1;
    double midPot = 0.1;
    double treblePot = 0.1;
    AnalogCoeffs analog;
    RampedBiquad firstOrder;
    RampedBiquad secondOrder;

    ToneStack() { update(); }

    // Puts the design for the new rate into force at once; every later redesign glides over
    // kToneRampSamples. State words are kept.
    void setSampleRate(double fs);

    // Smoothed knob values, nominally 0 to 1: pot positions, then a redesign that glides.
    void setControls(float bass, float mid, float treble);

    // The redesign for the stored pot positions.
    void update();

    // Zero state; coefficients jump to their targets.
    void reset() {
        firstOrder.reset();
        secondOrder.reset();
    }

    float process(float x) { return secondOrder.process(firstOrder.process(x)); }
};

} // namespace grunhald
