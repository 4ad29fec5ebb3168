// run: unbound audio ports, zero-length blocks, a first run without activate, the tone-stack
// check counted across blocks, and processing in place.

#include "instance_view.h"
#include "support/plugin_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

namespace grunhald::test {
namespace {

// Drives run with many block lengths and checks three things: the audio bit for bit, the
// instance's state, and the probe counters for dispatches and designs. A value written to
// host.controls waits until the next run or activate reads it and dispatches it to the processor;
// a tone knob then moves its smoother, and the tone stack follows at the next 16-sample check. The
// counters are shared by the whole program and keep adding up, so each test resets them just
// before the calls it wants to count.
std::uint64_t totalDispatches() {
    std::uint64_t n = 0;
    for (std::uint64_t d : probe::counters.dispatches) {
        n += d;
    }
    return n;
}

// Guards the bit-for-bit comparisons: two silent outputs would match without proving anything. An
// empty vector gives 0.
float peak(const std::vector<float>& x) {
    float m = 0.0f;
    for (float v : x) {
        m = std::max(m, std::fabs(v));
    }
    return m;
}

TEST(PluginRun, ZeroLengthRunDispatchesChangesButAdvancesNothing) {
    PluginHost host;
    std::vector<float> in = plucks(256);
    std::vector<float> out(256);
    host.connectAll(in.data(), out.data());
    host.activate();
    // 200 is 12 * 16 + 8, so the countdown stands at 8 and not at its full 16, where a restarted
    // count would go unnoticed.
    host.run(200); // state away from rest, countdown mid-way

    // Bass and level end in smoother targets, while attack goes straight to the follower, so both
    // kinds of dispatch are covered.
    host.controls[kBass] = 8.0f;
    host.controls[kLevel] = -6.0f;
    host.controls[kAttack] = 50.0f;
    // A marker value, so that any write to the output buffer can be seen.
    std::fill(out.begin(), out.end(), 42.0f);
    const AmpProcessor& p = host.processor();
    // Compared as bit patterns, so even a change from 0 to -0 counts as movement.
    const std::vector<std::uint32_t> stateBefore = bitsOf(runningState(p));
    const std::uint64_t countdownBefore = p.toneCountdown;

    resetProbeCounters();
    host.run(0);

    EXPECT_EQ(probe::counters.dispatches[kBass], 1u);
    EXPECT_EQ(probe::counters.dispatches[kLevel], 1u);
    EXPECT_EQ(probe::counters.dispatches[kAttack], 1u);
    // The three single dispatches above already add up to 3, so the total shows that no unchanged
    // control went out.
    EXPECT_EQ(totalDispatches(), 3u);
    EXPECT_EQ(p.bassSmoother.target, 0.8f);
    EXPECT_NEAR(p.levelSmoother.target, 0.50118723f, 6e-8f); // 10^(-6/20), 1 ulp
    EXPECT_EQ(p.compressor.follower.attackMs, 50.0f);

    EXPECT_EQ(bitsOf(runningState(p)), stateBefore) << "a smoother or a filter moved";
    EXPECT_EQ(p.toneCountdown, countdownBefore);
    // The new bass target alone must not cause a design: that waits for a check, and a check needs
    // samples to count down.
    EXPECT_EQ(probe::counters.toneStackDesigns, 0u);
    EXPECT_EQ(probe::counters.driveSetGain, 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 42.0f; }));
}

