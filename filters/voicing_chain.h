#pragma once

#include "filters/biquad.h"
#include "filters/biquad_designer.h"

#include <cstddef>
#include <cstdint>

// Lanes where GCC's 4-lane vectors become vector code with the scalar arithmetic's bits: SSE2
// and AArch64's NEON. Not 32-bit ARM, even with NEON in its baseline: its NEON flushes
// subnormals whatever the mode, so GCC spells the lanes out in scalar VFP code, dearer than
// the plain loop (clang would use NEON and lose the bits outside flush-to-zero).
#if defined(__SSE2__) || defined(__aarch64__)
#define GRUNHALD_VOICING_LANES 1
#else
#define GRUNHALD_VOICING_LANES 0
#endif

namespace grunhald {

// Blocks from this length on go through the voicing chain's lanes: where they first count
// fewer instructions per sample than the scalar loop (driver default case, blocks of 4 to 20;
// aarch64 ahead from 4 samples on, x86_64 level at 6 and ahead from 8).
#if defined(__aarch64__)
inline constexpr std::uint32_t kLaneBlock = 4;
#else
inline constexpr std::uint32_t kLaneBlock = 7;
#endif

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

    // A block in place, with exactly the arithmetic of process sample by sample. Where the
    // processor has 4-lane vectors (SSE2, AArch64's NEON), blocks of kLaneBlock samples and more
    // run the eight sections side by side, one per lane; shorter ones, where filling and draining
    // the lanes would cost more than they save, and all blocks elsewhere, go sample by sample.
    void processBlock(float* __restrict x, std::uint32_t n) {
#if GRUNHALD_VOICING_LANES
        if (n >= kLaneBlock) {
            processLanes(x, n);
            return;
        }
#endif
        processScalar(x, n);
    }
    void processScalar(float* __restrict x, std::uint32_t n);
#if GRUNHALD_VOICING_LANES
    void processLanes(float* __restrict x, std::uint32_t n);
#endif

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
