// The floating-point control register around the LV2 calls: run flushes denormals to zero
// while it processes and hands the caller's register back bit for bit; activate leaves it
// alone; ScopedFlushToZero on its own.

#include "instance_view.h"
#include "plugin/fp_mode.h"
#include "support/plugin_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace grunhald::test {
namespace {

// Register fields used below, and the unusual settings run must hand back untouched. Trap
// enables are left alone except one that nothing in the plugin can trigger.
#if defined(__x86_64__)
// MXCSR: sticky exception flags 0-5, DAZ 6, exception masks 7-12, rounding 13-14, FTZ 15.
constexpr FpControl kStatusBits = 0x3fu;
constexpr FpControl kRoundDown = 1u << 13;
constexpr FpControl kRoundUp = 2u << 13;
constexpr FpControl kRoundTowardZero = 3u << 13;
constexpr FpControl kDenormalsAreZero = 1u << 6;
constexpr FpControl kFlushToZero = 1u << 15;
constexpr FpControl kDivideByZeroMask = 1u << 9;

struct ModeCase {
    const char* what;
    FpControl set;
    FpControl clear;
};
const ModeCase kModes[] = {
    {"as the thread has it", 0, 0},
    {"round toward zero", kRoundTowardZero, 0},
    {"round up", kRoundUp, 0},
    {"round down with every sticky flag set", kRoundDown | kStatusBits, 0},
    {"every sticky flag set", kStatusBits, 0},
    {"denormals-are-zero alone", kDenormalsAreZero, 0},
    {"flush-to-zero alone", kFlushToZero, 0},
    {"both flush bits already on", kDenormalsAreZero | kFlushToZero, 0},
    {"divide-by-zero trap enabled", 0, kDivideByZeroMask},
};
#elif defined(__aarch64__) || defined(__arm__)
// The mode bits sit alike in aarch64's FPCR and 32-bit ARM's FPSCR: rounding mode 22-23, FZ 24,
// default NaN 25, alternative half precision 26. aarch64 keeps its exception flags in FPSR;
// FPSCR holds the cumulative exception flags 0-4 and 7 and the comparison flags NZCV 28-31, and
// since every floating-point compare writes NZCV, registers are compared on their control bits
// only there (see sameRegister).
#if defined(__aarch64__)
constexpr FpControl kStatusBits = 0;
#else
constexpr FpControl kStatusBits = 0x9fu | (0xfu << 28);
#endif
constexpr FpControl kRoundUp = FpControl{1} << 22;
constexpr FpControl kRoundDown = FpControl{2} << 22;
constexpr FpControl kRoundTowardZero = FpControl{3} << 22;
constexpr FpControl kFlushToZero = FpControl{1} << 24;
constexpr FpControl kDefaultNan = FpControl{1} << 25;
constexpr FpControl kAlternativeHalf = FpControl{1} << 26;

struct ModeCase {
    const char* what;
    FpControl set;
    FpControl clear;
};
const ModeCase kModes[] = {
    {"as the thread has it", 0, 0},
    {"round toward zero", kRoundTowardZero, 0},
    {"round up", kRoundUp, 0},
    {"round down, default NaN, alternative half precision",
     kRoundDown | kDefaultNan | kAlternativeHalf, 0},
    {"default NaN", kDefaultNan, 0},
#if defined(__arm__)
    {"every cumulative flag set", kStatusBits & 0x9fu, 0},
#endif
    {"flush-to-zero already on", kFlushToZero, 0},
};
#else
#error "no floating-point register cases for this processor"
#endif

// The bits sameRegister compares: all of them where the register holds only the mode or where
// flags change only under arithmetic the test controls; the control bits on 32-bit ARM.
#if defined(__arm__)
constexpr FpControl kComparedBits = ~kStatusBits;
#else
constexpr FpControl kComparedBits = ~FpControl{0};
#endif

// Puts the thread's register back when a test ends, whatever the test set.
class RegisterRestorer {
  public:
    RegisterRestorer() : saved_(readFpControl()) {}
    ~RegisterRestorer() { writeFpControl(saved_); }
    RegisterRestorer(const RegisterRestorer&) = delete;
    RegisterRestorer& operator=(const RegisterRestorer&) = delete;

