// The digital design: reference targets, the real pole, knob mapping, stability everywhere, and
// the cascade's response against the analog transfer function.

#include "tonestack/tone_stack.h"

#include "support/response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

namespace grunhald {
namespace {

using cplx = std::complex<double>;

ToneStack designed(float bass, float mid, float treble, double fs) {
    ToneStack ts;
    ts.setSampleRate(fs);
    ts.setControls(bass, mid, treble);
    ts.reset();
    return ts;
}

// Distance in units in the last place between two finite floats.
std::int64_t ulpDistance(float a, float b) {
    auto ordered = [](float f) {
        std::int32_t i;
        std::memcpy(&i, &f, sizeof i);
        return i < 0 ? std::int64_t{INT32_MIN} - i : std::int64_t{i};
    };
    const std::int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

// All roots of c[0] + c[1] x + ... + c[n] x^n (c[n] != 0) by the Durand-Kerner iteration.
std::vector<std::complex<long double>> polynomialRoots(std::vector<long double> c) {
    while (c.back() == 0.0L) {
        c.pop_back();
    }
    const std::size_t n = c.size() - 1;
    const long double lead = c[n];
    for (long double& v : c) {
        v /= lead;
    }
    using lcplx = std::complex<long double>;
    // Start on a circle of the roots' size: the geometric mean of their magnitudes.
    const long double radius = std::pow(std::fabs(c[0]), 1.0L / n);
    std::vector<lcplx> z(n);
    for (std::size_t i = 0; i < n; ++i) {
        z[i] = std::polar(radius, 0.4L + 2.0L * static_cast<long double>(M_PI) * i / n);
    }
    auto eval = [&](lcplx x) {
        lcplx acc = c[n];
        for (std::size_t k = n; k-- > 0;) {
            acc = acc * x + c[k];
        }
        return acc;
    };
    for (int iter = 0; iter < 500; ++iter) {
        for (std::size_t i = 0; i < n; ++i) {
            lcplx den = 1.0L;
            for (std::size_t j = 0; j < n; ++j) {
                if (j != i) {
                    den *= z[i] - z[j];
                }
            }
            z[i] -= eval(z[i]) / den;
        }
    }
    return z;
}

// The real root of 1 + den1 s + den2 s^2 + den3 s^3 nearest to zero.
double lowestRealPole(const AnalogCoeffs& a) {
    const auto roots = polynomialRoots({1.0L, a.den1, a.den2, a.den3});
    double best = 0.0;
    bool found = false;
    for (const auto& z : roots) {
        if (std::fabs(z.imag()) <= 1e-9L * std::fabs(z.real()) &&
            (!found || std::fabs(z.real()) < std::fabs(best))) {
            best = static_cast<double>(z.real());
            found = true;
        }
    }
    EXPECT_TRUE(found);
    return best;
}

// Roots of z^2 + a1 z + a2, in double from the stored single-precision coefficients.
std::array<cplx, 2> sectionPoles(const BiquadCoeffs& c) {
    const double a1 = c.a1;
    const double a2 = c.a2;
    const cplx root = std::sqrt(cplx(a1 * a1 - 4.0 * a2));
    const cplx q = -0.5 * (a1 + (a1 >= 0 ? root : -root));
    if (q == 0.0) {
        return {cplx(0.0), cplx(0.0)};
    }
    return {q, a2 / q};
}

struct DesignRow {
    float bass, mid, treble;
    double fs;
    double r;
    std::array<float, 5> first;  // b0, b1, b2, a1, a2
    std::array<float, 5> second; // b0, b1, b2, a1, a2
};

void expectTargets(const BiquadCoeffs& c, const std::array<float, 5>& ref, const char* what) {
    const float got[5] = {c.b0, c.b1, c.b2, c.a1, c.a2};
    const char* names[5] = {"b0", "b1", "b2", "a1", "a2"};
    for (int i = 0; i < 5; ++i) {
        if (ref[i] == 0.0f) {
            EXPECT_EQ(got[i], 0.0f) << what << ' ' << names[i];
        } else {
            // The quoted nine digits identify a float; the design may differ by one unit.
            EXPECT_LE(ulpDistance(got[i], ref[i]), 1)
                << what << ' ' << names[i] << ": " << got[i] << " vs " << ref[i];
        }
    }
}

TEST(ToneStackDesign, TargetsAndRealPoleMatchReferenceDesigns) {
    const DesignRow rows[] = {
        {0.5f,
         0.5f,
         0.5f,
         48000.0,
         -243.678714211,
         {0.997468114f, -0.997468114f, 0.0f, -0.994936228f, 0.0f},
         {0.504922271f, -0.934517086f, 0.43429029f, -1.67601621f, 0.684580207f}},
        {0.5f,
         0.5f,
         0.5f,
         44100.0,
         -243.678714211,
         {0.997244835f, -0.997244835f, 0.0f, -0.99448961f, 0.0f},
         {0.501075566f, -0.920875788f, 0.425284237f, -1.65153801f, 0.661540329f}},
        {0.0f,
         1.0f,
         0.5f,
         48000.0,
         -305.631353091,
         {0.99682647f, -0.99682647f, 0.0f, -0.99365288f, 0.0f},
         {0.573125541f, 0.0787495002f, -0.494376063f, 0.285590947f, -0.714391947f}},
        {1.0f,
         1.0f,
         1.0f,
         48000.0,
         -78.8974539665,
         {0.999178827f, -0.999178827f, 0.0f, -0.998357654f, 0.0f},
         {0.860400736f, -1.62237608f, 0.765446007f, -1.65371728f, 0.658411503f}},
        {0.0f,
         0.0f,
         0.0f,
         48000.0,
         -390.2536094,
         {0.995951295f, -0.995951295f, 0.0f, -0.991902649f, 0.0f},
         {0.0119306091f, 0.00249054004f, -0.00944006909f, -1.61902964f, 0.644872248f}},
    };
    for (const DesignRow& row : rows) {
        SCOPED_TRACE(testing::Message() << "bass=" << row.bass << " mid=" << row.mid
                                        << " treble=" << row.treble << " fs=" << row.fs);
        const ToneStack ts = designed(row.bass, row.mid, row.treble, row.fs);
        // Twelve significant digits; the last row is quoted to ten.
        const double digits = row.r == -390.2536094 ? 10 : 12;
        const double halfUnit =
            0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(row.r))) - (digits - 1));
        EXPECT_NEAR(lowestRealPole(ts.analog), row.r, halfUnit);
        expectTargets(ts.firstOrder.target, row.first, "first order");
        expectTargets(ts.secondOrder.target, row.second, "second order");
        // The design is in force: no glide pending after the reset.
        EXPECT_TRUE(ts.firstOrder.filter.coeffs == ts.firstOrder.target);
        EXPECT_TRUE(ts.secondOrder.filter.coeffs == ts.secondOrder.target);
    }
}

