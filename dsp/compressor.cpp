#include "dsp/compressor.h"

namespace grunhald {

void Compressor::processBlock(const float* in, float* out, std::uint32_t n, ControlRow threshold,
                              ControlRow ratio) {
    if (threshold.settled()) {
        if (ratio.settled()) {
            processChunk<true, true>(in, out, n, threshold, ratio);
        } else {
            processChunk<true, false>(in, out, n, threshold, ratio);
        }
    } else if (ratio.settled()) {
        processChunk<false, true>(in, out, n, threshold, ratio);
    } else {
        processChunk<false, false>(in, out, n, threshold, ratio);
    }
}

// The detector over a chunk, run on a local copy so that its state stays in registers and is
// written back before anything else runs: the loops after it call the library, which would
// otherwise make the compiler save and restore that state around every call. `each(i, envelope)`
// takes the envelope after sample i.
template <typename Each>
void Compressor::detectChunk(const float* in, std::uint32_t n, Each&& each) {
    Compressor c = *this;
    for (std::uint32_t i = 0; i < n; ++i) {
        each(i, c.detect(in[i]));
    }
    meanSquare = c.meanSquare;
    follower.envelope = c.follower.envelope;
}

// Detector, logarithm and gain in three loops: only the first carries state from sample to
// sample, so the library calls of the other two overlap instead of waiting on each other.
template <bool ThresholdSettled, bool RatioSettled>
void Compressor::processChunk(const float* in, float* out, std::uint32_t n, ControlRow thresholdRow,
                              ControlRow ratioRow) {
    const RowReader<ThresholdSettled> thresholds(thresholdRow);
    const RowReader<RatioSettled> ratios(ratioRow);
    thresholdDb = thresholds[n - 1];
    ratio = ratios[n - 1];
    if (RatioSettled && ratios[0] == 1.0f) {
        detectChunk(in, n, [in, out](std::uint32_t i, float) { out[i] = in[i]; });
        gainReductionDb = 0.0f;
        return;
    }
    float envelopes[kChunk];
    detectChunk(in, n, [&envelopes](std::uint32_t i, float e) { envelopes[i] = e; });
    // At a ratio of exactly 1 the sample passes and the level is not measured; a settled ratio
    // is not 1 here.
    float levels[kChunk];
    std::uint32_t lastMeasured = n;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (RatioSettled || ratios[i] != 1.0f) {
            levels[i] = levelOf(envelopes[i]);
            lastMeasured = i;
        }
    }
    float g = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        float y = in[i];
        g = 0.0f;
        if (RatioSettled || ratios[i] != 1.0f) {
            g = gainChangeDb(levels[i] - thresholds[i], slopeFor(ratios[i]));
            y = apply(y, g);
        }
        out[i] = y;
    }
    if (lastMeasured != n) {
        levelDb = levels[lastMeasured];
    }
    gainReductionDb = g;
}

} // namespace grunhald
