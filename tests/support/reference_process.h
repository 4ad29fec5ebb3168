#pragma once

// The signal path read plainly: one sample at a time, the twelve steps in their order, through
// the stages' own per-sample operations. AmpProcessor::process is arranged for speed (chunks,
// passes, shortcuts while nothing glides) and must give exactly this, bit for bit.

#include "dsp/amp_processor.h"

#include <cstdint>

namespace grunhald::test {

inline void referenceProcess(AmpProcessor& p, const float* in, float* out, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        float x = in[i];
        const float b = p.bassSmoother.next();
        const float m = p.midSmoother.next();
        const float t = p.trebleSmoother.next();
        const float g = p.gainSmoother.next();
        // The tone stack is checked on every 16th sample counted from the last reset.
        if (--p.toneCountdown == 0) {
            p.toneCountdown = 16;
            if (b != p.cachedBass || m != p.cachedMid || t != p.cachedTreble) {
                p.toneStack.setControls(b, m, t);
                p.cachedBass = b;
                p.cachedMid = m;
                p.cachedTreble = t;
            }
        }
        if (g != p.cachedGain) {
            p.driveShaper.setGain(g);
            p.cachedGain = g;
        }
        p.compressor.setThreshold(p.thresholdSmoother.next());
        const float r = 1.0f / p.ratioReciprocalSmoother.next();
        p.compressor.setRatio(r >= 1.0f ? r : 1.0f);
        x = p.compressor.process(x);
        x = p.makeupSmoother.next() * x;
        x = p.toneStack.process(x);
        x = p.driveShaper.process(p.inputTrim * x);
        x = p.voicingChain.process(x);
        out[i] = (x * p.outputTrim) * p.levelSmoother.next();
    }
}

} // namespace grunhald::test
