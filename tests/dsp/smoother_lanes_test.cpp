// stepSmoothers, which steps the eight smoothers of a chunk side by side (SSE2 or NEON lanes, or
// on 32-bit ARM NEON chosen at run time, else one by one), against ParamSmoother::next step by
// step: the same values bit for bit, in every floating-point mode a host may run it in; and
// which of its paths it takes on the processor it runs on.

#include "dsp/smoother_lanes.h"
#include "plugin/fp_mode.h"
#include "support/bits.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace grunhald {
namespace {

using test::floatBits;

struct Start {
    float current;
    float target;
    float coefficient;
};

// Eight smoothers each: glides of every size and direction, landings on the distance test and
// on a step that no longer moves, signed zeros, subnormal targets and values, settled ones.
constexpr float kGlide = 0.998958886f; // 20 ms at 48 kHz
const std::vector<std::vector<Start>> kScenarios = {
    {{0.0f, 1.0f, kGlide},
     {1.0f, 0.0f, kGlide},
     {0.5f, 0.3f, kGlide},
     {-60.0f, 0.0f, kGlide},
     {0.0f, -30.0f, kGlide},
     {1.0f, 0.05f, kGlide},
     {15.848932f, 1.0f, kGlide},
     {0.25f, 0.25f, kGlide}},
    {{0.5f, 0.5000004f, kGlide},
     {1.0f, 1.0f - 3e-7f, 0.5f},
     {0.0f, 1.0f, 0.5f},
     {1.0f, 0.0f, 0.0f},
     {0.3f, 0.7f, 1.0f},
     {0.3f, 0.7f, 0.99999994f},
     {2.0f, -2.0f, 0.9f},
     {-0.5f, -0.5f, 0.5f}},
    {{-0.0f, 0.0f, kGlide},
     {0.0f, -0.0f, kGlide},
     {0.5f, -0.0f, kGlide},
     {-0.0f, 0.5f, 1.0f},
     {0.5f, 1e-40f, kGlide},
     {1e-39f, 0.3f, kGlide},
     {2e-39f, -1e-39f, 0.5f},
     {1e-40f, 1e-40f, kGlide}},
    {{1e-38f, 0.0f, 0.5f},
     {0.0f, 2e-38f, 0.5f},
     {3e-7f, 0.0f, 0.999f},
     {-60.0f, -59.99999f, kGlide},
     {5.0f, 5.0f, kGlide},
     {0.75f, 0.7500001f, 0.25f},
     {-1.0f, 1.0f, 0.999999f},
     {1e-30f, -1e-30f, 0.9f}},
    {{1e-7f, 0.0f, 0.5f},
     {-1e-7f, 0.0f, kGlide},
     {0.0f, 1e-7f, 0.0f},
     {1.0f, 1.0f + 0x1p-23f, kGlide},
     {1.0f, 1.0f - 0x1p-24f, 1.0f},
     {-0.0f, -0.0f, 0.5f},
     {0.25f, 0.0f, 0.999999f},
     {1e-37f, 1e-38f, 0.5f}},
};

enum class Mode { Plain, FlushToZero, FlushToZeroTowardZero };

// The scenario's smoothers after n steps of stepSmoothers, set against each one's next().
void check(const std::vector<Start>& scenario, std::uint32_t n, const std::string& label) {
    ParamSmoother smoothers[8];
    ParamSmoother expected[8];
    std::uint32_t gliding = 0;
    for (std::uint32_t k = 0; k < 8; ++k) {
        smoothers[k].current = scenario[k].current;
        smoothers[k].target = scenario[k].target;
        smoothers[k].coefficient = scenario[k].coefficient;
        expected[k] = smoothers[k];
        gliding |= (smoothers[k].settled() ? 0u : 1u) << k;
    }
    ParamSmoother* const s[8] = {&smoothers[0], &smoothers[1], &smoothers[2], &smoothers[3],
                                 &smoothers[4], &smoothers[5], &smoothers[6], &smoothers[7]};
    float rows[8][kChunk];
    stepSmoothers(s, rows, n, gliding);
    for (std::uint32_t k = 0; k < 8; ++k) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const float want = expected[k].next();
            if ((gliding >> k & 1u) != 0) {
                ASSERT_EQ(floatBits(rows[k][i]), floatBits(want))
                    << label << ", smoother " << k << ", step " << i << " of " << n;
            }
        }
        ASSERT_EQ(floatBits(smoothers[k].current), floatBits(expected[k].current))
            << label << ", smoother " << k << " after " << n << " steps";
    }
}

