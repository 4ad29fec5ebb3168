// AmpProcessor::process is arranged for speed: chunks, passes, shortcuts while nothing glides.
// This drives it and the plain sample-by-sample reading (support/reference_process.h) through
// the same scenario; after every block the outputs and every state word must agree bit for bit.
//
// The scenarios are built so that each situation the fast paths treat apart happens: every
// control changes, the rate changes mid-stream, the compressor works above its knee while its
// controls glide and while they stand, every smoother lands on its target by itself inside a
// block, the ratio glides back to exactly 1 inside a block while the compressor is working, and
// a smoother starts exactly at its landing distance; at fixed block sizes 1, 7, 17, 64, 100 and
// a chunk plus the shortest the voicing chain's lanes take, and at sizes drawn per block
// (chunks of every kind: shorter than the lanes take, exactly that long, longer). The test
// checks that each of these did happen.

#include "plugin/control_table.h"
#include "plugin/fp_mode.h"
#include "support/controls.h"
#include "support/random.h"
#include "support/reference_process.h"
#include "support/signals.h"
#include "support/state_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace grunhald::test {
namespace {

// How the processor splits a block (kShortBlock, kChunk, kLaneBlock) is used only to place the
// situations inside chunks, never to decide what is right.

// Positions in kSmoothers.
constexpr int kThresholdSmoother = 5;
constexpr int kRatioSmoother = 6;
constexpr int kMakeupSmoother = 7;

struct Scenario {
    const char* name;
    float rate;
    float otherRate;     // the mid-stream rate change goes there, later back
    std::uint32_t block; // every block this long; 0: a size drawn for every block
    bool inPlace;
    bool activated; // reset after instantiate, as activate does; else run follows instantiate
    std::uint64_t seed;
};

// Where a sample falls: sample i of an n-sample block.
struct Where {
    std::uint32_t n;
    std::uint32_t i;
};

bool chunked(Where w) {
    return w.n >= kShortBlock;
}

// Neither the first nor the last sample of its chunk (of its block, for short blocks), so that
// what happens on it happens in the middle of a pass.
bool interior(Where w) {
    if (!chunked(w)) {
        return w.n < 3 || (w.i != 0 && w.i + 1 != w.n);
    }
    const std::uint32_t chunkStart = w.i - w.i % kChunk;
    const std::uint32_t chunkLength = std::min(kChunk, w.n - chunkStart);
    return w.i != chunkStart && w.i + 1 != chunkStart + chunkLength;
}

// Inside the block's last chunk: nothing later in the block overwrites what that chunk leaves.
bool interiorOfLastChunk(Where w) {
    return interior(w) && (!chunked(w) || w.i / kChunk == (w.n - 1) / kChunk);
}

// Block sizes known ahead, so that a landing can be placed before it happens.
class BlockSizes {
  public:
    BlockSizes(std::uint32_t fixed, std::uint64_t seed) : fixed_(fixed), rng_(seed) {}
    std::uint32_t at(std::size_t k) {
        static constexpr std::uint32_t kSizes[] = {
            0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 100, 127, 128, 129, 200, 256, 333, 512,
            1000,
            // around where the voicing chain's lanes take over, alone and after a full chunk
            kLaneBlock - 1, kLaneBlock, kLaneBlock + 1, kChunk + kLaneBlock - 1,
            kChunk + kLaneBlock};
        while (sizes_.size() <= k) {
            sizes_.push_back(fixed_ != 0 ? fixed_ : rng_.pick(kSizes));
        }
        return sizes_[k];
    }