TEST(PluginRun, UnboundAudioPortMakesRunReturnUntouched) {
    struct Case {
        const char* what;
        bool inputBound;
        bool outputBound;
        bool thenActivate; // how the pending control change finally arrives
    };
    const Case cases[] = {
        {"input unbound, then a full run", false, true, false},
        {"output unbound, then a full run", true, false, false},
        {"both unbound, then a full run", false, false, false},
        {"input unbound, then activate", false, true, true},
        {"output unbound, then activate", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginHost host;
        std::vector<float> in = plucks(192);
        std::vector<float> out(192);
        host.connectAll(in.data(), out.data());
        host.activate();
        host.run(64);

        // Left pending on purpose; the run with an unbound port must not consume it.
        host.controls[kGain] = 8.0f;
        if (!c.inputBound) {
            host.connect(kPortInput, nullptr);
        }
        if (!c.outputBound) {
            host.connect(kPortOutput, nullptr);
        } else {
            // The output stays valid when only the input is missing, so a run that wrote silence
            // instead of returning would overwrite the marker values.
            host.connect(kPortOutput, out.data() + 64);
        }
        std::fill(out.begin(), out.end(), 42.0f);
        // Taken after the connect calls, because they change the port pointers held in the
        // instance.
        const std::vector<unsigned char> before = instanceBytes(host.instance());

        resetProbeCounters();
        host.run(64);
        // No dispatch may happen here: if the change were marked as seen now, the later call would
        // have nothing left to deliver.
        EXPECT_EQ(totalDispatches(), 0u);
        EXPECT_EQ(instanceBytes(host.instance()), before);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 42.0f; }));

        if (c.thenActivate) {
            // activate delivers pending controls too, even while an audio port is still unbound.
            host.activate();
        } else {
            host.connect(kPortInput, in.data() + 128);
            host.connect(kPortOutput, out.data() + 128);
            host.run(64);
        }
        // The counters were last reset before the refused run, so a count of 1 covers both calls:
        // nothing then, one dispatch now. Gain 8 of 10 gives the target 0.8.
        EXPECT_EQ(probe::counters.dispatches[kGain], 1u);
        EXPECT_EQ(host.processor().gainSmoother.target, 0.8f);
    }
}

// Runs `in` through the host from sample `from` on, in blocks of `block`, after each block
// calling then(samples done so far).
template <typename F>
void runBlocks(PluginHost& host, const std::vector<float>& in, std::vector<float>& out,
               std::size_t from, std::uint32_t block, F&& then) {
    for (std::size_t i = from; i < in.size(); i += block) {
        // The last block is cut to what is left. With 121 samples, from = 21 and blocks of 64, the
        // lengths are 64 and 36.
        const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(block, in.size() - i));
        // connect takes a non-const pointer for every port, so the const of the input has to be
        // cast away.
        host.connect(kPortInput, const_cast<float*>(in.data()) + i);
        host.connect(kPortOutput, out.data() + i);
        host.run(len);
        // Counts from `from`, not from the start of the buffer, so the caller can compare it with
        // the countdown directly.
        then(i + len - from);
    }
}

// With unchanged controls, activate designs the tone stack once and run never does. Without
// activate, every bound control goes out on the first call, and since the sample-rate set-up
// emptied the tone cache, the 16th sample redesigns once, toward the coefficients already in
// place. The audio is the same either way, at every block size.
TEST(PluginRun, FirstRunWithoutActivateDispatchesEverythingAndRedesignsOnceOnSixteenthSample) {
    constexpr std::size_t n = 4096;
    const std::vector<float> in = plucks(n);
    for (const double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(::testing::Message() << rate << " Hz");
        std::vector<float> expected(n);
        // 15, 16 and 17 lie around the check interval. Blocks of 1 must stay first, because that
        // pass fills in the reference the other sizes are compared with.
        for (const std::uint32_t block : {1u, 7u, 15u, 16u, 17u, 64u, 256u, 1000u}) {
            SCOPED_TRACE(::testing::Message() << "blocks of " << block);
            PluginHost activated(rate);
            std::vector<float> out(n);
            activated.connectAll(in.data(), out.data());
            resetProbeCounters();
            activated.activate();
            EXPECT_EQ(probe::counters.toneStackDesigns, 1u);
            EXPECT_EQ(activated.processor().toneStack.sampleRate, rate);
            resetProbeCounters();
            runBlocks(activated, in, out, 0, block, [](std::size_t) {});
            EXPECT_EQ(probe::counters.toneStackDesigns, 0u) << "unchanged controls, no redesign";
            if (block == 1) {
                expected = out;
                // Makes sure the reference carries signal before anything is compared with it.
                ASSERT_GT(peak(expected), 0.05f);
            }
            EXPECT_EQ(bitsOf(out), bitsOf(expected));

            PluginHost plain(rate);
            plain.connectAll(in.data(), out.data());
            const ToneStack& ts = plain.processor().toneStack;
            // Copies of the coefficients that instantiate left, taken before the first run so that
            // the redesign can be compared with them.
            const BiquadCoeffs first = ts.firstOrder.filter.coeffs;
            const BiquadCoeffs second = ts.secondOrder.filter.coeffs;
            resetProbeCounters();
            runBlocks(plain, in, out, 0, block, [&](std::size_t done) {
                // True only after the first block, by which time all the controls must have gone
                // out, however short the block was.
                if (done == std::min<std::size_t>(block, n)) {
                    EXPECT_EQ(totalDispatches(), kControlCount);
                    for (std::uint32_t r = 0; r < kControlCount; ++r) {
                        EXPECT_TRUE(plain.instance().seen[r]) << kParamTable[r].symbol;
                    }
                }
                // With blocks of 7 the callback sees 7 and 14 with no design, then 21 with one,
                // since sample 16 lies inside the third block.
                EXPECT_EQ(probe::counters.toneStackDesigns, done < 16 ? 0u : 1u) << done;
                // The upper bound keeps the unsigned subtraction below from wrapping. With blocks
                // of 7, done = 21 leaves 10 steps and done = 28 leaves 3.
                if (done >= 16 && done < 32) {
                    // The glide started on sample 16, which is one of its 16 steps.
                    EXPECT_EQ(ts.secondOrder.remaining, 15 - (done - 16)) << done;
                }
                EXPECT_TRUE(ts.firstOrder.target == first);
                EXPECT_TRUE(ts.secondOrder.target == second);
                EXPECT_TRUE(ts.secondOrder.filter.coeffs == second) << done;
            });
            // Still one dispatch per control after all the blocks: later runs found the values
            // unchanged.
            EXPECT_EQ(totalDispatches(), kControlCount);
            EXPECT_EQ(bitsOf(out), bitsOf(expected));
        }
    }
}

