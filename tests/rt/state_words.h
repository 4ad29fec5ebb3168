#pragma once

// Every floating-point value an AmpProcessor carries from one sample to the next, for the
// tests that look at the whole state between blocks.

#include "dsp/amp_processor.h"

#include <cmath>

namespace grunhald::test {

// Calls f(name, value) for every running value: filter and detector state words, smoother
// values, the tone stack's current coefficients and glide steps, the drive curve.
template <typename F> void forEachStateWord(const AmpProcessor& p, F&& f) {
    const ParamSmoother* smoothers[] = {
        &p.bassSmoother,  &p.midSmoother,       &p.trebleSmoother,          &p.gainSmoother,
        &p.levelSmoother, &p.thresholdSmoother, &p.ratioReciprocalSmoother, &p.makeupSmoother};
    for (const ParamSmoother* s : smoothers) {
        f("smoother current", s->current);
        f("smoother target", s->target);
    }
    f("compressor meanSquare", p.compressor.meanSquare);
    f("compressor envelope", p.compressor.follower.envelope);
    f("compressor levelDb", p.compressor.levelDb);
    f("compressor gainReductionDb", p.compressor.gainReductionDb);
    for (const RampedBiquad* r : {&p.toneStack.firstOrder, &p.toneStack.secondOrder}) {
        const BiquadCoeffs& c = r->filter.coeffs;
        const BiquadCoeffs& d = r->delta;
        for (float v : {c.b0, c.b1, c.b2, c.a1, c.a2, d.b0, d.b1, d.b2, d.a1, d.a2}) {
            f("tone stack coefficient", v);
        }
        f("tone stack s1", r->filter.s1);
        f("tone stack s2", r->filter.s2);
    }
    f("drive", p.driveShaper.drive);
    f("drive normalization", p.driveShaper.normalization);
    for (const Biquad& b : p.voicingChain.stages) {
        f("voicing s1", b.s1);
        f("voicing s2", b.s2);
    }
    f("low cut s1", p.voicingChain.lowCut.s1);
    f("low cut s2", p.voicingChain.lowCut.s2);
}

// Zeroes the recursive state of the filters and the detector, and nothing else: smoothers,
// glides, coefficients and the tone-check countdown go on as they were.
inline void clearFilterAndDetectorState(AmpProcessor& p) {
    p.compressor.meanSquare = 0.0f;
    p.compressor.follower.envelope = 0.0f;
    p.toneStack.firstOrder.filter.s1 = p.toneStack.firstOrder.filter.s2 = 0.0f;
    p.toneStack.secondOrder.filter.s1 = p.toneStack.secondOrder.filter.s2 = 0.0f;
    for (Biquad& b : p.voicingChain.stages) {
        b.s1 = b.s2 = 0.0f;
    }
    p.voicingChain.lowCut.s1 = p.voicingChain.lowCut.s2 = 0.0f;
}

} // namespace grunhald::test