  private:
    std::uint32_t fixed_;
    Rng rng_;
    std::vector<std::uint32_t> sizes_;
};

// Steps a smoother takes until it stands on its target; 0 if it stands there already.
std::uint64_t stepsToLand(ParamSmoother s) {
    std::uint64_t steps = 0;
    while (s.current != s.target && steps < 10000000) {
        s.next();
        ++steps;
    }
    return steps;
}

bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// What the scenario reached, seen in the reference as it ran.
struct Coverage {
    bool controlChanged[kControlCount] = {};
    int rateChangesMidStream = 0;
    // Samples compressed above the knee, [chunked][any of threshold, ratio, makeup gliding].
    std::uint64_t aboveKnee[2][2] = {};
    bool landedInside[kSmootherCount] = {};
    bool ratioBackToOneInside = false; // the compressor was working on the sample before
    bool landingDistanceStep = false;  // a step from exactly 1e-7 away
    std::uint64_t samples[2] = {};     // [chunked]
    // Chunks shorter than kLaneBlock, exactly that long, and longer: the voicing chain's scalar
    // loop, its lanes at their shortest, and its lanes.
    std::uint64_t chunkKinds[3] = {};
};

// The processor under test and the reference, fed identically.
class Twins {
  public:
    explicit Twins(const Scenario& sc)
        : sc_(sc), rng_(sc.seed), sizes_(sc.block, sc.seed * 31 + 1),
          signal_(sc.seed * 17 + 3, sc.rate), rate_(sc.rate) {
        // As instantiate leaves an instance: the control defaults, a reset, the host's rate.
        for (AmpProcessor* p : {&fast_, &plain_}) {
            for (const ParamDescriptor& row : kParamTable) {
                (p->*row.setter)(row.defaultValue);
            }
            p->reset();
            p->setSampleRate(sc.rate);
            if (sc.activated) {
                p->reset();
            }
        }
    }

    const AmpProcessor& plain() const { return plain_; }
    const Coverage& coverage() const { return cov_; }
    Rng& rng() { return rng_; }
    std::uint32_t nextBlockSize() { return sizes_.at(block_); }

    void set(Row r, float v) {
        const float before = storedValue(plain_, r);
        (fast_.*kParamTable[r].setter)(v);
        (plain_.*kParamTable[r].setter)(v);
        cov_.controlChanged[r] = cov_.controlChanged[r] || storedValue(plain_, r) != before;
    }

    void setRate(float fs) {
        fast_.setSampleRate(fs);
        plain_.setSampleRate(fs);
        rateChanged_ = rateChanged_ || (fs != rate_ && anyGliding());
        rate_ = fs;
    }

    void reset() {
        fast_.reset();
        plain_.reset();
        rateChanged_ = false;
    }

    void silence(bool on) { silent_ = on; }

    bool anyGliding() const {
        for (const auto& s : kSmoothers) {
            if (!(plain_.*s.member).settled()) {
                return true;
            }
        }
        return false;
    }

    // Where the step-th sample from now (1-based) will fall.
    Where where(std::uint64_t step) {
        for (std::size_t k = block_;; ++k) {
            const std::uint32_t n = sizes_.at(k);
            if (step <= n) {
                return {n, static_cast<std::uint32_t>(step - 1)};
            }
            step -= n;
        }
    }

    // One block through both; outputs and state compared.
    void run() {
        const std::uint32_t n = sizes_.at(block_);
        in_.resize(n);
        for (float& x : in_) {
            x = silent_ ? 0.0f : signal_.next();
        }
        outPlain_.assign(n, 0.0f);
        for (std::uint32_t i = 0; i < n; ++i) {
            observeSample({n, i});
        }
        if (sc_.inPlace) {
            outFast_ = in_;
            fast_.process(outFast_.data(), outFast_.data(), n);
        } else {
            outFast_.assign(n, 0.0f);
            fast_.process(in_.data(), outFast_.data(), n);
        }
        const std::size_t block = block_++;
        samples_ += n;
        for (std::uint32_t start = 0; n >= kShortBlock && start < n; start += kChunk) {
            const std::uint32_t length = std::min(kChunk, n - start);
            ++cov_.chunkKinds[length < kLaneBlock ? 0 : length == kLaneBlock ? 1 : 2];
        }
        if (n != 0 && rateChanged_) {
            ++cov_.rateChangesMidStream;
            rateChanged_ = false;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            ASSERT_TRUE(sameBits(outFast_[i], outPlain_[i]))
                << "block " << block << " (" << n << " samples), sample " << i << ": "
                << outFast_[i] << " vs " << outPlain_[i];
        }
        ASSERT_TRUE(stateBits(fast_) == stateBits(plain_))
            << "block " << block << " (" << n << " samples): " << stateDifferences(fast_, plain_);
    }

    void runSamples(std::uint64_t count) {
        const std::uint64_t end = samples_ + count;
        while (samples_ < end && !::testing::Test::HasFatalFailure()) {
            run();
        }
    }

