// When the processor redesigns the tone stack, seen through the plugin's entry points.

#include "support/probe_counters.h"
#include "support/plugin_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace grunhald {
namespace {

std::uint64_t& designs() {
    return probe::counters.toneStackDesigns;
}

struct Buffers {
    std::vector<float> in = std::vector<float>(4096);
    std::vector<float> out = std::vector<float>(4096);
    Buffers() {
        for (std::size_t i = 0; i < in.size(); ++i) {
            in[i] = (i % 7 == 0) ? 0.5f : -0.05f;
        }
    }
};

TEST(ToneStackProcessor, ActivateRedesignsOnceAndRunNeverWithUnchangedControls) {
    for (double rate : {44100.0, 48000.0}) {
        Buffers buf;
        test::PluginHost host(rate);
        host.connectAll(buf.in.data(), buf.out.data());
        designs() = 0;
        host.activate();
        EXPECT_EQ(designs(), 1u) << "rate " << rate;
        EXPECT_EQ(host.processor().toneStack.sampleRate, rate);
        for (std::uint32_t block : {1u, 7u, 15u, 16u, 17u, 64u, 256u, 1000u, 2048u}) {
            host.run(block);
        }
        EXPECT_EQ(designs(), 1u) << "rate " << rate;
    }
}

TEST(ToneStackProcessor, RunWithoutActivateRedesignsOnceOnSixteenthSample) {
    Buffers buf;
    test::PluginHost host;
    host.connectAll(buf.in.data(), buf.out.data());
    const ToneStack& ts = host.processor().toneStack;
    const BiquadCoeffs first = ts.firstOrder.filter.coeffs;
    const BiquadCoeffs second = ts.secondOrder.filter.coeffs;
    designs() = 0;
    for (int i = 0; i < 15; ++i) {
        host.run(1);
    }
    EXPECT_EQ(designs(), 0u);
    host.run(1);
    EXPECT_EQ(designs(), 1u);
    // A glide has started, towards the coefficients already in place.
    EXPECT_EQ(ts.secondOrder.remaining, 15u);
    EXPECT_TRUE(ts.firstOrder.target == first);
    EXPECT_TRUE(ts.secondOrder.target == second);
    for (std::uint32_t block : {1u, 15u, 16u, 100u, 1000u, 2048u}) {
        host.run(block);
        EXPECT_TRUE(ts.secondOrder.filter.coeffs == second);
    }
    EXPECT_EQ(designs(), 1u);
}

TEST(ToneStackProcessor, ChecksFallEverySixteenSamplesAcrossBlocks) {
    // Checks are counted from the last reset. With the bass knob turning, every check redesigns
    // and restarts the 16-sample glide, so the glide samples left after a block tell how far
    // into the block the check fell.
    Buffers buf;
    test::PluginHost host;
    host.connectAll(buf.in.data(), buf.out.data());
    host.activate();
    host.run(5);
    host.activate(); // counting starts again from here
    host.controls[kPortBass - kFirstControlPort] = 9.0f;
    designs() = 0;
    const ToneStack& ts = host.processor().toneStack;

    host.run(15); // samples 1..15: no check
    EXPECT_EQ(designs(), 0u);
    EXPECT_EQ(ts.secondOrder.remaining, 0u);

    host.run(15); // check on sample 16, the block's first: 15 glide steps taken in the block
    EXPECT_EQ(designs(), 1u);
    EXPECT_EQ(ts.secondOrder.remaining, 1u);
    EXPECT_EQ(ts.firstOrder.remaining, 1u);

    host.run(15); // check on sample 32, the block's second: 14 steps taken
    EXPECT_EQ(designs(), 2u);
    EXPECT_EQ(ts.secondOrder.remaining, 2u);

    host.run(15); // check on sample 48, the block's third
    EXPECT_EQ(designs(), 3u);
    EXPECT_EQ(ts.secondOrder.remaining, 3u);
}

} // namespace
} // namespace grunhald
