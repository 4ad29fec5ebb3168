// A non-finite or overflowing input sample costs one block: that block's output stays finite,
// and the blocks after it continue exactly as if the filters and the detector had been cleared
// at the end of that block, while the controls glide on undisturbed. Finite processing never
// notices the guard.

#include "rt/automation.h"
#include "support/controls.h"
#include "support/plugin_host.h"
#include "support/signals.h"
#include "support/state_words.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace grunhald::test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint32_t kBlock = 100; // not a multiple of 16: blocks end inside tone glides

bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Both hosts get the same controls: compressing, and with the knobs, the gain and the level
// moved one block before the bad one, so that every smoother is gliding and the tone stack is
// in the middle of a glide when the guard acts.
void setControls(PluginHost& h, bool moved) {
    float* c = h.controls;
    c[kBass] = moved ? 9.0f : 2.0f;
    c[kMid] = moved ? 1.0f : 6.0f;
    c[kTreble] = moved ? 8.0f : 3.0f;
    c[kGain] = moved ? 7.0f : 4.0f;
    c[kLevel] = moved ? -6.0f : 0.0f;
    c[kThreshold] = -30.0f;
    c[kRatio] = 8.0f;
    c[kMakeup] = 6.0f;
}

struct BadSample {
    const char* name;
    float value;
};

const BadSample kBadSamples[] = {
    {"NaN", std::numeric_limits<float>::quiet_NaN()},
    {"PlusInfinity", kInf},
    {"MinusInfinity", -kInf},
    {"Huge", 1e30f}, // finite, but its square overflows the detector
};

struct Case {
    BadSample bad;
    std::uint32_t position;
};

class NonFiniteSample : public ::testing::TestWithParam<Case> {};

TEST_P(NonFiniteSample, CostsOneBlockThenProcessingResumesFromClearedState) {
    const Case& tc = GetParam();
    constexpr int kBefore = 8; // warm-up blocks, the last with the moved controls
    constexpr int kAfter = 40; // 4000 samples: the glides are still running at the end
    const std::vector<float> x = plucks(kBlock * (kBefore + 1 + kAfter), 7);

    PluginHost hit;  // gets the bad sample
    PluginHost same; // gets a finite sample there, and its state cleared at the block's end
    float outHit[kBlock];
    float outSame[kBlock];
    float in[kBlock];
    for (PluginHost* h : {&hit, &same}) {
        setControls(*h, false);
        h->connectAll(in, nullptr);
        h->activate();
    }
    hit.connect(kPortOutput, outHit);
    same.connect(kPortOutput, outSame);

    for (int b = 0; b <= kBefore + kAfter; ++b) {
        std::memcpy(in, x.data() + b * kBlock, sizeof in);
        if (b == kBefore - 1) {
            setControls(hit, true);
            setControls(same, true);
        }
        same.run(kBlock);
        if (b == kBefore) {
            in[tc.position] = tc.bad.value;
        }
        hit.run(kBlock);

        if (b < kBefore) {
            for (std::uint32_t i = 0; i < kBlock; ++i) {
                ASSERT_TRUE(sameBits(outHit[i], outSame[i])) << "block " << b;
            }
        } else if (b == kBefore) {
            // Up to the bad sample the block is untouched; from it on, the detector is NaN and
            // so is every later sample of the block, all of which come out as zeros.
            for (std::uint32_t i = 0; i < tc.position; ++i) {
                ASSERT_TRUE(sameBits(outHit[i], outSame[i])) << "sample " << i;
            }
            for (std::uint32_t i = tc.position; i < kBlock; ++i) {
                ASSERT_EQ(outHit[i], 0.0f) << "sample " << i;
            }
            // The guard must act while the controls are still moving, or the comparison
            // below would not show that it leaves them alone.
            ASSERT_FALSE(hit.processor().gainSmoother.settled());
            ASSERT_GT(hit.processor().toneStack.secondOrder.remaining, 0u);
            // The guard clears the running words and nothing else.
            restRunningState(same.processor());
            ASSERT_EQ(stateBits(hit.processor()), stateBits(same.processor()))
                << stateDifferences(hit.processor(), same.processor());
        } else {
            for (std::uint32_t i = 0; i < kBlock; ++i) {
                ASSERT_TRUE(sameBits(outHit[i], outSame[i]))
                    << "block " << b << " sample " << i << ": " << outHit[i] << " vs "
                    << outSame[i];
            }
        }
    }
    // Not a silent instance that merely matches a silent reference.
    float peak = 0.0f;
    for (float y : outHit) {
        peak = std::fmax(peak, std::fabs(y));
    }
    EXPECT_GT(peak, 0.05f);
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (const BadSample& bad : kBadSamples) {
        for (std::uint32_t pos : {0u, kBlock / 2, kBlock - 1}) {
            cases.push_back({bad, pos});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AtStartMiddleAndEnd, NonFiniteSample, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.bad.name) + "AtSample" +
                                    std::to_string(info.param.position);
                         });