    // Until every smoother stands on its target.
    void runUntilSettled() {
        for (int k = 0; anyGliding() && !::testing::Test::HasFatalFailure(); ++k) {
            ASSERT_LT(k, 1000000) << "the smoothers never landed";
            run();
        }
    }

  private:
    // Sample i of the block through the reference, with what it reached recorded.
    void observeSample(Where w) {
        bool moving[kSmootherCount];
        bool landingDistance = false;
        for (int k = 0; k < kSmootherCount; ++k) {
            const ParamSmoother& s = plain_.*kSmoothers[k].member;
            moving[k] = s.current != s.target;
            landingDistance = landingDistance || std::fabs(s.current - s.target) == 1e-7f;
        }
        const float gainBefore = plain_.compressor.gainReductionDb;
        referenceProcess(plain_, &in_[w.i], &outPlain_[w.i], 1);
        const int path = chunked(w) ? 1 : 0;
        ++cov_.samples[path];
        for (int k = 0; k < kSmootherCount; ++k) {
            const ParamSmoother& s = plain_.*kSmoothers[k].member;
            if (moving[k] && s.current == s.target && interior(w) &&
                (sc_.block != 0 || chunked(w))) {
                cov_.landedInside[k] = true;
                if (k == kRatioSmoother && s.target == 1.0f && gainBefore != 0.0f &&
                    interiorOfLastChunk(w)) {
                    cov_.ratioBackToOneInside = true;
                }
            }
        }
        const Compressor& c = plain_.compressor;
        if (c.ratio != 1.0f && c.levelDb - c.thresholdDb >= 3.0f) {
            const bool gliding =
                moving[kThresholdSmoother] || moving[kRatioSmoother] || moving[kMakeupSmoother];
            ++cov_.aboveKnee[path][gliding ? 1 : 0];
        }
        if (landingDistance && (sc_.block != 0 || chunked(w))) {
            cov_.landingDistanceStep = true;
        }
    }

