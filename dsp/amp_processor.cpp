#include "dsp/amp_processor.h"

#include "dsp/smoother_lanes.h"

#include <cmath>

namespace grunhald {

void AmpProcessor::setSampleRate(float fs) {
    bassSmoother.setSampleRate(fs);
    midSmoother.setSampleRate(fs);
    trebleSmoother.setSampleRate(fs);
    gainSmoother.setSampleRate(fs);
    levelSmoother.setSampleRate(fs);
    thresholdSmoother.setSampleRate(fs);
    ratioReciprocalSmoother.setSampleRate(fs);
    makeupSmoother.setSampleRate(fs);
    compressor.setSampleRate(fs);
    toneStack.setSampleRate(static_cast<double>(fs));
    voicingChain.setSampleRate(fs);
    // The next check redesigns the tone stack from the smoothed values, changed or not.
    cachedBass = -1.0f;
}

void AmpProcessor::reset() {
    bassSmoother.snap();
    midSmoother.snap();
    trebleSmoother.snap();
    gainSmoother.snap();
    levelSmoother.snap();
    thresholdSmoother.snap();
    ratioReciprocalSmoother.snap();
    makeupSmoother.snap();

    checkToneStack(bassSmoother.current, midSmoother.current, trebleSmoother.current);
    checkDrive(gainSmoother.current);

    compressor.setThreshold(thresholdSmoother.current);
    compressor.setRatio(ratioFromReciprocal(ratioReciprocalSmoother.current));
    compressor.reset();

    // A redesign made above takes effect at once, without a glide.
    toneStack.reset();
    voicingChain.reset();
    toneCountdown = kToneCheckInterval;
}

void AmpProcessor::checkToneStack(float b, float m, float t) {
    if (b != cachedBass || m != cachedMid || t != cachedTreble) {
        toneStack.setControls(b, m, t);
        cachedBass = b;
        cachedMid = m;
        cachedTreble = t;
    }
}

void AmpProcessor::checkDrive(float g) {
    if (g != cachedGain) {
        driveShaper.setGain(g);
        cachedGain = g;
    }
}

namespace {

// Samples are processed in chunks. Within a chunk the work runs in passes: the smoothers for
// every sample, then the compressor, then the tone stack and drive, then the voicing. No pass
// feeds state back into an earlier one, so every sample sees exactly the arithmetic of a
// sample-by-sample reading of the chain; but each pass is a short loop whose iterations
// overlap, instead of one long chain in which the compressor's logarithm and exponential,
// the drive's arctangent and twenty filter states all wait on each other.
constexpr std::uint32_t kChunk = 64;
constexpr std::uint32_t kShortBlock = 8;
static_assert(kChunk / kToneCheckInterval + 1 <= kMaxBatchDesigns, "a chunk's designs fit a batch");

// The smoothers' lanes, in declaration order.
enum Lane : std::uint32_t {
    kBass,
    kMid,
    kTreble,
    kGain,
    kLevel,
    kThreshold,
    kRatioReciprocal,
    kMakeup,
    kLanes,
};

// toneCountdown after n samples on which every check finds nothing to do.
std::uint64_t countdownAfter(std::uint64_t countdown, std::uint32_t n) {
    const std::uint64_t step = n % kToneCheckInterval;
    return countdown > step ? countdown - step : countdown + kToneCheckInterval - step;
}

} // namespace

// The per-chunk buffers of process, on its stack frame.
struct AmpProcessor::ChunkBuffers {
    float controls[kChunk][kLanes]; // smoothed values, one row per sample
    float envelopes[kChunk];        // compressor envelope
    float levels[kChunk];           // compressor level in dB
    float compressed[kChunk];       // after compressor and make-up
    float driven[kChunk];           // after tone stack and drive
};

void AmpProcessor::process(const float* in, float* out, std::uint32_t count) {
    if (count < kShortBlock) {
        for (std::uint32_t i = 0; i < count; ++i) {
            out[i] = processSample(in[i]);
        }
    } else {
        processChunks(in, out, count);
    }
    // A non-finite or overflowing input sample would leave the recursive state NaN until the
    // next activate. Checked once per block, so finite input is untouched and costs nothing
    // per sample; the block that carried it is silenced where it went bad.
    if (!recursiveStateFinite()) {
        recoverFromNonFiniteState(out, count);
    }
}

// One sample through the whole chain, step by step in signal order: the plain reading of the
// signal path. Short blocks take it, since the passes cost more to set up than they save.
float AmpProcessor::processSample(float x) {
    const float b = bassSmoother.next();
    const float m = midSmoother.next();
    const float t = trebleSmoother.next();
    const float g = gainSmoother.next();
    if (--toneCountdown == 0) {
        toneCountdown = kToneCheckInterval;
        checkToneStack(b, m, t);
    }
    checkDrive(g);
    compressor.setThreshold(thresholdSmoother.next());
    compressor.setRatio(ratioFromReciprocal(ratioReciprocalSmoother.next()));
    x = compressor.process(x);
    x = makeupSmoother.next() * x;
    x = toneStack.process(x);
    x = driveShaper.process(inputTrim * x);
    x = voicingChain.process(x);
    return (x * outputTrim) * levelSmoother.next();
}

void AmpProcessor::processChunks(const float* in, float* out, std::uint32_t count) {
    ChunkBuffers buffers;
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t n = count - done < kChunk ? count - done : kChunk;
        // A settled smoother hands out its target on every step, so while threshold, ratio and
        // make-up are settled the compressor's controls are constants.
        const bool steadyDynamics = thresholdSmoother.settled() &&
                                    ratioReciprocalSmoother.settled() && makeupSmoother.settled();
        // Likewise knobs and level; and when the tone stack and the drive were last set from
        // those very values and no glide runs, every check in the chunk finds nothing to do.
        const bool steadyShape =
            bassSmoother.settled() && midSmoother.settled() && trebleSmoother.settled() &&
            gainSmoother.settled() && levelSmoother.settled() &&
            bassSmoother.target == cachedBass && midSmoother.target == cachedMid &&
            trebleSmoother.target == cachedTreble && gainSmoother.target == cachedGain &&
            toneStack.firstOrder.remaining == 0 && toneStack.secondOrder.remaining == 0;
        if (!steadyDynamics || !steadyShape) {
            stepSmoothers(buffers, n);
        }
        if (steadyDynamics) {
            compressSteady(in + done, buffers, n);
        } else {
            compressGliding(in + done, buffers, n);
        }
        if (steadyShape) {
            shapeSteady(buffers, out + done, n);
        } else {
            shapeGliding(buffers, out + done, n);
        }
        done += n;
    }
}