// A huge but finite sample (1e6, 120 dB over full scale) is processed as it is: nothing is
// cleared. With the compressor at work it fills the detector, whose mean square jumps to about
// 1e12 * (1 - rmsCoeff) = 1e9, and the compressor clamps down hard: the output falls far below
// what it would be without the spike and comes back only as the detector empties (8.7 dB per
// 20 ms) and the envelope falls after it (12 dB per release time, here 100 ms), about a second
// later. Measured on five signals: 58 to 63 dB down 0.25 s after the spike, 36 to 44 dB down at
// 0.5 s, back within 1 dB of the undisturbed output from 1.0 to 1.09 s after it.
TEST(HugeFiniteSample, CompressorClampsThenRecoversWithinASecondAndAHalf) {
    constexpr double kRate = 48000.0;
    constexpr std::size_t kSpikeAt = 12000;
    constexpr std::size_t kWindow = 480; // 10 ms
    const std::vector<float> x = plucks(3 * 48000, 1);
    std::vector<float> spiked = x;
    spiked[kSpikeAt] = 1e6f;
    auto render = [&](const std::vector<float>& in, float* meanSquareAfter) {
        PluginHost h(kRate);
        h.controls[kThreshold] = -30.0f;
        h.controls[kRatio] = 4.0f;
        h.connectAll(in.data(), nullptr);
        h.activate();
        std::vector<float> out =
            h.process(std::vector<float>(in.begin(), in.begin() + kSpikeAt + 1), 256);
        *meanSquareAfter = h.processor().compressor.meanSquare;
        const std::vector<float> rest =
            h.process(std::vector<float>(in.begin() + kSpikeAt + 1, in.end()), 256);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    float quiet = 0.0f;
    float loud = 0.0f;
    const std::vector<float> plain = render(x, &quiet);
    const std::vector<float> hit = render(spiked, &loud);
    EXPECT_GT(loud, 1e8f) << "the detector took the spike in";
    EXPECT_TRUE(std::isfinite(loud));
    for (std::size_t i = 0; i < hit.size(); ++i) {
        ASSERT_TRUE(std::isfinite(hit[i])) << "sample " << i;
    }
    // How far the spiked output's level lies below the undisturbed one, window by window.
    auto dbBelow = [&](std::size_t from) {
        double a = 0.0;
        double b = 0.0;
        for (std::size_t i = from; i < from + kWindow; ++i) {
            a += static_cast<double>(plain[i]) * plain[i];
            b += static_cast<double>(hit[i]) * hit[i];
        }
        return 10.0 * std::log10(a / b);
    };
    const auto at = [&](double seconds) {
        return kSpikeAt + static_cast<std::size_t>(seconds * kRate);
    };
    EXPECT_GT(dbBelow(at(0.25)), 40.0);
    EXPECT_GT(dbBelow(at(0.5)), 20.0);
    for (std::size_t i = at(1.5); i + kWindow <= hit.size(); i += kWindow) {
        ASSERT_LT(std::fabs(dbBelow(i)), 1.0) << (i - kSpikeAt) / kRate << " s after the spike";
    }
}

// The guard acts only at block ends. Were it ever to clear state on finite input, processing
// in short blocks would differ from processing in one long block. The signal is hot (peaks of
// 40 dB over full scale, bursts of 1e15) into full gain, make-up and level with hard
// compression: finite, but far outside the usual range.
TEST(FiniteInput, BlockSizeNeverChangesTheResult) {
    std::vector<float> x = plucks(48000, 11, 48000.0f, 100.0f);
    for (std::size_t i = 20000; i < 20100; ++i) {
        x[i] *= 1e13f;
    }
    auto render = [&](std::uint32_t block) {
        PluginHost h;
        float* c = h.controls;
        c[kGain] = 10.0f;
        c[kLevel] = 12.0f;
        c[kThreshold] = -60.0f;
        c[kRatio] = 20.0f;
        c[kMakeup] = 24.0f;
        h.connectAll(x.data(), nullptr);
        h.activate();
        return h.process(x, block);
    };
    const std::vector<float> whole = render(48000);
    for (std::uint32_t block : {1u, 7u, 64u, 333u}) {
        const std::vector<float> split = render(block);
        for (std::size_t i = 0; i < x.size(); ++i) {
            ASSERT_TRUE(sameBits(split[i], whole[i])) << "block " << block << " sample " << i;
        }
    }
}

// Instances share nothing: one that keeps receiving NaN and infinities, processed in turn with
// another on the same thread, leaves the other's output bit for bit as it is alone.
TEST(FiniteInput, AnotherInstancesNonFiniteInputLeavesThisOneUntouched) {
    const std::vector<float> x = plucks(90 * 256, 5);
    std::vector<float> junk = plucks(90 * 256, 6);
    for (std::size_t i = 0; i < junk.size(); i += 37) {
        junk[i] = i % 2 ? kInf : std::numeric_limits<float>::quiet_NaN();
    }
    PluginHost alone;
    alone.activate();
    const std::vector<float> expected = alone.process(x, 256);

    PluginHost clean;
    PluginHost dirty;
    clean.activate();
    dirty.activate();
    std::vector<float> got(x.size());
    std::vector<float> dirtyOut(x.size());
    for (std::size_t i = 0; i < x.size(); i += 256) {
        dirty.connect(kPortInput, junk.data() + i);
        dirty.connect(kPortOutput, dirtyOut.data() + i);
        dirty.run(256);
        clean.connect(kPortInput, const_cast<float*>(x.data() + i));
        clean.connect(kPortOutput, got.data() + i);
        clean.run(256);
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_TRUE(sameBits(got[i], expected[i])) << "sample " << i;
        ASSERT_TRUE(std::isfinite(dirtyOut[i])) << "sample " << i;
    }
}

} // namespace
} // namespace grunhald::test