// The tone stack is checked on every 16th sample counted from the last reset, whatever the
// block sizes. A knob change reaches its smoother on the first sample of the block that reads
// it, the tone stack only at the next check, whose redesign glides over 16 samples, the check's
// own included. Seen after every block: how many designs, where the last one fell (from the
// glide samples left), the countdown to the next check; and the audio is the same at every
// block size.
TEST(PluginRun, ToneStackIsCheckedOnEverySixteenthSampleAcrossBlocks) {
    // Not a multiple of 16, so the count is 5 samples into an interval when the second activate
    // restarts it. If it did not restart, the checks would come 5 samples early.
    constexpr std::size_t kWarmUp = 21;
    constexpr std::size_t n = kWarmUp + 100;
    const std::vector<float> in = plucks(n);
    // Member pointers let one test body serve the three knobs, each with its own smoother, cache
    // entry and pot.
    const struct {
        Row row;
        ParamSmoother AmpProcessor::*smoother;
        float AmpProcessor::*cache;
        double ToneStack::*pot;
    } knobs[] = {
        {kBass, &AmpProcessor::bassSmoother, &AmpProcessor::cachedBass, &ToneStack::bassPot},
        {kMid, &AmpProcessor::midSmoother, &AmpProcessor::cachedMid, &ToneStack::midPot},
        {kTreble, &AmpProcessor::trebleSmoother, &AmpProcessor::cachedTreble,
         &ToneStack::treblePot},
    };
    for (const auto& knob : knobs) {
        std::vector<float> expected;
        for (const std::uint32_t block : {1u, 7u, 15u, 16u, 17u, 64u}) {
            SCOPED_TRACE(::testing::Message()
                         << kParamTable[knob.row].symbol << ", blocks of " << block);
            PluginHost host;
            std::vector<float> out(n);
            host.connectAll(in.data(), out.data());
            host.activate();
            host.run(kWarmUp);
            host.activate(); // the count starts again here
            const AmpProcessor& p = host.processor();
            // Read after the second activate and before the knob moves, as the value the pot must
            // keep until the first check.
            const double pot = p.toneStack.*knob.pot;
            host.controls[knob.row] = 9.0f;
            resetProbeCounters();
            runBlocks(host, in, out, kWarmUp, block, [&](std::size_t done) {
                const ParamSmoother& s = p.*knob.smoother;
                // The smoother heads from 0.5 to 0.9 and must have moved after the very first
                // block, long before the tone stack hears of it.
                EXPECT_GT(s.current, 0.5f) << done;
                // Each check redesigns, because the smoother is still moving throughout these 100
                // samples and never matches the cached value.
                EXPECT_EQ(probe::counters.toneStackDesigns, done / 16) << done;
                // For example, 7 samples leave 9, 16 samples give a full 16 again and 21 samples
                // leave 11.
                EXPECT_EQ(p.toneCountdown, 16 - done % 16) << done;
                if (done < 16) {
                    EXPECT_EQ(p.*knob.cache, 0.5f) << done;
                    EXPECT_EQ(p.toneStack.*knob.pot, pot) << done;
                } else {
                    const std::size_t sinceCheck = done % 16;
                    // At 21 samples the last check was 5 samples ago, so 10 glide steps remain.
                    // The next check comes just as the glide has ended.
                    EXPECT_EQ(p.toneStack.firstOrder.remaining, 15 - sinceCheck) << done;
                    EXPECT_EQ(p.toneStack.secondOrder.remaining, 15 - sinceCheck) << done;
                    // Only a block that ends on the check itself can be compared: one sample later
                    // the smoother has moved past the cached value.
                    if (sinceCheck == 0) {
                        EXPECT_EQ(p.*knob.cache, s.current) << done;
                    }
                }
            });
            if (block == 1) {
                expected = out;
            }
            EXPECT_EQ(bitsOf(out), bitsOf(expected)) << "block boundaries changed the audio";
        }
    }
}

