#include "dsp/amp_processor.h"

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
}

} // namespace grunhald
