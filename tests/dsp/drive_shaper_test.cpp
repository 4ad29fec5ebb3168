// DriveShaper: normalization * atan(drive * u), drive = 10^(1.8 g), normalization = 1/atan(drive).

#include "dsp/drive_shaper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace grunhald {
namespace {

// The processor's +5.1 dB in front of the shaper.
const float kInputTrim = static_cast<float>(std::pow(10.0, 5.1 / 20.0));

DriveShaper shaperFor(float gain) {
    DriveShaper d;
    d.setGain(gain);
    return d;
}

// The curve in double precision from its definition.
double exactCurve(double gain, double u) {
    const double drive = std::pow(10.0, 1.8 * gain);
    return std::atan(drive * u) / std::atan(drive);
}

TEST(DriveShaper, ConstructedAtUnityDrive) {
    const DriveShaper d;
    EXPECT_EQ(d.drive, 1.0f);
    EXPECT_FLOAT_EQ(d.normalization, 1.2732395f);
}

TEST(DriveShaper, DriveAndNormalizationByGain) {
    struct Case {
        float gain;
        float drive;
        float driveTolerance; // half a unit of the last digit given, plus an ulp
        float normalization;
    };
    const Case cases[] = {{0.0f, 1.0f, 0.0f, 1.2732395f},
                          {0.3f, 3.4673685f, 3e-7f, 0.77518628f},
                          {1.0f, 63.0957f, 5.4e-5f, 0.64310802f}};
    for (const Case& c : cases) {
        const DriveShaper d = shaperFor(c.gain);
        EXPECT_NEAR(d.drive, c.drive, c.driveTolerance) << c.gain;
        EXPECT_NEAR(d.normalization, c.normalization, 2.5e-7 * c.normalization) << c.gain;
    }
    // 36 dB per unit of gain across the range. Tolerance: the float gain times the rounded
    // constant 1.8 ln 10 (half an ulp each of an exponent up to 4.14, i.e. up to 2.6e-7
    // absolute) and expf's last bit: 5e-7 relative. The normalization is one atanf and one
    // division away from its definition: 2.5e-7 relative.
    for (int i = 0; i <= 100; ++i) {
        const float g = static_cast<float>(i) * 0.01f;
        const DriveShaper d = shaperFor(g);
        const double drive = std::pow(10.0, 1.8 * static_cast<double>(g));
        EXPECT_NEAR(d.drive, drive, 5e-7 * drive) << g;
        EXPECT_NEAR(d.normalization, 1.0 / std::atan(static_cast<double>(d.drive)),
                    2.5e-7 * d.normalization)
            << g;
    }
}

// y = process(inputTrim * x) for a few gains and arguments.
TEST(DriveShaper, CurveValuesWithInputTrim) {
    struct Case {
        float gain;
        float x;
        double expected; // rounded to 6 decimals
    };
    const Case cases[] = {
        {0.0f, 0.1f, 0.226616}, {0.0f, 1.0f, 1.354003},   {0.0f, -1.0f, -1.354003},
        {0.3f, 0.1f, 0.432313}, {0.3f, 1.0f, 1.094427},   {1.0f, 0.1f, 0.953677},
        {1.0f, 1.0f, 1.004526}, {1.0f, -0.1f, -0.953677}, {0.3f, 0.0f, 0.0},
    };
    for (const Case& c : cases) {
        const float y = shaperFor(c.gain).process(kInputTrim * c.x);
        // Against the definition: drive, product, atanf and normalization each within about an
        // ulp, 3e-7 relative in all.
        const double exact = exactCurve(c.gain, static_cast<double>(kInputTrim) * c.x);
        EXPECT_NEAR(y, exact, 3e-7 * std::fabs(exact)) << c.gain << " " << c.x;
        // Against the six-decimal table: its rounding plus the above.
        EXPECT_NEAR(y, c.expected, 5e-7 + 3e-7 * std::fabs(exact)) << c.gain << " " << c.x;
    }
}

// An argument of 1 (x = 1/inputTrim before the trim) comes out as 1 at every drive, the two
// clamped drives included.
TEST(DriveShaper, UnitArgumentGivesUnitOutputAtEveryGain) {
    for (int i = -20; i <= 30; ++i) {
        const float g = static_cast<float>(i) * 0.1f;
        const DriveShaper d = shaperFor(g);
        // normalization and atanf each within half an ulp or so of exact, plus the product:
        // 3 ulps of 1.
        EXPECT_NEAR(d.process(1.0f), 1.0f, 3.6e-7f) << g;
        EXPECT_NEAR(d.process(-1.0f), -1.0f, 3.6e-7f) << g;
        // inputTrim * 0.5559043 is 1 within an ulp; the slope at 1 is below 1.3.
        EXPECT_NEAR(d.process(kInputTrim * 0.5559043f), 1.0f, 5e-7f) << g;
        EXPECT_EQ(d.process(0.0f), 0.0f) << g;
    }
}

TEST(DriveShaper, CurveIsOdd) {
    for (const float g : {0.0f, 0.3f, 0.77f, 1.0f}) {
        const DriveShaper d = shaperFor(g);
        for (float u = 1e-6f; u < 1e8f; u *= 1.37f) {
            ASSERT_EQ(d.process(-u), -d.process(u)) << g << " " << u;
        }
    }
}

// The output approaches normalization * pi/2 and stays below it as long as atan(drive * u) is
// representably below pi/2. For larger arguments atanf returns the float nearest pi/2, which
// is 4.4e-8 above it, so the product may come out one rounding above the exact limit (it does
// at gain 0: 2.0 against 1.99999992); it never gets further.
TEST(DriveShaper, OutputBoundedByLimit) {
    for (const float g : {0.0f, 0.3f, 1.0f}) {
        const DriveShaper d = shaperFor(g);
        const double limit = static_cast<double>(d.normalization) * M_PI / 2.0;
        float previous = 0.0f;
        for (float u = 1.0f; u * d.drive <= 1e6f; u *= 1.5f) {
            const float y = d.process(u);
            ASSERT_LT(y, limit) << g << " " << u;
            ASSERT_LT(-d.process(-u), limit) << g << " " << u;
            ASSERT_GE(y, previous) << g << " " << u; // rising toward the limit
            previous = y;
        }
        const float inf = std::numeric_limits<float>::infinity();
        for (const float u : {1e10f, 1e30f, std::numeric_limits<float>::max(), inf}) {
            const float y = d.process(u);
            EXPECT_GE(y, previous) << g << " " << u;
            EXPECT_LE(y, limit * (1.0 + 0x1p-23)) << g << " " << u;
            EXPECT_EQ(d.process(-u), -y) << g << " " << u;
        }
    }
}

TEST(DriveShaper, DriveClampedAtBothLimits) {
    // exp(-2 * 4.14) = 2.5e-4, below 0.001.
    const DriveShaper low = shaperFor(-2.0f);
    EXPECT_EQ(low.drive, 0.001f);
    EXPECT_NEAR(low.normalization, 1.0 / std::atan(0.001), 6.1e-5); // one ulp at 1000
    EXPECT_FLOAT_EQ(low.normalization, 1000.0003f);
    // exp(3 * 4.14) = 2.5e5, above 10000.
    const DriveShaper high = shaperFor(3.0f);
    EXPECT_EQ(high.drive, 10000.0f);
    EXPECT_NEAR(high.normalization, 1.0 / std::atan(10000.0), 3e-8); // half an ulp
    EXPECT_FLOAT_EQ(high.normalization, 0.6366603f);
    // Far outside, too.
    EXPECT_EQ(shaperFor(-1e6f).drive, 0.001f);
    EXPECT_EQ(shaperFor(1e6f).drive, 10000.0f);
}

} // namespace
} // namespace grunhald