  private:
    FpControl saved_;
};

::testing::AssertionResult sameRegister(FpControl got, FpControl want) {
    if ((got & kComparedBits) == (want & kComparedBits)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << std::hex << "register 0x" << got << ", expected 0x" << want;
}

// Out of line and through volatiles, so the products are formed at run time under whatever
// mode is in force at the call.
__attribute__((noinline)) float subnormalProduct() {
    volatile float a = 1e-30f;
    volatile float b = 1e-10f;
    return a * b; // 1e-40: subnormal result of normal operands
}
__attribute__((noinline)) float subnormalOperandScaled() {
    volatile float s = 1e-40f;
    volatile float big = 1e30f;
    return s * big; // subnormal operand, normal result 1e-10
}

bool isSubnormal(float v) {
    return std::fpclassify(v) == FP_SUBNORMAL;
}

TEST(PluginFpMode, RunAndActivateHandBackTheCallersRegister) {
    RegisterRestorer restorer;
    const FpControl base = readFpControl();
    ASSERT_EQ(base & kFlushToZeroBits, FpControl{0});
    const std::vector<float> in = plucks(512);

    for (const ModeCase& c : kModes) {
        SCOPED_TRACE(c.what);
        PluginHost host;
        std::vector<float> out(512);
        host.connectAll(in.data(), out.data());

        const FpControl mode = (base | c.set) & ~c.clear;
        writeFpControl(mode);
        const FpControl set = readFpControl();
        host.activate();
        const FpControl afterActivate = readFpControl();
        const FpControl beforeRun = readFpControl();
        host.controls[kGain] = 7.0f;
        host.run(256);
        const FpControl afterRun = readFpControl();
        host.connect(kPortOutput, nullptr);
        host.run(256);
        const FpControl afterUnboundRun = readFpControl();
        writeFpControl(base);

        ASSERT_TRUE(sameRegister(set, mode)) << "the processor refused the test's setting";
        // activate does not touch the mode; its arithmetic may raise sticky flags (x86_64).
        EXPECT_TRUE(sameRegister(afterActivate & ~kStatusBits, set & ~kStatusBits));
        // run restores what it saved, sticky flags included.
        EXPECT_TRUE(sameRegister(afterRun, beforeRun));
        EXPECT_TRUE(sameRegister(afterUnboundRun, afterRun));
    }
}

TEST(PluginFpMode, RunKeepsTheCallersRoundingModeWhileFlushing) {
    RegisterRestorer restorer;
    const FpControl base = readFpControl();
    ASSERT_EQ(base & kFlushToZeroBits, FpControl{0});
    constexpr std::size_t n = 2048;
    const std::vector<float> in = plucks(n, 3);

    // One block through the LV2 run, or straight through the processor, under `mode`.
    auto render = [&](FpControl mode, bool throughRun) {
        PluginHost host;
        std::vector<float> out(n);
        host.controls[kGain] = 8.0f;
        host.controls[kThreshold] = -20.0f;
        host.controls[kRatio] = 4.0f;
        host.controls[kBass] = 3.0f;
        host.connectAll(in.data(), out.data());
        host.activate();
        writeFpControl(mode);
        if (throughRun) {
            host.run(n);
        } else {
            host.processor().process(in.data(), out.data(), n);
        }
        writeFpControl(base);
        return bitsOf(out);
    };

    const std::vector<std::uint32_t> nearest = render(base, true);
    for (FpControl rounding : {kRoundTowardZero, kRoundUp, kRoundDown}) {
        SCOPED_TRACE(::testing::Message() << std::hex << "rounding bits 0x" << rounding);
        const std::vector<std::uint32_t> viaRun = render(base | rounding, true);
        const std::vector<std::uint32_t> direct = render(base | rounding | kFlushToZeroBits, false);
        EXPECT_EQ(viaRun, direct) << "run must add flush-to-zero and change nothing else";
        EXPECT_NE(viaRun, nearest) << "the rounding mode must reach the arithmetic";
    }
}

TEST(PluginFpMode, DecayInsideRunNeverLeavesASubnormal) {
    ASSERT_EQ(readFpControl() & kFlushToZeroBits, FpControl{0})
        << "this test needs a thread without flush-to-zero";

    PluginHost host;
    host.controls[kRelease] = 50.0f; // shortest release: the envelope empties soonest
    float silence[1] = {0.0f};
    float out[1] = {0.0f};
    host.connectAll(silence, out);
    host.activate();
    host.process(plucks(4800)); // 100 ms of loud signal fills every state word

    const AmpProcessor& p = host.processor();
    AmpProcessor unguarded = p; // the same state, for the decay without flush-to-zero below
    host.connect(kPortInput, silence);
    host.connect(kPortOutput, out);

    // Within 5 s of silence: from full scale the 20 ms mean square needs about 1.8 s to fall
    // below the smallest normal number, and the 50 ms release follows the square root of it.
    const std::size_t limit = 5 * 48000;
    std::size_t samples = 0;
    bool detectorAndFirstOrderAtZero = false;
    while (samples < limit && !detectorAndFirstOrderAtZero) {
        host.run(1);
        ++samples;
        const std::vector<float> state = runningState(p);
        for (std::size_t w = 0; w < state.size(); ++w) {
            ASSERT_FALSE(isSubnormal(state[w]))
                << "state word " << w << " = " << state[w] << " after " << samples << " samples";
        }
        ASSERT_FALSE(isSubnormal(out[0])) << "output after " << samples << " samples";
        // The decays that are plain scalings must fall from the smallest normal to zero.
        detectorAndFirstOrderAtZero =
            p.compressor.meanSquare == 0.0f && p.compressor.follower.envelope == 0.0f &&
            p.toneStack.firstOrder.filter.s1 == 0.0f && p.toneStack.firstOrder.filter.s2 == 0.0f;
    }
    EXPECT_TRUE(detectorAndFirstOrderAtZero)
        << "mean square " << p.compressor.meanSquare << ", envelope "
        << p.compressor.follower.envelope << ", first-order state "
        << p.toneStack.firstOrder.filter.s1 << " after " << samples << " samples";

    // The same decay without the guard passes through subnormal numbers.
    bool sawSubnormal = false;
    for (std::size_t i = 0; i < samples && !sawSubnormal; ++i) {
        float y;
        unguarded.process(silence, &y, 1);
        sawSubnormal = isSubnormal(y);
        for (float v : runningState(unguarded)) {
            sawSubnormal = sawSubnormal || isSubnormal(v);
        }
    }
    EXPECT_TRUE(sawSubnormal) << "without flush-to-zero the decay should go subnormal";
}

TEST(ScopedFlushToZero, FlushesInsideAndRestoresTheRegisterAfter) {
    RegisterRestorer restorer;
    const FpControl base = readFpControl();
    ASSERT_EQ(base & kFlushToZeroBits, FpControl{0});

    for (FpControl start : {base, base | kRoundTowardZero}) {
        SCOPED_TRACE(::testing::Message() << std::hex << "register 0x" << start);
        writeFpControl(start);
        const bool subnormalBefore = isSubnormal(subnormalProduct());
        const float operandBefore = subnormalOperandScaled();

        const FpControl atScopeStart = readFpControl();
        FpControl inside;
        float productInside;
        float operandInside;
        float productAfterNested;
        {
            const ScopedFlushToZero ftz;
            inside = readFpControl();
            productInside = subnormalProduct();
            operandInside = subnormalOperandScaled();
            { const ScopedFlushToZero nested; }
            productAfterNested = subnormalProduct();
        }
        const FpControl after = readFpControl();
        const float productAfter = subnormalProduct();
        const float operandAfter = subnormalOperandScaled();
        writeFpControl(base);

        ASSERT_TRUE(subnormalBefore);
        // 1e-40 is held as a multiple of 2^-149, within 1e-5 relative of 1e-40.
        ASSERT_NEAR(operandBefore, 1e-10f, 1e-15f);
        EXPECT_TRUE(sameRegister(inside, atScopeStart | kFlushToZeroBits))
            << "only the flush bits may change";
        EXPECT_EQ(productInside, 0.0f);
        EXPECT_EQ(operandInside, 0.0f) << "a subnormal operand must count as zero";
        EXPECT_EQ(productAfterNested, 0.0f) << "a nested scope hands back the outer's setting";
        EXPECT_TRUE(sameRegister(after, atScopeStart));
        EXPECT_TRUE(isSubnormal(productAfter)) << productAfter;
        EXPECT_NEAR(operandAfter, 1e-10f, 1e-15f);
    }
}

} // namespace
} // namespace grunhald::test