void checkAll(Mode mode, const std::string& path) {
    std::optional<ScopedFlushToZero> ftz;
    if (mode != Mode::Plain) {
        ftz.emplace();
    }
    const int rounding = std::fegetround();
    if (mode == Mode::FlushToZeroTowardZero) {
        ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
    }
    const char* names[] = {"plain", "flush-to-zero", "flush-to-zero, toward zero"};
    for (std::size_t c = 0; c < kScenarios.size(); ++c) {
        for (const std::uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 29u, 64u, 127u, kChunk}) {
            check(kScenarios[c], n,
                  path + ", " + names[static_cast<int>(mode)] + ", scenario " + std::to_string(c));
        }
    }
    std::fesetround(rounding);
}

TEST(StepSmoothers, SameBitsAsNextStepByStepInEveryMode) {
    for (const Mode mode : {Mode::Plain, Mode::FlushToZero, Mode::FlushToZeroTowardZero}) {
        checkAll(mode, "the processor's path");
#if GRUNHALD_SMOOTHER_PATH == GRUNHALD_SMOOTHERS_NEON_AT_RUN_TIME
        // 32-bit ARM: the scalar steps too, whatever the processor has.
        const bool neon = smootherNeon;
        smootherNeon = false;
        checkAll(mode, "scalar");
        smootherNeon = neon;
#endif
    }
}

// In the mode run() sets (flush-to-zero, round to nearest), which path stepped the smoothers:
// the lanes write every row, a settled smoother's too, the steps one by one only the gliding
// smoothers' rows. On 32-bit ARM GRUNHALD_EXPECT_NEON says whether the processor has NEON (the
// suite runs under qemu-arm on processors with it and without); there the NEON lanes must run
// where it has, and the VFP steps everywhere else and in every other mode.
bool lanesRan(Mode mode) {
    std::optional<ScopedFlushToZero> ftz;
    if (mode != Mode::Plain) {
        ftz.emplace();
    }
    const int rounding = std::fegetround();
    if (mode == Mode::FlushToZeroTowardZero) {
        std::fesetround(FE_TOWARDZERO);
    }
    ParamSmoother smoothers[8];
    for (ParamSmoother& p : smoothers) {
        p.current = p.target = 0.5f;
    }
    smoothers[0].target = 1.0f;
    ParamSmoother* const s[8] = {&smoothers[0], &smoothers[1], &smoothers[2], &smoothers[3],
                                 &smoothers[4], &smoothers[5], &smoothers[6], &smoothers[7]};
    float rows[8][kChunk];
    for (auto& row : rows) {
        for (float& v : row) {
            v = -1.0f;
        }
    }
    stepSmoothers(s, rows, 8, 1u);
    std::fesetround(rounding);
    EXPECT_GT(rows[0][7], 0.5f) << "the gliding smoother moved";
    return rows[1][0] == 0.5f;
}

TEST(StepSmoothers, TakesThePathOfItsProcessor) {
#if GRUNHALD_SMOOTHER_PATH == GRUNHALD_SMOOTHERS_NEON_AT_RUN_TIME
    const char* expect = std::getenv("GRUNHALD_EXPECT_NEON");
    if (expect == nullptr) {
        GTEST_SKIP() << "GRUNHALD_EXPECT_NEON not set: which processor is this?";
    }
    const bool neon = std::string(expect) == "1";
    EXPECT_EQ(smootherNeon, neon) << "NEON found where there is none, or missed";
    EXPECT_EQ(lanesRan(Mode::FlushToZero), neon) << "flush-to-zero, round to nearest";
    EXPECT_FALSE(lanesRan(Mode::Plain)) << "NEON would flush what VFP keeps";
    EXPECT_FALSE(lanesRan(Mode::FlushToZeroTowardZero)) << "NEON would round to nearest";
#elif GRUNHALD_SMOOTHER_PATH == GRUNHALD_SMOOTHERS_IN_LANES
    for (const Mode mode : {Mode::Plain, Mode::FlushToZero, Mode::FlushToZeroTowardZero}) {
        EXPECT_TRUE(lanesRan(mode)) << static_cast<int>(mode);
    }
#else
    EXPECT_FALSE(lanesRan(Mode::FlushToZero));
#endif
}

} // namespace
} // namespace grunhald