    Scenario sc_;
    AmpProcessor fast_;
    AmpProcessor plain_;
    Rng rng_;
    BlockSizes sizes_;
    Plucks signal_;
    float rate_;
    bool rateChanged_ = false;
    bool silent_ = false;
    std::size_t block_ = 0;
    std::uint64_t samples_ = 0;
    Coverage cov_;
    std::vector<float> in_;
    std::vector<float> outFast_;
    std::vector<float> outPlain_;
};

// A value anywhere in a row's range, now and then exactly at a bound.
float anyValue(Rng& rng, Row r) {
    const ParamDescriptor& row = kParamTable[r];
    switch (rng.below(8)) {
    case 0:
        return row.minimum;
    case 1:
        return row.maximum;
    default:
        return rng.range(row.minimum, row.maximum);
    }
}

// Gives the smoother of row r a new target among random candidates, one whose glide from where
// the smoother stands now lands inside a block (inside a chunk where blocks are chunked).
void setLandingInside(Twins& t, Row r, float lo, float hi, bool wantChunked) {
    for (int tries = 0; tries < 1000; ++tries) {
        const float v = t.rng().range(lo, hi);
        AmpProcessor probe = t.plain();
        (probe.*kParamTable[r].setter)(v);
        const std::uint64_t steps = stepsToLand(probe.*kRowSmoother[r]);
        if (steps == 0) {
            continue;
        }
        const Where w = t.where(steps);
        if (interior(w) && (!wantChunked || chunked(w))) {
            t.set(r, v);
            return;
        }
    }
    FAIL() << "no landing inside a block found for " << kParamTable[r].symbol;
}

class ChunkedProcessing : public ::testing::TestWithParam<Scenario> {};

void matchesSampleBySampleReading(const Scenario& sc);

TEST_P(ChunkedProcessing, MatchesSampleBySampleReadingBitForBit) {
    matchesSampleBySampleReading(GetParam());
}

// As the plugin runs them: flush-to-zero on, where 32-bit ARM with NEON steps the chunks'
// smoothers in NEON lanes and the sample-by-sample reading on VFP.
TEST_P(ChunkedProcessing, MatchesSampleBySampleReadingBitForBitFlushingToZero) {
    const ScopedFlushToZero ftz;
    matchesSampleBySampleReading(GetParam());
}

void matchesSampleBySampleReading(const Scenario& sc) {
    const bool wantChunked = sc.block == 0 || sc.block >= kShortBlock;
    const auto seconds = [&](double s) { return static_cast<std::uint64_t>(s * sc.rate); };
    Twins t(sc);
    Rng& rng = t.rng();

    // 1. The gain knob comes to rest at 1e-6, a smoothed gain of exactly 1e-7, and is then
    //    turned to 0: the first step starts exactly at the landing distance, which must not land
    //    (only a smaller one does). Whether it did shows at once in the drive curve.
    t.set(kGain, 1e-6f);
    ASSERT_EQ(t.plain().gainSmoother.target, 1e-7f);
    t.runUntilSettled();
    while (wantChunked && t.nextBlockSize() < kShortBlock && !::testing::Test::HasFatalFailure()) {
        t.run();
    }
    t.set(kGain, 0.0f);
    t.runSamples(100);

    // 2. Every control moves, in random order; the compressor comes in hard on a loud signal.
    Row rows[] = {kBass,      kMid,   kTreble, kGain,    kLevel,
                  kThreshold, kRatio, kAttack, kRelease, kMakeup};
    for (int k = kControlCount - 1; k > 0; --k) {
        std::swap(rows[k], rows[rng.below(k + 1)]);
    }
    for (const Row r : rows) {
        if (r == kThreshold) {
            t.set(r, rng.range(-60.0f, -40.0f));
        } else if (r == kRatio) {
            t.set(r, rng.range(4.0f, 20.0f));
        } else {
            t.set(r, rng.range(kParamTable[r].minimum, kParamTable[r].maximum));
        }
    }
    t.runSamples(seconds(0.25));

    // 3. The rate changes while knobs glide, and later back: the smoothers go on at the new
    //    speed, the tone stack is redesigned at the next check.
    t.set(kBass, anyValue(rng, kBass));
    t.set(kGain, anyValue(rng, kGain));
    t.runSamples(seconds(0.01));
    t.setRate(sc.otherRate);
    t.runSamples(seconds(0.1));
    t.setRate(sc.rate);
    t.runSamples(seconds(0.05));

    // 4. Steady compression: low threshold and a high ratio, chosen so that the ratio's later
    //    return from it to 1 lands inside a block of this scenario's size; everything settles.
    t.set(kThreshold, rng.range(-60.0f, -52.0f));
    {
        AmpProcessor probe = t.plain();
        probe.setRatio(1.0f);
        const float one = probe.ratioReciprocalSmoother.target;
        for (int tries = 0;; ++tries) {
            ASSERT_LT(tries, 1000) << "no ratio found";
            const float ratio = rng.range(4.0f, 20.0f);
            probe.setRatio(ratio);
            ParamSmoother back = probe.ratioReciprocalSmoother;
            back.snap();
            back.setTarget(one);
            const std::uint64_t steps = stepsToLand(back);
            if (sc.block == 0 || interiorOfLastChunk({sc.block, static_cast<std::uint32_t>(
                                                                    (steps - 1) % sc.block)})) {
                t.set(kRatio, ratio);
                break;
            }
        }
    }
    t.runUntilSettled();
    t.runSamples(seconds(0.05));

    // 5. Every smoother lands inside a block: the ratio back at exactly 1, placed inside the
    //    last chunk of a block while the compressor is still at work, and each other smoother at
    //    a new target chosen to land inside a chunk.
    for (int k = 0;; ++k) {
        ASSERT_LT(k, 100000) << "no block found for the ratio's return";
        AmpProcessor probe = t.plain();
        probe.setRatio(1.0f);
        const Where w = t.where(stepsToLand(probe.ratioReciprocalSmoother));
        if (interiorOfLastChunk(w) && (!wantChunked || chunked(w))) {
            break;
        }
        t.run();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    t.set(kRatio, 1.0f);
    setLandingInside(t, kThreshold, -60.0f, -55.0f, wantChunked);
    setLandingInside(t, kMakeup, 0.0f, 24.0f, wantChunked);
    setLandingInside(t, kLevel, -30.0f, 12.0f, wantChunked);
    for (const Row r : {kBass, kMid, kTreble, kGain}) {
        setLandingInside(t, r, 0.0f, 10.0f, wantChunked);
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    t.runUntilSettled();

    // 6. A second of restless use: control changes in bursts, silences, resets, rate changes.
    const std::uint64_t end = seconds(1.0);
    for (std::uint64_t done = 0; done < end && !::testing::Test::HasFatalFailure();) {
        const std::uint32_t mood = rng.below(16);
        if (mood < 5) {
            for (std::uint32_t c = rng.below(4); c < 4; ++c) {
                const Row r = static_cast<Row>(rng.below(kControlCount));
                t.set(r, anyValue(rng, r));
            }
        } else if (mood == 5) {
            t.silence(rng.below(2) == 0);
        } else if (mood == 6 && rng.below(8) == 0) {
            t.reset();
        } else if (mood == 7 && rng.below(8) == 0) {
            t.setRate(rng.below(2) == 0 ? sc.otherRate : sc.rate);
        }
        done += t.nextBlockSize();
        t.run();
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    const Coverage& c = t.coverage();
    for (std::uint32_t r = 0; r < kControlCount; ++r) {
        EXPECT_TRUE(c.controlChanged[r]) << kParamTable[r].symbol << " never changed";
    }
    EXPECT_GT(c.rateChangesMidStream, 0);
    for (int k = 0; k < kSmootherCount; ++k) {
        EXPECT_TRUE(c.landedInside[k]) << kSmoothers[k].name << " never landed inside a block";
    }
    EXPECT_TRUE(c.ratioBackToOneInside) << "the ratio never came back to 1 inside a block";
    EXPECT_TRUE(c.landingDistanceStep) << "no step started at exactly the landing distance";
    // The path the scenario's block size takes; mixed sizes also run a few short blocks.
    const int path = wantChunked ? 1 : 0;
    EXPECT_GT(c.samples[path], 0u);
    EXPECT_GT(c.aboveKnee[path][0], 0u) << "no steady compression above the knee";
    EXPECT_GT(c.aboveKnee[path][1], 0u) << "no gliding compression above the knee";
    if (sc.block == 0) {
        EXPECT_GT(c.chunkKinds[0], 0u) << "no chunk shorter than the voicing lanes take";
        EXPECT_GT(c.chunkKinds[1], 0u) << "no chunk exactly as long as the voicing lanes take";
        EXPECT_GT(c.chunkKinds[2], 0u) << "no chunk longer than the voicing lanes take";
    }
    std::printf("%s: %llu samples in chunked blocks, %llu in short ones; above the knee: %llu "
                "steady, %llu gliding\n",
                sc.name, static_cast<unsigned long long>(c.samples[1]),
                static_cast<unsigned long long>(c.samples[0]),
                static_cast<unsigned long long>(c.aboveKnee[0][0] + c.aboveKnee[1][0]),
                static_cast<unsigned long long>(c.aboveKnee[0][1] + c.aboveKnee[1][1]));
}

INSTANTIATE_TEST_SUITE_P(
    BlockSizesRatesAndBuffers, ChunkedProcessing,
    ::testing::Values(Scenario{"Block1", 48000.0f, 44100.0f, 1, false, true, 1},
                      Scenario{"Block7", 44100.0f, 48000.0f, 7, true, false, 2},
                      Scenario{"Block17", 96000.0f, 48000.0f, 17, false, true, 3},
                      Scenario{"Block64", 48000.0f, 96000.0f, 64, true, true, 4},
                      Scenario{"Block100", 22050.0f, 44100.0f, 100, false, false, 5},
                      // a full chunk, then one exactly as long as the voicing lanes take
                      Scenario{"BlockChunkAndLanes", 48000.0f, 44100.0f, kChunk + kLaneBlock, true,
                               true, 10},
                      Scenario{"Mixed48k", 48000.0f, 44100.0f, 0, false, true, 6},
                      Scenario{"Mixed44kInPlace", 44100.0f, 88200.0f, 0, true, false, 7},
                      Scenario{"Mixed192k", 192000.0f, 32000.0f, 0, false, true, 8},
                      Scenario{"Mixed32kInPlace", 32000.0f, 48000.0f, 0, true, true, 9}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

} // namespace
} // namespace grunhald::test
