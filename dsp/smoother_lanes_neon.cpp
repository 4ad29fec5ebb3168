// Built with NEON enabled for this file alone wherever the compiler targets 32-bit ARM, and
// empty unless dsp/smoother_path.h sends that processor's smoothers through NEON at run time:
// nothing here runs unless the processor has NEON (stepSmoothers checks). Nothing else may be
// defined here, no inline function of a header either: whatever this file compiles may use
// NEON, and an inline function emitted here could be the copy the linker keeps for every
// other caller. stepSmoothersNeon is its one global symbol (tests/cross/pi_os_build.sh checks).
#include "dsp/smoother_path.h"

#if GRUNHALD_SMOOTHER_PATH == GRUNHALD_SMOOTHERS_NEON_AT_RUN_TIME
#include "dsp/smoother_neon.h"

#include <arm_neon.h>

namespace grunhald {

namespace {

// Four smoothers side by side. Each lane does ParamSmoother::step: a separate multiply and add
// (no fused step), the same comparisons, the target taken whole; in the mode stepSmoothers
// calls it in, the same bits (tests/dsp/smoother_lanes_test.cpp).
struct Four {
    float32x4_t current;
    float32x4_t target;
    float32x4_t coefficient;

    Four(ParamSmoother* const (&s)[8], int first) {
        float c[4];
        float t[4];
        float k[4];
        for (int j = 0; j < 4; ++j) {
            c[j] = s[first + j]->current;
            t[j] = s[first + j]->target;
            k[j] = s[first + j]->coefficient;
        }
        current = vld1q_f32(c);
        target = vld1q_f32(t);
        coefficient = vld1q_f32(k);
    }

    void store(ParamSmoother* const (&s)[8], int first) const {
        s[first]->current = vgetq_lane_f32(current, 0);
        s[first + 1]->current = vgetq_lane_f32(current, 1);
        s[first + 2]->current = vgetq_lane_f32(current, 2);
        s[first + 3]->current = vgetq_lane_f32(current, 3);
    }

    float32x4_t next() {
        const float32x4_t d = vsubq_f32(current, target);
        const float32x4_t candidate = vaddq_f32(target, vmulq_f32(coefficient, d));
        // |d| < 1e-7 as VACGT: GCC spells vcltq_f32 out lane by lane through VFP.
        const uint32x4_t land =
            vorrq_u32(vceqq_f32(candidate, current), vcaltq_f32(d, vdupq_n_f32(kSmootherLanding)));
        current = vbslq_f32(land, target, candidate);
        return current;
    }

    // Four steps, written to rows[first + k][i .. i + 3] for lane k.
    void nextFour(float (&rows)[8][kChunk], int first, std::uint32_t i) {
        const float32x4_t v0 = next();
        const float32x4_t v1 = next();
        const float32x4_t v2 = next();
        const float32x4_t v3 = next();
        const float32x4x2_t a = vtrnq_f32(v0, v1); // v0[0] v1[0] v0[2] v1[2] | v0[1] v1[1] ...
        const float32x4x2_t b = vtrnq_f32(v2, v3);
        vst1q_f32(rows[first] + i, vcombine_f32(vget_low_f32(a.val[0]), vget_low_f32(b.val[0])));
        vst1q_f32(rows[first + 1] + i,
                  vcombine_f32(vget_low_f32(a.val[1]), vget_low_f32(b.val[1])));
        vst1q_f32(rows[first + 2] + i,
                  vcombine_f32(vget_high_f32(a.val[0]), vget_high_f32(b.val[0])));
        vst1q_f32(rows[first + 3] + i,
                  vcombine_f32(vget_high_f32(a.val[1]), vget_high_f32(b.val[1])));
    }
};

} // namespace

void stepSmoothersNeon(ParamSmoother* const (&s)[8], float (&rows)[8][kChunk], std::uint32_t n) {
    Four low(s, 0);
    Four high(s, 4);
    std::uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        low.nextFour(rows, 0, i);
        high.nextFour(rows, 4, i);
    }
    for (; i < n; ++i) {
        const float32x4_t l = low.next();
        const float32x4_t h = high.next();
        vst1q_lane_f32(rows[0] + i, l, 0);
        vst1q_lane_f32(rows[1] + i, l, 1);
        vst1q_lane_f32(rows[2] + i, l, 2);
        vst1q_lane_f32(rows[3] + i, l, 3);
        vst1q_lane_f32(rows[4] + i, h, 0);
        vst1q_lane_f32(rows[5] + i, h, 1);
        vst1q_lane_f32(rows[6] + i, h, 2);
        vst1q_lane_f32(rows[7] + i, h, 3);
    }
    low.store(s, 0);
    high.store(s, 4);
}

} // namespace grunhald
#endif
