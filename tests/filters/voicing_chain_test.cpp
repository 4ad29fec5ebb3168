#include "filters/voicing_chain.h"
#include "rounding_bound.h"
#include "support/random.h"
#include "support/response.h"
#include "support/signals.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace grunhald {
namespace {

using test::expectCoeffsNear;

using test::response;
using test::toDb;

constexpr std::size_t kSections = kVoicingStages + 1; // seven designed stages and the low cut

const Biquad& section(const VoicingChain& chain, std::size_t i) {
    return i < kVoicingStages ? chain.stages[i] : chain.lowCut;
}

VoicingChain designedChain(float fs) {
    VoicingChain chain;
    chain.setSampleRate(fs);
    return chain;
}

// Drives the chain with a deterministic, broadband signal so that every state word moves.
void excite(VoicingChain& chain, int samples) {
    for (const float x : test::whiteNoise(static_cast<std::size_t>(samples))) {
        chain.process(x);
    }
}

// b0, b1, b2, a1, a2 of stages 0..6 and the low cut. 1e-6 covers the differences between math
// libraries and fused or unfused multiply-adds.
const BiquadCoeffs kAt48000[kSections] = {
    {0.99623448f, -1.992469f, 0.99623448f, -1.9923756f, 0.99256229f},
    {0.99504435f, -1.9900887f, 0.99504435f, -1.9900764f, 0.99010098f},
    {0.99144262f, -1.9607993f, 0.97212201f, -1.9607993f, 0.96356475f},
    {1.1107942f, -1.6903121f, 0.68800986f, -1.6903121f, 0.79880416f},
    {0.93508625f, -0.43188941f, 0.73360699f, -0.43188941f, 0.6686933f},
    {0.065839f, 0.131678f, 0.065839f, -1.5045577f, 0.76791364f},
    {0.25340396f, 0.50680792f, 0.25340396f, -0.50822675f, 0.5218426f},
    {0.99479121f, -0.99479121f, 0.0f, -0.98958248f, 0.0f},
};

const BiquadCoeffs kAt44100[kSections] = {
    {0.99589831f, -1.9917966f, 0.99589831f, -1.991686f, 0.99190724f},
    {0.99460781f, -1.9892156f, 0.99460781f, -1.9892011f, 0.98923016f},
    {0.99070174f, -1.9571389f, 0.96970809f, -1.9571389f, 0.96040982f},
    {1.1191263f, -1.6564647f, 0.66454732f, -1.6564647f, 0.7836737f},
    {0.93377775f, -0.24185495f, 0.72823733f, -0.24185495f, 0.66201508f},
    {0.076934367f, 0.15386873f, 0.076934367f, -1.4443157f, 0.7520532f},
    {0.29083282f, 0.58166564f, 0.29083282f, -0.34675655f, 0.51008785f},
    {0.99433321f, -0.99433321f, 0.0f, -0.98866642f, 0.0f},
};

// Whole-chain magnitude at 48000 Hz.
const struct {
    double hz;
    double db;
} kVoicingCurve[] = {
    {20.0, -54.035}, {80.0, -4.881},   {104.6, 2.089},   {405.5, -5.030},
    {1000.0, 1.149}, {2666.8, 10.067}, {4223.4, 10.132}, {10000.0, -17.628},
};

TEST(VoicingChain, StartsAsEightIdentitySectionsAtRest) {
    const VoicingChain chain;
    for (std::size_t i = 0; i < kSections; ++i) {
        SCOPED_TRACE(testing::Message() << "section " << i);
        const Biquad& s = section(chain, i);
        EXPECT_EQ(s.coeffs.b0, 1.0f);
        EXPECT_EQ(s.coeffs.b1, 0.0f);
        EXPECT_EQ(s.coeffs.b2, 0.0f);
        EXPECT_EQ(s.coeffs.a1, 0.0f);
        EXPECT_EQ(s.coeffs.a2, 0.0f);
        EXPECT_EQ(s.s1, 0.0f);
        EXPECT_EQ(s.s2, 0.0f);
    }
}

TEST(VoicingChain, DesignsReferenceCoefficients) {
    const struct {
        float fs;
        const BiquadCoeffs* table;
    } rates[] = {{48000.0f, kAt48000}, {44100.0f, kAt44100}};
    for (const auto& r : rates) {
        const VoicingChain chain = designedChain(r.fs);
        for (std::size_t i = 0; i < kSections; ++i) {
            SCOPED_TRACE(testing::Message() << "section " << i << " at " << r.fs);
            expectCoeffsNear(section(chain, i).coeffs, r.table[i], 1e-6);
        }
    }
}

TEST(VoicingChain, LowCutIsFirstOrderHighPassAt80Hz) {
    for (float fs : {8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        SCOPED_TRACE(testing::Message() << "rate " << fs);
        const BiquadCoeffs c = designedChain(fs).lowCut.coeffs;
        EXPECT_EQ(c.b1, -c.b0);
        EXPECT_EQ(c.b2, 0.0f);
        EXPECT_EQ(c.a2, 0.0f);
        // Prewarped first order: half power at 80 Hz and unity at Nyquist. The coefficients
        // are designed in double precision and rounded once: half a unit in the last place
        // each, one allowed.
        EXPECT_NEAR(test::magnitudeDb(c, 80.0, fs), 10.0 * std::log10(0.5),
                    test::roundingBoundDb(c, 80.0, fs, 1.0));
        EXPECT_NEAR(test::magnitudeDb(c, 0.5 * fs, fs), 0.0,
                    test::roundingBoundDb(c, 0.5 * fs, fs, 1.0));
    }
}

TEST(VoicingChain, MagnitudeResponseMatchesVoicingCurve) {
    const VoicingChain chain = designedChain(48000.0f);
    for (const auto& point : kVoicingCurve) {
        std::complex<double> h = 1.0;
        for (std::size_t i = 0; i < kSections; ++i) {
            h *= response(section(chain, i).coeffs, point.hz, 48000.0);
        }
        EXPECT_NEAR(toDb(std::abs(h)), point.db, 0.01) << point.hz << " Hz";
    }
}

TEST(VoicingChain, ProcessRunsAllSectionsInSeries) {
    // A sine through process(), settled for one second, then fitted with a sin + cos pair in
    // double precision: its amplitude is the chain's gain at that frequency. The fit removes
    // window effects, and float processing noise stays far below the curve's 0.01 dB.
    const double fs = 48000.0;
    for (const auto& point : kVoicingCurve) {
        VoicingChain chain = designedChain(float(fs));
        const double w = 2.0 * M_PI * point.hz / fs;
        double ss = 0.0, sc = 0.0, cc = 0.0, ys = 0.0, yc = 0.0;
        for (int n = 0; n < 96000; ++n) {
            const double y = chain.process(float(std::sin(w * n)));
            if (n >= 48000) {
                const double s = std::sin(w * n);
                const double c = std::cos(w * n);
                ss += s * s;
                sc += s * c;
                cc += c * c;
                ys += y * s;
                yc += y * c;
            }
        }
        const double det = ss * cc - sc * sc;
        const double a = (ys * cc - yc * sc) / det;
        const double b = (yc * ss - ys * sc) / det;
        EXPECT_NEAR(toDb(std::hypot(a, b)), point.db, 0.01) << point.hz << " Hz";
    }
}

TEST(VoicingChain, RejectsDc) {
    VoicingChain chain = designedChain(48000.0f);
    for (int n = 0; n < 48000; ++n) {
        const float y = chain.process(1.0f);
        if (n >= 4800) {
            ASSERT_LT(std::fabs(y), 1e-6f) << "sample " << n;
        }
    }
}

// Block processing against process() sample by sample: every output and every state word the
// same bits, for every block length up to past the chunk (where the sections run side by side
// in vector lanes, lengths below the lanes' depth fill and drain them at once), at several
// rates, on a signal that is loud, quiet, near the smallest normal and exactly silent by turns.
TEST(VoicingChain, BlocksMatchSampleBySampleBitForBit) {
    test::Rng rng(19);
    for (const float fs : {48000.0f, 44100.0f, 96000.0f, 8000.0f}) {
        VoicingChain blocks = designedChain(fs);
        VoicingChain samples = designedChain(fs);
        // Every path the chain has: processBlock, and the lanes and the scalar loop directly.
        void (VoicingChain::*paths[])(float*, std::uint32_t) = {
            &VoicingChain::processBlock,
#if GRUNHALD_VOICING_LANES
            &VoicingChain::processLanes,
#endif
            &VoicingChain::processScalar,
        };
        for (auto path : paths) {
            for (std::uint32_t n = 0; n <= 140; ++n) {
                std::vector<float> x(n);
                const float scale =
                    std::array<float, 4>{1.0f, 1e-3f, 0x1p-120f, 0.0f}[rng.below(4)];
                for (float& v : x) {
                    v = scale * rng.range(-1.0f, 1.0f);
                }
                std::vector<float> y = x;
                (blocks.*path)(y.data(), n);
                for (std::uint32_t i = 0; i < n; ++i) {
                    const float expected = samples.process(x[i]);
                    ASSERT_EQ(0, std::memcmp(&expected, &y[i], sizeof(float)))
                        << fs << " Hz, block " << n << ", sample " << i;
                }
                for (std::size_t k = 0; k < kSections; ++k) {
                    const Biquad& a = section(blocks, k);
                    const Biquad& b = section(samples, k);
                    ASSERT_EQ(0, std::memcmp(&a.s1, &b.s1, sizeof(float)))
                        << fs << " Hz, block " << n << ", section " << k;
                    ASSERT_EQ(0, std::memcmp(&a.s2, &b.s2, sizeof(float)))
                        << fs << " Hz, block " << n << ", section " << k;
                }
            }
        }
    }
}

TEST(VoicingChain, SilenceAfterResetStaysExactlySilent) {
    VoicingChain chain = designedChain(48000.0f);
    excite(chain, 5000);
    chain.reset();
    for (std::size_t i = 0; i < kSections; ++i) {
        EXPECT_EQ(section(chain, i).s1, 0.0f) << "section " << i;
        EXPECT_EQ(section(chain, i).s2, 0.0f) << "section " << i;
    }
    for (int n = 0; n < 4800; ++n) {
        ASSERT_EQ(chain.process(0.0f), 0.0f) << "sample " << n;
    }
}

TEST(VoicingChain, ClampsHighRowsBelowNyquistAtLowRates) {
    // At 8000 Hz the designer's guard is 0.49 * 8000 = 3920 Hz: rows 4, 5 and 6 (10000, 4223.4
    // and 9398.8 Hz) are designed there with their own Q and gain; rows 0..3 lie below it.
    const float fs = 8000.0f;
    const VoicingChain chain = designedChain(fs);
    for (std::size_t i = 0; i < kVoicingStages; ++i) {
        const FilterSpec& row = kVoicingTable[i];
        const float f = i >= 4 ? 3920.0f : row.frequency;
        BiquadCoeffs expected;
        designBiquad(expected, row.type, fs, f, row.q, row.gainDb);
        EXPECT_EQ(chain.stages[i].coeffs, expected) << "stage " << i;
    }
    for (std::size_t i = 0; i < kSections; ++i) {
        // Poles inside the unit circle: |a2| < 1 and |a1| < 1 + a2.
        const BiquadCoeffs& c = section(chain, i).coeffs;
        EXPECT_LT(std::fabs(c.a2), 1.0f) << "section " << i;
        EXPECT_LT(std::fabs(c.a1), 1.0f + c.a2) << "section " << i;
    }
}

TEST(VoicingChain, SampleRateKeepsStateAndResetKeepsCoefficients) {
    VoicingChain chain = designedChain(48000.0f);
    excite(chain, 1000);

    const VoicingChain before = chain;
    chain.setSampleRate(44100.0f);
    for (std::size_t i = 0; i < kSections; ++i) {
        SCOPED_TRACE(testing::Message() << "section " << i);
        EXPECT_NE(section(before, i).s1, 0.0f);
        EXPECT_EQ(section(chain, i).s1, section(before, i).s1);
        EXPECT_EQ(section(chain, i).s2, section(before, i).s2);
        EXPECT_EQ(section(chain, i).coeffs, section(designedChain(44100.0f), i).coeffs);
    }

    const VoicingChain designed = chain;
    chain.reset();
    for (std::size_t i = 0; i < kSections; ++i) {
        EXPECT_EQ(section(chain, i).coeffs, section(designed, i).coeffs) << "section " << i;
    }
}

} // namespace
} // namespace grunhald