TEST(ToneStackDesign, DegenerateCornerClampsTheFarPoleJustInsideMinusOne) {
    const ToneStack ts = designed(0.0f, 1.0f, 0.5f, 48000.0);
    const auto poles = sectionPoles(ts.secondOrder.target);
    const cplx clamped = poles[0].real() < poles[1].real() ? poles[0] : poles[1];
    const cplx other = poles[0].real() < poles[1].real() ? poles[1] : poles[0];
    // Rounding a1 and a2 to single precision (half units 1.5e-8 and 3e-8) moves roots 1.7 apart
    // by less than 3e-8; the quoted 0.714399063 adds 5e-10.
    EXPECT_NEAR(clamped.real(), -0.99999, 3e-8);
    EXPECT_NEAR(other.real(), 0.714399063, 3.1e-8);
    EXPECT_EQ(clamped.imag(), 0.0);
    EXPECT_EQ(other.imag(), 0.0);
}

TEST(ToneStackDesign, BassTaperAndClampsGivePotPositions) {
    struct Case {
        float bass;
        double pot;
    };
    // 81^x rounds to a few units of 2^-52 in exp; (81^x - 1)/80 keeps that within 1e-16.
    const Case taper[] = {
        {0.0f, 0.0}, {0.25f, 0.025}, {0.5f, 0.1}, {0.75f, 0.325}, {-0.5f, 0.0}, {-1e-30f, 0.0},
    };
    ToneStack ts;
    for (const Case& c : taper) {
        ts.setControls(c.bass, 0.5f, 0.5f);
        EXPECT_NEAR(ts.bassPot, c.pot, 1e-16) << "bass=" << c.bass;
    }
    for (float bass : {1.0f, 1.0000001f, 2.0f, 1e30f}) {
        ts.setControls(bass, 0.5f, 0.5f);
        EXPECT_EQ(ts.bassPot, 1.0) << "bass=" << bass;
    }
    ts.setControls(0.0f, 0.5f, 0.5f);
    EXPECT_EQ(ts.bassPot, 0.0);

    struct Clamp {
        float in;
        double out;
    };
    const Clamp clamps[] = {
        {-0.5f, 0.0}, {0.0f, 0.0}, {0.3f, double(0.3f)}, {1.0f, 1.0}, {1.5f, 1.0}, {-1e-30f, 0.0},
    };
    for (const Clamp& c : clamps) {
        ts.setControls(0.5f, c.in, 0.2f);
        EXPECT_EQ(ts.midPot, c.out) << "mid=" << c.in;
        EXPECT_EQ(ts.treblePot, double(0.2f));
        ts.setControls(0.5f, 0.2f, c.in);
        EXPECT_EQ(ts.treblePot, c.out) << "treble=" << c.in;
        EXPECT_EQ(ts.midPot, double(0.2f));
    }
}

