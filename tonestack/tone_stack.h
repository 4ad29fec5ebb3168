#pragma once

#include "tonestack/ramped_biquad.h"
#include "tonestack/tone_stack_components.h"

#include <cstdint>

namespace grunhald {

inline constexpr std::uint64_t kToneRampSamples = 16;
inline constexpr std::uint32_t kMaxBatchDesigns = 9;

// Exponential bass taper: (81^x - 1) / 80, clamped to [0, 1]; 0.5 gives 0.1, 1 gives exactly 1.
double bassTaper(double x);

// One redesign's result: the analog coefficients and the two sections' new targets.
struct ToneStackDesign {
    AnalogCoeffs analog;
    BiquadCoeffs first;
    BiquadCoeffs second;
};

// Smoothed knob values, nominally 0 to 1.
struct ToneKnobs {
    float bass;
    float mid;
    float treble;
};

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
    void update() { apply(design()); }

    // setControls in two halves, for a caller that designs ahead of the audio: the pot
    // positions and the designs for up to kMaxBatchDesigns successive knob settings now
    // (the pots end at the last), the glide toward each when `apply` comes.
    void prepare(const ToneKnobs* knobs, std::uint32_t count, ToneStackDesign* designs);
    void apply(const ToneStackDesign& d) {
        analog = d.analog;
        firstOrder.setTarget(d.first);
        secondOrder.setTarget(d.second);
    }

    // The design for the stored pot positions and rate; changes nothing.
    ToneStackDesign design() const;

    // Zero state; coefficients jump to their targets.
    void reset() {
        firstOrder.reset();
        secondOrder.reset();
    }

    float process(float x) { return secondOrder.process(firstOrder.process(x)); }

    // Up to kMaxBatchDesigns redesigns and a block in place: sample by sample as process, with
    // setControls(knobs[k]) made on sample at[k], for `count` settings in ascending order of
    // sample. The designs are made together, before the first sample.
    void processBlock(float* __restrict x, std::uint32_t n, const std::uint32_t* at,
                      const ToneKnobs* knobs, std::uint32_t count);

    // Sum of the sections' state words: finite exactly when all are, since they stay far below
    // the largest float in use.
    float stateSum() const {
        return (firstOrder.filter.s1 + firstOrder.filter.s2) +
               (secondOrder.filter.s1 + secondOrder.filter.s2);
    }

    // Zero state words; unlike reset, the coefficients and a glide in progress go on.
    void clearState() {
        firstOrder.filter.reset();
        secondOrder.filter.reset();
    }

  private:
    void processSegment(float* __restrict x, std::uint32_t begin, std::uint32_t end);

    // The two sections for analog coefficients and their real pole.
    ToneStackDesign sections(const AnalogCoeffs& a, double r) const;
};

} // namespace grunhald
