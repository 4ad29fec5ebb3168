#include "dsp/amp_processor.h"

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

void AmpProcessor::process(const float* in, float* out, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        float x = in[i];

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

        out[i] = (x * outputTrim) * levelSmoother.next();
    }
    // A non-finite or overflowing input sample would leave the recursive state NaN until the
    // next activate. Checked once per block, so finite input is untouched and costs nothing
    // per sample; the block that carried it is silenced where it went bad.
    if (!recursiveStateFinite()) {
        recoverFromNonFiniteState(out, count);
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
