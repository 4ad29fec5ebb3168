#pragma once

#include "dsp/param_smoother.h"

#include <cstdint>

namespace grunhald {

// Four ParamSmoothers stepped side by side. Each lane does exactly the arithmetic of
// ParamSmoother::next (IEEE single precision, lane by lane), so every value is bit for bit
// what the scalar step gives; the four steps just share one instruction each.
struct SmootherLanes {
    using Floats = float __attribute__((vector_size(16)));
    using Masks = std::int32_t __attribute__((vector_size(16)));

    Floats current;
    Floats target;
    Floats coefficient;

    explicit SmootherLanes(const ParamSmoother* const (&s)[4])
        : current{s[0]->current, s[1]->current, s[2]->current, s[3]->current}, target{s[0]->target,
                                                                                      s[1]->target,
                                                                                      s[2]->target,
                                                                                      s[3]->target},
          coefficient{s[0]->coefficient, s[1]->coefficient, s[2]->coefficient, s[3]->coefficient} {}

    void storeCurrent(ParamSmoother* const (&s)[4]) const {
        for (int k = 0; k < 4; ++k) {
            s[k]->current = current[k];
        }
    }

    Floats next() {
        const Floats d = current - target;
        const Floats candidate = target + coefficient * d;
        const Floats distance = (Floats)((Masks)d & 0x7fffffff); // |d|
        const Floats tiny = {1e-7f, 1e-7f, 1e-7f, 1e-7f};
        const Masks land = (candidate == current) | (distance < tiny);
        current = land ? target : candidate;
        return current;
    }
};

} // namespace grunhald
