#pragma once

#include "filters/biquad.h"

#include <cstdint>

namespace grunhald {

// A Biquad whose coefficients glide linearly to a new target over `steps` samples and land on
// it exactly, so no rounding accumulates at the end of a glide.
struct RampedBiquad {
    Biquad filter;
    BiquadCoeffs target;
    BiquadCoeffs delta;
    std::uint64_t steps = 0;     // 0: a new target takes effect at once
    std::uint64_t remaining = 0; // glide samples still to go

    // A call during a glide restarts it from the coefficients reached so far.
    void setTarget(const BiquadCoeffs& c) {
        target = c;
        if (steps != 0) {
            const float w = 1.0f / static_cast<float>(steps);
            const BiquadCoeffs& now = filter.coeffs;
            delta.b0 = (target.b0 - now.b0) * w;
            delta.b1 = (target.b1 - now.b1) * w;
            delta.b2 = (target.b2 - now.b2) * w;
            delta.a1 = (target.a1 - now.a1) * w;
            delta.a2 = (target.a2 - now.a2) * w;
        } else {
            filter.coeffs = target;
        }
        remaining = steps;
    }

    void snap() {
        filter.coeffs = target;
        remaining = 0;
    }

    void reset() {
        filter.reset();
        snap();
    }

    // What the glide and filter steps read and change, taken from o. In parts: a copy of the
    // whole struct is a call to memcpy on 32-bit ARM, while parts this small are copied inline.
    void copyGlideFrom(const RampedBiquad& o) {
        filter = o.filter;
        target = o.target;
        delta = o.delta;
        remaining = o.remaining;
    }

    // One glide step, then the filter step with the coefficients reached.
    float process(float x) {
        if (remaining > 0) {
            glideStep();
        }
        return filter.process(x);
    }

    void glideStep() {
        if (--remaining == 0) {
            filter.coeffs = target;
        } else {
            filter.coeffs.b0 += delta.b0;
            filter.coeffs.b1 += delta.b1;
            filter.coeffs.b2 += delta.b2;
            filter.coeffs.a1 += delta.a1;
            filter.coeffs.a2 += delta.a2;
        }
    }
};

} // namespace grunhald