TEST(PluginRun, InPlaceMatchesSeparateBuffersBitForBit) {
    constexpr std::size_t n = 4096;
    const std::vector<float> in = plucks(n, 7);

    PluginHost separate;
    PluginHost inPlace;
    std::vector<float> out(n);
    // Starts as a copy of the input and is overwritten block by block, so at the end it holds only
    // output.
    std::vector<float> buffer = in;
    separate.connectAll(in.data(), out.data());
    inPlace.connectAll(buffer.data(), buffer.data());
    separate.activate();
    inPlace.activate();

    struct Change {
        std::size_t block;
        std::uint32_t row;
        float value;
    };
    // Keyed by block index, not by sample, and applied just before that block runs. Both hosts
    // therefore get each change at the same sample.
    const Change changes[] = {
        {2, kGain, 8.0f},   {2, kBass, 2.0f},     {5, kThreshold, -30.0f}, {5, kRatio, 8.0f},
        {5, kAttack, 5.0f}, {5, kRelease, 50.0f}, {9, kTreble, 9.0f},      {9, kMid, 1.0f},
        {9, kLevel, 6.0f},  {9, kMakeup, 6.0f},   {14, kGain, 1.0f},       {17, kRatio, 1.0f},
    };
    // One pass through these 12 sizes covers 1748 samples. The 4096 samples take two passes and
    // part of a third, so the change set for block 17 is reached.
    const std::size_t blockSizes[] = {1, 7, 64, 300, 333, 128, 15, 2, 13, 500, 256, 129};

    std::size_t pos = 0;
    for (std::size_t b = 0; pos < n; ++b) {
        for (const Change& c : changes) {
            if (c.block == b) {
                separate.controls[c.row] = c.value;
                inPlace.controls[c.row] = c.value;
            }
        }
        // The cut matters at the end: block 28 would be 333 samples long, but only 228 are left.
        const auto len =
            static_cast<std::uint32_t>(std::min(blockSizes[b % std::size(blockSizes)], n - pos));
        separate.connect(kPortInput, const_cast<float*>(in.data()) + pos);
        separate.connect(kPortOutput, out.data() + pos);
        separate.run(len);
        // Input and output share one address, so a sample written before it has been read would
        // corrupt the rest of the block.
        inPlace.connect(kPortInput, buffer.data() + pos);
        inPlace.connect(kPortOutput, buffer.data() + pos);
        inPlace.run(len);
        pos += len;
    }
    ASSERT_GT(peak(out), 0.05f);
    // Shows that the plugin really alters the signal; otherwise a run that left the buffer
    // untouched could pass the next comparison.
    EXPECT_NE(bitsOf(out), bitsOf(in));
    EXPECT_EQ(bitsOf(buffer), bitsOf(out));
}

} // namespace
} // namespace grunhald::test