// All eight smoothers over the chunk, two lanes of four at a time.
void AmpProcessor::stepSmoothers(ChunkBuffers& b, std::uint32_t n) {
    ParamSmoother* const first[4] = {&bassSmoother, &midSmoother, &trebleSmoother, &gainSmoother};
    ParamSmoother* const second[4] = {&levelSmoother, &thresholdSmoother, &ratioReciprocalSmoother,
                                      &makeupSmoother};
    SmootherLanes low(first);
    SmootherLanes high(second);
    for (std::uint32_t i = 0; i < n; ++i) {
        const SmootherLanes::Floats l = low.next();
        const SmootherLanes::Floats h = high.next();
        for (std::uint32_t k = 0; k < 4; ++k) {
            b.controls[i][k] = l[k];
            b.controls[i][4 + k] = h[k];
        }
    }
    low.storeCurrent(first);
    high.storeCurrent(second);
}

// Threshold and ratio hand-over, compressor and make-up, with all three controls settled.
void AmpProcessor::compressSteady(const float* in, ChunkBuffers& b, std::uint32_t n) {
    thresholdSmoother.snap();
    ratioReciprocalSmoother.snap();
    makeupSmoother.snap();
    compressor.setThreshold(thresholdSmoother.target);
    compressor.setRatio(ratioFromReciprocal(ratioReciprocalSmoother.target));
    const float makeup = makeupSmoother.target;
    Compressor c = compressor;
    if (c.ratio == 1.0f) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const float x = in[i];
            c.detect(x);
            b.compressed[i] = makeup * x;
        }
        c.gainReductionDb = 0.0f;
        compressor = c;
        return;
    }
    // Detector, logarithm and gain in three loops: only the first carries state from sample
    // to sample, so the library calls of the other two overlap.
    for (std::uint32_t i = 0; i < n; ++i) {
        b.envelopes[i] = c.detect(in[i]);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        b.levels[i] = Compressor::levelOf(b.envelopes[i]);
    }
    const float threshold = c.thresholdDb;
    const float slope = Compressor::slopeFor(c.ratio);
    float g = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        g = Compressor::gainChangeDb(b.levels[i] - threshold, slope);
        b.compressed[i] = makeup * Compressor::apply(in[i], g);
    }
    c.levelDb = b.levels[n - 1];
    c.gainReductionDb = g;
    compressor = c;
}

