// The scan of the control ports in run(), as hosts drive it: a control moved on its own, a port
// connected or reconnected while the instance runs, a value the host leaves where the plugin
// cannot take it as it is, and the flush-to-zero mode of a period in which a control moved.

#include "instance_view.h"
#include "support/bits.h"
#include "support/plugin_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace grunhald::test {
namespace {

constexpr std::uint32_t kPeriod = 16;

std::uint64_t totalDispatches() {
    std::uint64_t n = 0;
    for (std::uint64_t d : probe::counters.dispatches) {
        n += d;
    }
    return n;
}

// Binds every port, activates at the defaults, runs one period and clears the counts.
void start(PluginHost& h, const float* in, float* out) {
    h.connectAll(in, out);
    h.activate();
    h.run(kPeriod);
    resetProbeCounters();
}

// What a fresh instance activated with `value` on row r stores: the value every path must hand
// the processor for that host value.
float storedAfterActivate(Row r, float value) {
    PluginHost fresh;
    float in[1] = {};
    float out[1] = {};
    fresh.connectAll(in, out);
    fresh.controls[r] = value;
    fresh.activate();
    return storedValue(fresh.processor(), r);
}

// Each control moved on its own, some beyond their range: one dispatch, of the clamped value,
// and the processor holds what activate would have given it; nothing else is dispatched.
TEST(ControlScan, EachControlMovedAloneIsDispatchedOnceAsItsClampedTarget) {
    const struct {
        Row row;
        float hostValue;
        float clamped;
    } moves[] = {
        {kBass, 8.0f, 8.0f},   {kMid, -3.0f, 0.0f},      {kTreble, 2.5f, 2.5f},
        {kGain, 15.0f, 10.0f}, {kLevel, -12.0f, -12.0f}, {kThreshold, -80.0f, -60.0f},
        {kRatio, 4.0f, 4.0f},  {kAttack, 50.0f, 50.0f},  {kRelease, 2000.0f, 1000.0f},
        {kMakeup, 6.0f, 6.0f},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(kParamTable[m.row].symbol);
        PluginHost h;
        const std::vector<float> in = plucks(kPeriod);
        float out[kPeriod] = {};
        start(h, in.data(), out);
        h.controls[m.row] = m.hostValue;
        for (int i = 0; i < 3; ++i) {
            h.run(kPeriod);
        }
        EXPECT_EQ(probe::counters.dispatches[m.row], 1u);
        EXPECT_EQ(totalDispatches(), 1u);
        EXPECT_EQ(probe::counters.movedPeriods, 1u);
        EXPECT_EQ(floatBits(h.instance().lastValue[m.row]), floatBits(m.clamped));
        EXPECT_EQ(floatBits(storedValue(h.processor(), m.row)),
                  floatBits(storedAfterActivate(m.row, m.hostValue)));
    }
}

// A port bound only after activate, and one moved to another buffer: what the new buffer holds
// is read, also when it is 0, the value of every control's record before it is first read.
TEST(ControlScan, PortBoundAfterActivateOrToAnotherBufferIsRead) {
    for (const float value : {8.0f, 0.0f}) {
        SCOPED_TRACE(::testing::Message() << "gain " << value);
        for (const bool boundBefore : {false, true}) {
            SCOPED_TRACE(boundBefore ? "reconnected" : "connected after activate");
            PluginHost h;
            float in[kPeriod] = {};
            float out[kPeriod] = {};
            h.connectAll(in, out);
            if (!boundBefore) {
                h.connect(kPortGain, nullptr);
            }
            h.activate();
            h.run(kPeriod);
            resetProbeCounters();
            float other = value;
            h.connect(kPortGain, &other);
            h.run(kPeriod);
            h.run(kPeriod);
            EXPECT_EQ(probe::counters.dispatches[kGain], 1u);
            EXPECT_EQ(h.processor().gainSmoother.target, storedAfterActivate(kGain, value));
        }
    }
}

// A value left where the plugin cannot take it as it is goes through the moved path once, or
// never, not in every period; what is dispatched is what it always was.
TEST(ControlScan, ValueLeftOutOfRangeIsReadOnce) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        Row row;
        float atActivate;
        float then;
        std::uint64_t movedPeriods;
        std::uint64_t dispatches;
        float target; // the row's smoother target in the end
    } cases[] = {
        {"gain held at 15 (top 10)", kGain, 3.0f, 15.0f, 1, 1, 1.0f},
        {"makeup -0.0 after +0.0 (bottom 0)", kMakeup, 0.0f, -0.0f, 1, 0, 1.0f},
        {"level NaN since activate", kLevel, nan, nan, 0, 0, 1.0f},
        {"level NaN after a value", kLevel, -6.0f, nan, 1, 0, storedAfterActivate(kLevel, -6.0f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PluginHost h;
        float in[kPeriod] = {};
        float out[kPeriod] = {};
        h.connectAll(in, out);
        h.controls[c.row] = c.atActivate;
        h.activate();
        resetProbeCounters();
        h.controls[c.row] = c.then;
        for (int i = 0; i < 10; ++i) {
            h.run(kPeriod);
        }
        EXPECT_EQ(probe::counters.movedPeriods, c.movedPeriods);
        EXPECT_EQ(probe::counters.dispatches[c.row], c.dispatches);
        EXPECT_EQ(totalDispatches(), c.dispatches);
        EXPECT_EQ(floatBits((h.processor().*kRowSmoother[c.row]).target), floatBits(c.target));
    }
}

// A NaN since activate, then a number equal to the record's 0: still dispatched, once.
TEST(ControlScan, FirstNumberAfterNotANumberSinceActivateIsDispatched) {
    PluginHost h;
    float in[kPeriod] = {};
    float out[kPeriod] = {};
    h.connectAll(in, out);
    h.controls[kThreshold] = std::numeric_limits<float>::quiet_NaN();
    h.activate();
    h.run(kPeriod);
    h.processor().thresholdSmoother.target = 99.0f; // so that a dispatch shows
    resetProbeCounters();
    h.controls[kThreshold] = 0.0f;
    h.run(kPeriod);
    h.run(kPeriod);
    EXPECT_EQ(probe::counters.dispatches[kThreshold], 1u);
    EXPECT_EQ(probe::counters.movedPeriods, 1u);
    EXPECT_EQ(h.processor().thresholdSmoother.target, 0.0f);
}

bool isSubnormal(float v) {
    return std::fpclassify(v) == FP_SUBNORMAL;
}

// A decay to silence while a knob moves in every period, so that every period takes the moved
// path: nothing subnormal in the output or the state, until the plain decays reach zero.
TEST(ControlScan, DecayWhileAKnobMovesEveryPeriodLeavesNoSubnormal) {
    PluginHost h;
    h.controls[kRelease] = 50.0f; // shortest release: the envelope empties soonest
    float silence[kPeriod] = {};
    float out[kPeriod] = {};
    h.connectAll(silence, out);
    h.activate();
    h.process(plucks(4800), kPeriod); // 100 ms of loud signal fills every state word
    h.connect(kPortInput, silence);
    h.connect(kPortOutput, out);

    const AmpProcessor& p = h.processor();
    resetProbeCounters();
    const std::size_t limit = 5 * 48000 / kPeriod; // see DecayInsideRunNeverLeavesASubnormal
    std::size_t periods = 0;
    bool atZero = false;
    while (periods < limit && !atZero) {
        h.controls[kAttack] = periods % 2 == 0 ? 6.0f : 5.0f;
        h.run(kPeriod);
        ++periods;
        for (float y : out) {
            ASSERT_FALSE(isSubnormal(y)) << "output in period " << periods;
        }
        const std::vector<float> state = runningState(p);
        for (std::size_t w = 0; w < state.size(); ++w) {
            ASSERT_FALSE(isSubnormal(state[w]))
                << "state word " << w << " = " << state[w] << " after period " << periods;
        }
        atZero = p.compressor.meanSquare == 0.0f && p.compressor.follower.envelope == 0.0f &&
                 p.toneStack.firstOrder.filter.s1 == 0.0f &&
                 p.toneStack.firstOrder.filter.s2 == 0.0f;
    }
    EXPECT_TRUE(atZero) << "after " << periods << " periods";
    EXPECT_EQ(probe::counters.movedPeriods, periods);
}

} // namespace
} // namespace grunhald::test
