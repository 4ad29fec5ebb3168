/*
 * Tests designBiquad, which writes filter coefficients into a record the caller owns. One group of
 * tests compares designs with fixed reference numbers; the others compare one design with another,
 * or with the identity, to pin how limits, odd inputs and old record contents are handled. Most go
 * through design(), which starts from a default record, while tests about what the call overwrites
 * or leaves alone fill the record themselves first. The two tables feed several tests, so a new
 * row is checked in each of them.
 */
#include "filters/biquad_designer.h"
#include "support/response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace grunhald {
namespace {

using test::expectCoeffsNear;

constexpr float kFs = 48000.0f;

// Returns the default record unchanged if designBiquad writes nothing, so a coefficient it forgot
// to set would show up here as its default value.
BiquadCoeffs design(BiquadType type, float fs, float f, float q, float gainDb) {
    BiquadCoeffs c;
    designBiquad(c, type, fs, f, q, gainDb);
    return c;
}

struct DesignCase {
    BiquadType type;
    float frequency;
    float q;
    float gainDb;
    // The denominator is 1 + a1 z^-1 + a2 z^-2, already divided by its leading term. In the first
    // low-pass row, at 0 Hz, the numerator sums to 0.263356 and 1 - 1.5045577 + 0.76791364 gives
    // the same, a gain of 1.
    BiquadCoeffs expected; // b0, b1, b2, a1, a2
};

// Reference designs at 48000 Hz. 1e-6 covers the differences between math libraries'
// single-precision tan, sin/cos and exp, and fused or unfused multiply-adds.
const DesignCase kReferenceDesigns[] = {
    {BiquadType::LowPass,
     4223.4f,
     2.0f,
     0.0f,
     {0.065839f, 0.131678f, 0.065839f, -1.5045577f, 0.76791364f}},
    {BiquadType::HighPass,
     104.6f,
     1.834f,
     0.0f,
     {0.99623448f, -1.992469f, 0.99623448f, -1.9923756f, 0.99256229f}},
    {BiquadType::HighPass,
     1.0f,
     0.707f,
     0.0f,
     {0.99990737f, -1.9998147f, 0.99990737f, -1.9998147f, 0.99981481f}},
    {BiquadType::BandPass,
     1000.0f,
     0.707f,
     0.0f,
     {0.084508888f, 0.0f, -0.084508888f, -1.8153179f, 0.83098221f}},
    {BiquadType::Notch,
     1000.0f,
     0.707f,
     0.0f,
     {0.9154911f, -1.8153179f, 0.9154911f, -1.8153179f, 0.83098221f}},
    {BiquadType::Peak,
     2666.8f,
     1.529f,
     6.45f,
     {1.1107942f, -1.6903121f, 0.68800986f, -1.6903121f, 0.79880416f}},
    {BiquadType::Peak,
     405.5f,
     2.696f,
     -5.51f,
     {0.99144262f, -1.9607993f, 0.97212201f, -1.9607993f, 0.96356475f}},
    {BiquadType::LowShelf,
     200.0f,
     0.707f,
     6.0f,
     {1.0064466f, -1.9686078f, 0.96311462f, -1.9688457f, 0.9693234f}},
    {BiquadType::HighShelf,
     5000.0f,
     0.707f,
     -6.0f,
     {0.58480418f, -0.56492072f, 0.19976738f, -1.2364701f, 0.45612097f}},
    {BiquadType::AllPass,
     1000.0f,
     0.707f,
     0.0f,
     {0.83098215f, -1.8153179f, 1.0f, -1.8153179f, 0.83098215f}},
    {BiquadType::Bypass, 1000.0f, 0.707f, 0.0f, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
};

TEST(BiquadDesigner, MatchesReferenceDesigns) {
    for (const DesignCase& row : kReferenceDesigns) {
        SCOPED_TRACE(testing::Message()
                     << "type " << static_cast<int>(row.type) << " at " << row.frequency << " Hz");
        expectCoeffsNear(design(row.type, kFs, row.frequency, row.q, row.gainDb), row.expected,
                         1e-6);
    }
}

TEST(BiquadDesigner, OverwritesEveryCoefficient) {
    // A record full of garbage must come out identical to one designed from the identity.
    for (const DesignCase& row : kReferenceDesigns) {
        // None of these values occurs in the reference rows. The band-pass b1 shows why this
        // matters: it must be 0, which a default record holds already, so only a record starting
        // at 3 reveals a missing write.
        BiquadCoeffs c{-7.0f, 3.0f, 11.0f, -5.0f, 9.0f};
        designBiquad(c, row.type, kFs, row.frequency, row.q, row.gainDb);
        EXPECT_EQ(c, design(row.type, kFs, row.frequency, row.q, row.gainDb))
            << "type " << static_cast<int>(row.type);
    }
}

// Every designed type, with a gain that the gain-using types actually use.
struct TypeAndGain {
    BiquadType type;
    float gainDb;
};
// Peak is listed twice, so that both a boost and a cut go through the frequency limits.
const TypeAndGain kAllTypes[] = {
    {BiquadType::LowPass, 0.0f},  {BiquadType::HighPass, 0.0f},   {BiquadType::BandPass, 0.0f},
    {BiquadType::Notch, 0.0f},    {BiquadType::Peak, 4.5f},       {BiquadType::Peak, -4.5f},
    {BiquadType::LowShelf, 6.0f}, {BiquadType::HighShelf, -6.0f}, {BiquadType::AllPass, 0.0f},
    {BiquadType::Bypass, 0.0f},
};

// The results must be equal exactly, not nearly: once the frequency is raised to 1 Hz, the same
// inputs go through the same arithmetic.
TEST(BiquadDesigner, FrequencyBelowOneHertzIsDesignedAtOneHertz) {
    for (const TypeAndGain& t : kAllTypes) {
        SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(t.type));
        const BiquadCoeffs atOne = design(t.type, kFs, 1.0f, 0.707f, t.gainDb);
        EXPECT_EQ(design(t.type, kFs, 0.5f, 0.707f, t.gainDb), atOne);
        EXPECT_EQ(design(t.type, kFs, 0.0f, 0.707f, t.gainDb), atOne);
        EXPECT_EQ(design(t.type, kFs, -100.0f, 0.707f, t.gainDb), atOne);
    }
}

TEST(BiquadDesigner, FrequencyAboveGuardIsDesignedAtGuard) {
    const float guard = 0.49f * kFs; // 23520 Hz
    // The product must round to exactly 23520, because other tests write the limit as that
    // literal. Neighbouring floats are about 0.002 apart here.
    ASSERT_EQ(guard, 23520.0f);
    for (const TypeAndGain& t : kAllTypes) {
        SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(t.type));
        const BiquadCoeffs atGuard = design(t.type, kFs, guard, 0.707f, t.gainDb);
        EXPECT_EQ(design(t.type, kFs, 30000.0f, 0.707f, t.gainDb), atGuard);
        EXPECT_EQ(design(t.type, kFs, 1e9f, 0.707f, t.gainDb), atGuard);
    }
    // The comparisons above would also hold if both sides were wrong in the same way, so one
    // limited design is held against fixed numbers.
    expectCoeffsNear(design(BiquadType::LowPass, kFs, 30000.0f, 0.707f, 0.0f),
                     {0.95653695f, 1.9130739f, 0.95653695f, 1.9111845f, 0.9149633f}, 1e-6);
}