// Threshold and ratio hand-over, compressor and make-up, while any of them glides.
void AmpProcessor::compressGliding(const float* in, ChunkBuffers& b, std::uint32_t n) {
    Compressor c = compressor;
    for (std::uint32_t i = 0; i < n; ++i) {
        b.envelopes[i] = c.detect(in[i]);
    }
    float ratios[kChunk];
    for (std::uint32_t i = 0; i < n; ++i) {
        ratios[i] = ratioFromReciprocal(b.controls[i][kRatioReciprocal]);
    }
    // At a ratio of exactly 1 the sample passes and the level is not measured.
    std::uint32_t lastMeasured = n;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (ratios[i] != 1.0f) {
            b.levels[i] = Compressor::levelOf(b.envelopes[i]);
            lastMeasured = i;
        }
    }
    float g = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        float y = in[i];
        g = 0.0f;
        if (ratios[i] != 1.0f) {
            g = Compressor::gainChangeDb(b.levels[i] - b.controls[i][kThreshold],
                                         Compressor::slopeFor(ratios[i]));
            y = Compressor::apply(y, g);
        }
        b.compressed[i] = b.controls[i][kMakeup] * y;
    }
    c.setThreshold(b.controls[n - 1][kThreshold]);
    c.setRatio(ratios[n - 1]);
    if (lastMeasured != n) {
        c.levelDb = b.levels[lastMeasured];
    }
    c.gainReductionDb = g;
    compressor = c;
}

// Tone stack, drive, voicing and level when every check of the chunk finds nothing to do.
void AmpProcessor::shapeSteady(ChunkBuffers& b, float* __restrict out, std::uint32_t n) {
    bassSmoother.snap();
    midSmoother.snap();
    trebleSmoother.snap();
    gainSmoother.snap();
    levelSmoother.snap();
    toneCountdown = countdownAfter(toneCountdown, n);
    Biquad first = toneStack.firstOrder.filter;
    Biquad second = toneStack.secondOrder.filter;
    const DriveShaper drive = driveShaper;
    const float trim = inputTrim;
    for (std::uint32_t i = 0; i < n; ++i) {
        b.driven[i] = drive.process(trim * second.process(first.process(b.compressed[i])));
    }
    toneStack.firstOrder.filter = first;
    toneStack.secondOrder.filter = second;
    voice(b.driven, &levelSmoother.target, 0, out, n);
}