TEST(ToneStackDesign, EveryPoleStaysInsideTheClampAtEveryKnobAndRate) {
    const float basses[] = {0.0f, 1e-7f, 1e-5f, 1e-3f, 0.01f, 0.1f, 0.5f, 0.9f, 1.0f};
    const float mids[] = {0.0f, 0.1f, 0.5f, 0.9f, 0.999f, 0.99999f, 0.99999994f, 1.0f};
    const float trebles[] = {0.0f, 0.001f, 0.5f, 0.999f, 1.0f};
    const double rates[] = {8000,  11025, 16000, 22050,  32000, 44100,
                            48000, 88200, 96000, 176400, 192000};
    for (double fs : rates) {
        ToneStack ts;
        ts.setSampleRate(fs);
        for (float b : basses) {
            for (float m : mids) {
                for (float t : trebles) {
                    ts.setControls(b, m, t);
                    for (const RampedBiquad* section : {&ts.firstOrder, &ts.secondOrder}) {
                        const BiquadCoeffs& c = section->target;
                        const auto z = sectionPoles(c);
                        // Rounding a1 and a2 to single precision (half units u1, u2) moves a
                        // simple root by at most (u1 |z| + u2) / |z1 - z2|; conjugate roots have
                        // |z|^2 = a2, so u2 bounds their growth as well.
                        const double u1 =
                            0.5 * (std::nextafter(std::fabs(c.a1), 4.0f) - std::fabs(c.a1));
                        const double u2 =
                            0.5 * (std::nextafter(std::fabs(c.a2), 4.0f) - std::fabs(c.a2));
                        const double sep = std::abs(z[0] - z[1]);
                        const double slack = z[0].imag() != 0.0 ? u2 : (u1 + u2) / sep;
                        for (const cplx& p : z) {
                            EXPECT_LE(std::abs(p), 0.99999 + slack)
                                << "fs=" << fs << " bass=" << b << " mid=" << m << " treble=" << t
                                << " pole=" << p;
                        }
                    }
                    EXPECT_EQ(ts.firstOrder.target.b2, 0.0f);
                    EXPECT_EQ(ts.firstOrder.target.a2, 0.0f);
                    EXPECT_EQ(ts.firstOrder.target.b1, -ts.firstOrder.target.b0);
                }
            }
        }
    }
}