// Complements the two tests above, which a limit set too tightly could pass: with a floor of 2 Hz,
// 0.5 Hz and 1 Hz would still give equal designs, but so would 1.5 Hz and 1 Hz, which must differ
// here.
TEST(BiquadDesigner, LimitsThemselvesPassUnchanged) {
    // Exactly 1 Hz and exactly 0.49 * fs are designed as given ...
    expectCoeffsNear(design(BiquadType::HighPass, kFs, 1.0f, 0.707f, 0.0f),
                     {0.99990737f, -1.9998147f, 0.99990737f, -1.9998147f, 0.99981481f}, 1e-6);
    expectCoeffsNear(design(BiquadType::LowPass, kFs, 23520.0f, 0.707f, 0.0f),
                     {0.95653695f, 1.9130739f, 0.95653695f, 1.9111845f, 0.9149633f}, 1e-6);
    // ... and frequencies just inside them are not pulled onto them.
    EXPECT_FALSE(design(BiquadType::HighPass, kFs, 1.5f, 0.707f, 0.0f) ==
                 design(BiquadType::HighPass, kFs, 1.0f, 0.707f, 0.0f));
    EXPECT_FALSE(design(BiquadType::LowPass, kFs, 23519.0f, 0.707f, 0.0f) ==
                 design(BiquadType::LowPass, kFs, 23520.0f, 0.707f, 0.0f));
}