// Tone-stack and drive checks, tone stack, drive, voicing and level, while anything glides.
void AmpProcessor::shapeGliding(ChunkBuffers& b, float* __restrict out, std::uint32_t n) {
    // Tone-stack checks fall on every 16th sample; a redesign is made here and its glide
    // starts in the audio pass on the sample of its check.
    std::uint32_t redesignAt[kChunk / kToneCheckInterval + 1];
    ToneKnobs knobs[kChunk / kToneCheckInterval + 1];
    std::uint32_t redesignCount = 0;
    for (std::uint64_t i = toneCountdown - 1; i < n; i += kToneCheckInterval) {
        const float* row = b.controls[i];
        if (row[kBass] != cachedBass || row[kMid] != cachedMid || row[kTreble] != cachedTreble) {
            redesignAt[redesignCount] = static_cast<std::uint32_t>(i);
            knobs[redesignCount++] = {row[kBass], row[kMid], row[kTreble]};
            cachedBass = row[kBass];
            cachedMid = row[kMid];
            cachedTreble = row[kTreble];
        }
    }
    ToneStackDesign designs[kChunk / kToneCheckInterval + 1];
    if (redesignCount != 0) {
        toneStack.prepare(knobs, redesignCount, designs);
    }
    toneCountdown = countdownAfter(toneCountdown, n);
    // The drive curve of every sample: recomputed on each sample whose gain moved, its
    // exponential and arctangent in separate loops so that the library calls overlap.
    std::uint32_t moved[kChunk];
    std::uint32_t movedCount = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const float g = b.controls[i][kGain];
        if (g != cachedGain) {
            moved[movedCount++] = i;
            cachedGain = g;
        }
    }
    float newDrives[kChunk];
    float newNormalizations[kChunk];
    for (std::uint32_t k = 0; k < movedCount; ++k) {
        newDrives[k] = DriveShaper::driveFor(b.controls[moved[k]][kGain]);
    }
    for (std::uint32_t k = 0; k < movedCount; ++k) {
        const DriveShaper curve = DriveShaper::curveFor(newDrives[k]);
        newDrives[k] = curve.drive;
        newNormalizations[k] = curve.normalization;
    }
    float drives[kChunk];
    float normalizations[kChunk];
    for (std::uint32_t k = 0, i = 0; i < n; ++i) {
        if (k < movedCount && moved[k] == i) {
            driveShaper = {newDrives[k], newNormalizations[k]};
            ++k;
        }
        drives[i] = driveShaper.drive;
        normalizations[i] = driveShaper.normalization;
    }
    // The tone stack in segments between redesigns, then the drive: the tone-stack loop calls
    // nothing, so its coefficients and state stay in registers.
    float toned[kChunk];
    std::uint32_t start = 0;
    for (std::uint32_t r = 0; r <= redesignCount; ++r) {
        const std::uint32_t end = r < redesignCount ? redesignAt[r] : n;
        for (std::uint32_t i = start; i < end; ++i) {
            toned[i] = toneStack.process(b.compressed[i]);
        }
        if (r < redesignCount) {
            toneStack.apply(designs[r]);
        }
        start = end;
    }
    const float trim = inputTrim;
    for (std::uint32_t i = 0; i < n; ++i) {
        const DriveShaper shape{drives[i], normalizations[i]};
        b.driven[i] = shape.process(trim * toned[i]);
    }
    voice(b.driven, &b.controls[0][kLevel], kLanes, out, n);
}

// The voicing chain and the output gains, the level of sample i at levels[i * stride] (stride 0
// for a settled level). Nothing here calls out, so the sixteen state words stay in registers.
void AmpProcessor::voice(const float* __restrict driven, const float* __restrict levels,
                         std::uint32_t stride, float* __restrict out, std::uint32_t n) {
    VoicingChain& chain = voicingChain;
    const float trim = outputTrim;
    for (std::uint32_t i = 0; i < n; ++i) {
        out[i] = (chain.process(driven[i]) * trim) * levels[i * stride];
    }
}

bool AmpProcessor::recursiveStateFinite() const {
    float sum = compressor.meanSquare + compressor.follower.envelope;
    sum += toneStack.firstOrder.filter.s1 + toneStack.firstOrder.filter.s2;
    sum += toneStack.secondOrder.filter.s1 + toneStack.secondOrder.filter.s2;
    for (const Biquad& s : voicingChain.stages) {
        sum += s.s1 + s.s2;
    }
    sum += voicingChain.lowCut.s1 + voicingChain.lowCut.s2;
    // The state words are bounded far below FLT_MAX in normal use, so their sum overflows
    // only when one of them is already infinite or NaN.
    return std::isfinite(sum);
}

void AmpProcessor::recoverFromNonFiniteState(float* out, std::uint32_t count) {
    compressor.reset();
    toneStack.firstOrder.filter.reset();
    toneStack.secondOrder.filter.reset();
    voicingChain.reset();
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!std::isfinite(out[i])) {
            out[i] = 0.0f;
        }
    }
}

} // namespace grunhald