// Relative change of one section's response that rounding its designed coefficients to single
// precision can cause at z^-1 = w (to first order): sum |dB_k| / |B| + sum |dA_k| / |A|, each
// coefficient off by at most half a unit in its last place.
double roundingBound(const BiquadCoeffs& c, cplx w) {
    auto half = [](float v) {
        const float a = std::fabs(v);
        return 0.5 * (double(std::nextafter(a, 4.0f)) - a);
    };
    const cplx B = double(c.b0) + w * (double(c.b1) + w * double(c.b2));
    const cplx A = 1.0 + w * (double(c.a1) + w * double(c.a2));
    return (half(c.b0) + half(c.b1) + half(c.b2)) / std::abs(B) +
           (half(c.a1) + half(c.a2)) / std::abs(A);
}

cplx analogResponse(const AnalogCoeffs& a, cplx s) {
    return ((a.num3 * s + a.num2) * s + a.num1) * s /
           (((a.den3 * s + a.den2) * s + a.den1) * s + 1.0);
}

TEST(ToneStackDesign, CascadeEqualsAnalogResponseAtWarpedFrequencies) {
    struct Knobs {
        float bass, mid, treble;
    };
    // Away from the bass 0 / mid 1 corner, where no pole clamp acts.
    const Knobs knobs[] = {{0.5f, 0.5f, 0.5f}, {1, 1, 1},    {0, 0, 0},       {0.2f, 0.8f, 0.3f},
                           {1, 0, 0.7f},       {0, 0.5f, 1}, {0.9f, 0.1f, 0}, {0.3f, 1, 1}};
    for (double fs : {8000.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        for (const Knobs& k : knobs) {
            const ToneStack ts = designed(k.bass, k.mid, k.treble, fs);
            const BiquadCoeffs& c1 = ts.firstOrder.target;
            const BiquadCoeffs& c2 = ts.secondOrder.target;
            for (double f : {10.0, 50.0, 200.0, 1000.0, 3000.0, 0.3 * fs, 0.49 * fs}) {
                const cplx w = test::unitDelay(f, fs);
                const cplx z = 1.0 / w;
                const cplx s = 2.0 * fs * (z - 1.0) / (z + 1.0);
                const cplx digital = test::response(c1, f, fs) * test::response(c2, f, fs);
                const cplx analog = analogResponse(ts.analog, s);
                const double err = std::abs(digital / analog - 1.0);
                // Single-precision coefficient rounding, plus 1e-12 for the double arithmetic.
                const double tol = roundingBound(c1, w) + roundingBound(c2, w) + 1e-12;
                EXPECT_LE(err, tol) << "fs=" << fs << " f=" << f << " bass=" << k.bass
                                    << " mid=" << k.mid << " treble=" << k.treble;
            }
        }
    }
}

TEST(ToneStackDesign, DefaultKnobsAtOneKilohertzShowBilinearWarping) {
    const ToneStack ts = designed(0.5f, 0.5f, 0.5f, 48000.0);
    const double digitalDb =
        test::toDb(std::abs(test::response(ts.firstOrder.target, 1000, 48000) *
                            test::response(ts.secondOrder.target, 1000, 48000)));
    const double analogDb =
        test::toDb(std::abs(analogResponse(ts.analog, cplx(0.0, 2.0 * M_PI * 1000.0))));
    // Both quoted to four decimals.
    EXPECT_NEAR(digitalDb, -12.5555, 0.00005);
    EXPECT_NEAR(analogDb, -12.5601, 0.00005);
}

} // namespace
} // namespace grunhald