TEST(BiquadDesigner, UnknownTypeLeavesRecordUntouched) {
    const BiquadCoeffs arbitrary{0.25f, -1.5f, 3.0f, 0.125f, -0.75f};
    for (int value : {9, -1, 1000, std::numeric_limits<int>::min()}) {
        SCOPED_TRACE(testing::Message() << "type value " << value);
        const auto type = static_cast<BiquadType>(value);

        // Also pins the defaults of BiquadCoeffs to the identity, which design() starts from.
        BiquadCoeffs identity;
        designBiquad(identity, type, kFs, 1000.0f, 0.707f, 6.0f);
        EXPECT_EQ(identity.b0, 1.0f);
        EXPECT_EQ(identity.b1, 0.0f);
        EXPECT_EQ(identity.b2, 0.0f);
        EXPECT_EQ(identity.a1, 0.0f);
        EXPECT_EQ(identity.a2, 0.0f);

        // Tells a record left alone from one reset to the identity, which the checks above cannot
        // do.
        BiquadCoeffs c = arbitrary;
        designBiquad(c, type, kFs, 1000.0f, 0.707f, 6.0f);
        EXPECT_EQ(c, arbitrary);
    }
}

// Equal numerator and denominator cancel, leaving a gain of 1 at every frequency. Negative zero is
// tried too, since it compares equal to zero yet carries a sign bit.
TEST(BiquadDesigner, PeakWithZeroGainOfEitherSignPassesThrough) {
    for (float f : {1.0f, 405.5f, 1000.0f, 10000.0f, 23520.0f}) {
        for (float q : {0.5f, 0.707f, 4.0f}) {
            SCOPED_TRACE(testing::Message() << f << " Hz, Q " << q);
            const BiquadCoeffs plus = design(BiquadType::Peak, kFs, f, q, 0.0f);
            const BiquadCoeffs minus = design(BiquadType::Peak, kFs, f, q, -0.0f);
            EXPECT_EQ(plus, minus);
            // Numerator equals denominator, up to the rounding of the reciprocal in b0.
            EXPECT_EQ(plus.b1, plus.a1);
            EXPECT_EQ(plus.b2, plus.a2);
            EXPECT_NEAR(plus.b0, 1.0f, std::numeric_limits<float>::epsilon());
        }
    }
}

TEST(BiquadDesigner, AllPassB2IsExactlyOne) {
    // The denominator a0 = 1 + alpha is divided by itself; a reciprocal times a0 would miss 1
    // for many of these.
    for (float fs : {8000.0f, 44100.0f, 48000.0f, 96000.0f}) {
        // Steps by a ratio, about ten per octave, so low frequencies are covered as densely as
        // high ones. The first value, 0.5 Hz, lies below the 1 Hz limit.
        for (float f = 0.5f; f < 0.5f * fs; f *= 1.07f) {
            for (float q : {0.1f, 0.5f, 0.707f, 1.0f, 3.3f, 40.0f}) {
                // ASSERT stops at the first mismatch, so a broken design does not report thousands
                // of combinations.
                ASSERT_EQ(design(BiquadType::AllPass, fs, f, q, 0.0f).b2, 1.0f)
                    << fs << " Hz rate, " << f << " Hz, Q " << q;
            }
        }
    }
}

TEST(BiquadDesigner, BypassIgnoresFrequencyQAndGain) {
    const BiquadCoeffs identity{1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The last row carries NaN as Q and gain: it would spread through any arithmetic into a
    // coefficient, and NaN equals nothing, so the comparison would fail.
    const struct {
        float fs, f, q, gainDb;
    } args[] = {
        {48000.0f, 1000.0f, 0.707f, 0.0f},
        {44100.0f, 0.0f, 10.0f, -30.0f},
        {8000.0f, 1e6f, 0.01f, 40.0f},
        {96000.0f, 5000.0f, nan, nan},
    };
    for (const auto& a : args) {
        // Starts away from the identity, because bypass must write its coefficients, unlike an
        // unknown type, which leaves the record as it was.
        BiquadCoeffs c{0.3f, 0.2f, 0.1f, -0.4f, 0.5f};
        designBiquad(c, BiquadType::Bypass, a.fs, a.f, a.q, a.gainDb);
        EXPECT_EQ(c, identity) << a.fs << " Hz rate, " << a.f << " Hz";
    }
}

} // namespace
} // namespace grunhald
