#include "filters/voicing_chain.h"

#include <cmath>

namespace grunhald {

BiquadCoeffs designLowCut(float sampleRate) {
    const double fs = sampleRate;
    const double u = fs + fs;
    const double k = std::tan(251.32741228718345 / fs); // 80 * pi
    const double norm = 1.0 / (u * k + u);
    BiquadCoeffs c;
    c.b0 = static_cast<float>(u * norm);
    c.b1 = -c.b0;
    c.b2 = 0.0f;
    c.a1 = static_cast<float>((u * k - u) * norm);
    c.a2 = 0.0f;
    return c;
}

void VoicingChain::setSampleRate(float sampleRate) {
    for (std::size_t i = 0; i < kVoicingStages; ++i) {
        const FilterSpec& row = kVoicingTable[i];
        BiquadCoeffs c;
        designBiquad(c, row.type, sampleRate, row.frequency, row.q, row.gainDb);
        stages[i].coeffs = c;
    }
    lowCut.coeffs = designLowCut(sampleRate);
}

// Nothing in the loop calls out, and the samples alias nothing, so state and coefficients may
// stay in registers.
void VoicingChain::processBlock(float* __restrict x, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        x[i] = process(x[i]);
    }
}

} // namespace grunhald
