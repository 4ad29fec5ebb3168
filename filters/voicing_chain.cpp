#include "filters/voicing_chain.h"

#include <array>
#include <cmath>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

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
void VoicingChain::processScalar(float* __restrict x, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        x[i] = process(x[i]);
    }
}

#if GRUNHALD_VOICING_LANES

namespace {

using Floats = float __attribute__((vector_size(16)));
using Masks = std::int32_t __attribute__((vector_size(16)));

// a3 b0 b1 b2: one ext on NEON. SSE2 has no such instruction, and GCC lowers the generic
// shuffle there to a dozen unpacks and moves; two shufps do it: a3 a3 b0 b0, then its
// elements 0 and 2 with b1 b2.
Floats shiftIn(Floats a, Floats b) {
#if defined(__SSE2__)
    const __m128 t = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 3, 3));
    return _mm_shuffle_ps(t, b, _MM_SHUFFLE(2, 1, 2, 0));
#elif defined(__clang__)
    return __builtin_shufflevector(a, b, 3, 4, 5, 6);
#else
    return __builtin_shuffle(a, b, Masks{3, 4, 5, 6});
#endif
}

// The eight sections as eight lanes, sections 0-3 in `lo` and 4-7 in `hi`. On step t lane k
// filters sample t - k: its input is what lane k - 1 gave on step t - 1, so each section still
// does exactly its own arithmetic on exactly its own input, in the same order.
struct Lanes {
    Floats b0[2], b1[2], b2[2], a1[2], a2[2];
    Floats s1[2], s2[2];
    Floats y[2]; // the outputs of the last step

    // The eight sections in the order the signal passes them (const or not, as the chain).
    template <typename Chain> static auto sections(Chain& c) {
        return std::array{&c.stages[0], &c.stages[1], &c.stages[2], &c.stages[3],
                          &c.stages[4], &c.stages[5], &c.stages[6], &c.lowCut};
    }

    explicit Lanes(const VoicingChain& c) {
        const auto q = sections(c);
        for (int h = 0; h < 2; ++h) {
            for (int k = 0; k < 4; ++k) {
                const Biquad& b = *q[4 * h + k];
                b0[h][k] = b.coeffs.b0;
                b1[h][k] = b.coeffs.b1;
                b2[h][k] = b.coeffs.b2;
                a1[h][k] = b.coeffs.a1;
                a2[h][k] = b.coeffs.a2;
                s1[h][k] = b.s1;
                s2[h][k] = b.s2;
            }
            y[h] = Floats{};
        }
    }

    void store(VoicingChain& c) const {
        const auto q = sections(c);
        for (int h = 0; h < 2; ++h) {
            for (int k = 0; k < 4; ++k) {
                q[4 * h + k]->s1 = s1[h][k];
                q[4 * h + k]->s2 = s2[h][k];
            }
        }
    }

    // One step with sample `in` entering lane 0; returns what leaves lane 7. Lanes whose
    // `active` is false keep their state (the pipeline's empty slots at the chunk's edges).
    template <bool Masked>
    float step(float in, Masks activeLo = Masks{}, Masks activeHi = Masks{}) {
        const Floats xs = {in, in, in, in};
        const Floats x0 = shiftIn(xs, y[0]);
        const Floats x1 = shiftIn(y[0], y[1]);
        const Floats y0 = s1[0] + b0[0] * x0;
        const Floats y1 = s1[1] + b0[1] * x1;
        const Floats n10 = s2[0] + b1[0] * x0 - a1[0] * y0;
        const Floats n11 = s2[1] + b1[1] * x1 - a1[1] * y1;
        const Floats n20 = b2[0] * x0 - a2[0] * y0;
        const Floats n21 = b2[1] * x1 - a2[1] * y1;
        if (Masked) {
            s1[0] = activeLo ? n10 : s1[0];
            s1[1] = activeHi ? n11 : s1[1];
            s2[0] = activeLo ? n20 : s2[0];
            s2[1] = activeHi ? n21 : s2[1];
        } else {
            s1[0] = n10;
            s1[1] = n11;
            s2[0] = n20;
            s2[1] = n21;
        }
        y[0] = y0;
        y[1] = y1;
        return y1[3];
    }
};

constexpr std::uint32_t kDepth = 8; // lanes, so the pipeline's length in steps

} // namespace

// Step t takes sample t into lane 0 and hands sample t - 7 out of lane 7. Steps 0-6 fill the
// pipeline and steps n..n+6 drain it; on those, lane k works only while 0 <= t - k < n.
void VoicingChain::processLanes(float* __restrict x, std::uint32_t n) {
    Lanes l(*this);
    const Masks lo = {0, 1, 2, 3};
    const Masks hi = {4, 5, 6, 7};
    const std::int32_t count = static_cast<std::int32_t>(n);
    const std::uint32_t fill = n < kDepth - 1 ? n : kDepth - 1;
    std::uint32_t t = 0;
    for (; t < fill; ++t) {
        const std::int32_t s = static_cast<std::int32_t>(t);
        l.step<true>(x[t], lo <= s, hi <= s);
    }
    for (t = kDepth - 1; t < n; ++t) {
        x[t - (kDepth - 1)] = l.step<false>(x[t]);
    }
    for (t = n; t < n + kDepth - 1; ++t) {
        const std::int32_t s = static_cast<std::int32_t>(t);
        const float out =
            l.step<true>(0.0f, (lo <= s) & (lo > s - count), (hi <= s) & (hi > s - count));
        if (t >= kDepth - 1) {
            x[t - (kDepth - 1)] = out;
        }
    }
    l.store(*this);
}

#endif

} // namespace grunhald
