#pragma once

#include "dsp/control_row.h"
#include "dsp/param_smoother.h"
#include "dsp/smoother_path.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if GRUNHALD_SMOOTHER_PATH == GRUNHALD_SMOOTHERS_NEON_AT_RUN_TIME
#include "dsp/smoother_neon.h"
#endif

namespace grunhald {

#if GRUNHALD_SMOOTHER_PATH == GRUNHALD_SMOOTHERS_NEON_AT_RUN_TIME
// FPSCR: flush-to-zero set and round to nearest, the mode in which NEON gives VFP's bits.
inline bool neonModeMatches() {
    std::uint32_t fpscr;
    __asm__ __volatile__("vmrs %0, fpscr" : "=r"(fpscr));
    return (fpscr & (1u << 24 | 3u << 22)) == 1u << 24;
}
#endif

#if GRUNHALD_SMOOTHER_PATH == GRUNHALD_SMOOTHERS_IN_LANES
// Four ParamSmoothers stepped side by side. Each lane does ParamSmoother::step (IEEE single
// precision, lane by lane), so every value is bit for bit what the scalar step gives; the four
// steps just share one instruction each.
struct SmootherLanes {
    using Floats = float __attribute__((vector_size(16)));
    using Masks = std::int32_t __attribute__((vector_size(16)));

    // n steps of eight smoothers, as two sets of four lanes: the value of smoother k after
    // step i goes to rows[k][i], and the smoothers keep their last values. Four steps at a time
    // are turned from one vector per step into one vector per smoother, so that each row is
    // written four values at a time.
    static void run(ParamSmoother* const (&s)[8], float (&rows)[8][kChunk], std::uint32_t n) {
        SmootherLanes low(s, 0);
        SmootherLanes high(s, 4);
        std::uint32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            low.nextFour(rows, 0, i);
            high.nextFour(rows, 4, i);
        }
        for (; i < n; ++i) {
            const Floats l = low.next();
            const Floats h = high.next();
            for (std::uint32_t k = 0; k < 4; ++k) {
                rows[k][i] = l[k];
                rows[4 + k][i] = h[k];
            }
        }
        low.storeCurrent(s, 0);
        high.storeCurrent(s, 4);
    }

    Floats current;
    Floats target;
    Floats coefficient;

    // Smoothers first to first + 3 of s.
    SmootherLanes(ParamSmoother* const (&s)[8], int first)
        : current{s[first]->current, s[first + 1]->current, s[first + 2]->current,
                  s[first + 3]->current},
          target{s[first]->target, s[first + 1]->target, s[first + 2]->target,
                 s[first + 3]->target},
          coefficient{s[first]->coefficient, s[first + 1]->coefficient, s[first + 2]->coefficient,
                      s[first + 3]->coefficient} {}

    void storeCurrent(ParamSmoother* const (&s)[8], int first) const {
        for (int k = 0; k < 4; ++k) {
            s[first + k]->current = current[k];
        }
    }

    // Four steps, written to rows[first + k][i .. i + 3] for lane k.
    void nextFour(float (&rows)[8][kChunk], int first, std::uint32_t i) {
        const Floats v0 = next();
        const Floats v1 = next();
        const Floats v2 = next();
        const Floats v3 = next();
        const Floats t0 = shuffle<0, 4, 1, 5>(v0, v1); // v0[0] v1[0] v0[1] v1[1]
        const Floats t1 = shuffle<2, 6, 3, 7>(v0, v1); // v0[2] v1[2] v0[3] v1[3]
        const Floats t2 = shuffle<0, 4, 1, 5>(v2, v3);
        const Floats t3 = shuffle<2, 6, 3, 7>(v2, v3);
        store(rows[first] + i, shuffle<0, 1, 4, 5>(t0, t2));
        store(rows[first + 1] + i, shuffle<2, 3, 6, 7>(t0, t2));
        store(rows[first + 2] + i, shuffle<0, 1, 4, 5>(t1, t3));
        store(rows[first + 3] + i, shuffle<2, 3, 6, 7>(t1, t3));
    }

    // Elements a0..a3 b0..b3 numbered 0..7: the four named ones.
    template <int A, int B, int C, int D> static Floats shuffle(Floats a, Floats b) {
#if defined(__clang__)
        return __builtin_shufflevector(a, b, A, B, C, D);
#else
        return __builtin_shuffle(a, b, Masks{A, B, C, D});
#endif
    }

    static void store(float* to, Floats v) {
        std::memcpy(to, &v, sizeof v);
    }

    Floats next() {
        const Floats d = current - target;
        const Floats candidate = target + coefficient * d;
        const Floats distance = (Floats)((Masks)d & 0x7fffffff); // |d|
        const Floats tiny = {kSmootherLanding, kSmootherLanding, kSmootherLanding,
                             kSmootherLanding};
        const Masks land = (candidate == current) | (distance < tiny);
        current = land ? target : candidate;
        return current;
    }
};
#endif

// n steps of the gliding smoothers among eight (bit k of `gliding` set for s[k]): the value of
// smoother k after step i goes to rows[k][i], and the smoothers keep their last values. A
// settled smoother's step changes nothing, so its row may be left unwritten: the lanes write
// all eight rows, the steps one by one only the gliding smoothers' rows.
inline void stepSmoothers(ParamSmoother* const (&s)[8], float (&rows)[8][kChunk], std::uint32_t n,
                          std::uint32_t gliding) {
#if GRUNHALD_SMOOTHER_PATH == GRUNHALD_SMOOTHERS_IN_LANES
    static_cast<void>(gliding);
    SmootherLanes::run(s, rows, n);
    return;
#elif GRUNHALD_SMOOTHER_PATH == GRUNHALD_SMOOTHERS_NEON_AT_RUN_TIME
    if (smootherNeon && neonModeMatches()) {
        stepSmoothersNeon(s, rows, n);
        return;
    }
#endif
    // One by one, each smoother's state in registers: ParamSmoother::step, spelled so that each
    // landing test overrides the candidate on its own, which 32-bit ARM does with a conditional
    // move (16 instructions a step there, 20 with both tests combined into a flag and a branch).
    for (std::uint32_t k = 0; k < 8; ++k) {
        if ((gliding >> k & 1u) == 0) {
            continue;
        }
        const float target = s[k]->target;
        const float coefficient = s[k]->coefficient;
        float current = s[k]->current;
        float* row = rows[k];
        for (std::uint32_t i = 0; i < n; ++i) {
            const float d = current - target;
            float v = target + coefficient * d;
            if (v == current) {
                v = target;
            }
            if (std::fabs(d) < kSmootherLanding) {
                v = target;
            }
            row[i] = v;
            current = v;
        }
        s[k]->current = current;
    }
}

} // namespace grunhald
