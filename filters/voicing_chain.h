#pragma once

#include "filters/biquad.h"
#include "filters/biquad_designer.h"

#include <cstddef>
#include <cstdint>

namespace grunhald {

struct FilterSpec {
    BiquadType type;
    float frequency;
    float q;
    float gainDb;
};

// The amplifier's fixed voicing, in processing order.
inline constexpr FilterSpec kVoicingTable[] = {
    {BiquadType::HighPass, 104.6f, 1.834f, 0.0f}, {BiquadType::HighPass, 38.0f, 0.5f, 0.0f},
    {BiquadType::Peak, 405.5f, 2.696f, -5.51f},   {BiquadType::Peak, 2666.8f, 1.529f, 6.45f},
    {BiquadType::Peak, 10000.0f, 4.0f, -4.32f},   {BiquadType::LowPass, 4223.4f, 2.0f, 0.0f},
    {BiquadType::LowPass, 9398.8f, 1.5f, 0.0f},
};

inline constexpr std::size_t kVoicingStages = sizeof(kVoicingTable) / sizeof(kVoicingTable[0]);

// Seven designed sections followed by a first-order 80 Hz high-pass. Coefficients change only
// in setSampleRate; nothing else redesigns them.
struct VoicingChain {
    Biquad stages[kVoicingStages];
    Biquad lowCut;

    // Redesigns all eight sections; their state words are left as they are.
    void setSampleRate(float sampleRate);

    void reset() {
        for (Biquad& s : stages) {
            s.reset();
        }
        lowCut.reset();
    }

    float process(float x) {
        for (Biquad& s : stages) {
            x = s.process(x);
        }
        return lowCut.process(x);
    }

    // A block in place, sample by sample as process.
    void processBlock(float* __restrict x, std::uint32_t n);

    // Sum of the state words: finite exactly when all are, since they stay far below the
    // largest float in use.
    float stateSum() const {
        float sum = lowCut.s1 + lowCut.s2;
        for (const Biquad& s : stages) {
            sum += s.s1 + s.s2;
        }
        return sum;
    }
};

// First-order high-pass at 80 Hz, bilinear with prewarping, designed in double precision.
BiquadCoeffs designLowCut(float sampleRate);

} // namespace grunhald
