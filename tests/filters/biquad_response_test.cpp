// Responses of designed sections against the analog prototypes they are bilinear transforms of.
// With prewarping at f0, the digital response at f equals the prototype's at s = j W with
// W = tan(pi f / fs) / tan(pi f0 / fs): DC maps to W = 0, f0 to W = 1, Nyquist to W = infinity.
#include "filters/biquad_designer.h"
#include "rounding_bound.h"
#include "support/response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>

namespace grunhald {
namespace {

using test::magnitudeDb;
using test::response;
using cplx = std::complex<double>;

const double kInvSqrt2 = 1.0 / std::sqrt(2.0);
const double kHalfPowerDb = 10.0 * std::log10(0.5); // -3.0103 dB

BiquadCoeffs design(BiquadType type, float fs, float f, float q, float gainDb) {
    BiquadCoeffs c;
    designBiquad(c, type, fs, f, q, gainDb);
    return c;
}

// A handful of single-precision operations (tanf, expf or sincosf, and the normalisation) stand
// behind each designed coefficient; 4 units in the last place cover them. Observed errors stay
// below 40% of the resulting bound.
constexpr double kDesignUlps = 4.0;

double roundingBound(const BiquadCoeffs& c, double f, double fs) {
    return test::roundingBound(c, f, fs, kDesignUlps);
}

double roundingBoundDb(const BiquadCoeffs& c, double f, double fs) {
    return test::roundingBoundDb(c, f, fs, kDesignUlps);
}

double warped(double f, double f0, double fs) {
    return std::tan(M_PI * f / fs) / std::tan(M_PI * f0 / fs);
}

// Gains at points where the textbook gives a closed form.
struct PointCase {
    const char* what;
    BiquadType type;
    float fs;
    float f0;
    float q;
    float gainDb;
    double probeHz; // 0 is DC; fs / 2 is written as -1
    double expectedDb;
};

const PointCase kPoints[] = {
    // Low-pass: |H(f0)| = Q, so -3.0103 dB for Q = 1/sqrt(2); unity at DC.
    {"low-pass corner", BiquadType::LowPass, 48000.0f, 1000.0f, float(kInvSqrt2), 0.0f, 1000.0,
     kHalfPowerDb},
    {"low-pass corner", BiquadType::LowPass, 44100.0f, 15000.0f, float(kInvSqrt2), 0.0f, 15000.0,
     kHalfPowerDb},
    {"low-pass corner, Q 2", BiquadType::LowPass, 48000.0f, 4223.4f, 2.0f, 0.0f, 4223.4f,
     20.0 * std::log10(2.0)},
    {"low-pass DC", BiquadType::LowPass, 48000.0f, 1000.0f, float(kInvSqrt2), 0.0f, 0.0, 0.0},
    {"low-pass DC", BiquadType::LowPass, 44100.0f, 15000.0f, float(kInvSqrt2), 0.0f, 0.0, 0.0},
    // High-pass: |H(f0)| = Q; unity at Nyquist.
    {"high-pass corner", BiquadType::HighPass, 48000.0f, 1000.0f, float(kInvSqrt2), 0.0f, 1000.0,
     kHalfPowerDb},
    {"high-pass corner", BiquadType::HighPass, 44100.0f, 80.0f, float(kInvSqrt2), 0.0f, 80.0,
     kHalfPowerDb},
    {"high-pass corner, Q 0.5", BiquadType::HighPass, 48000.0f, 38.0f, 0.5f, 0.0f, 38.0,
     20.0 * std::log10(0.5)},
    {"high-pass Nyquist", BiquadType::HighPass, 48000.0f, 1000.0f, float(kInvSqrt2), 0.0f, -1, 0.0},
    {"high-pass Nyquist", BiquadType::HighPass, 44100.0f, 80.0f, float(kInvSqrt2), 0.0f, -1, 0.0},
    // Band-pass: unity at the centre, whatever Q.
    {"band-pass centre", BiquadType::BandPass, 48000.0f, 1000.0f, 0.707f, 0.0f, 1000.0, 0.0},
    {"band-pass centre", BiquadType::BandPass, 44100.0f, 12000.0f, 5.0f, 0.0f, 12000.0, 0.0},
    // Notch: unity far from the centre.
    {"notch DC", BiquadType::Notch, 48000.0f, 1000.0f, 0.707f, 0.0f, 0.0, 0.0},
    {"notch Nyquist", BiquadType::Notch, 48000.0f, 1000.0f, 0.707f, 0.0f, -1, 0.0},
    // Peak: the gain at the centre, unity at DC and Nyquist, for boost and cut.
    {"peak boost centre", BiquadType::Peak, 48000.0f, 2666.8f, 1.529f, 6.45f, 2666.8f, 6.45},
    {"peak boost DC", BiquadType::Peak, 48000.0f, 2666.8f, 1.529f, 6.45f, 0.0, 0.0},
    {"peak boost Nyquist", BiquadType::Peak, 48000.0f, 2666.8f, 1.529f, 6.45f, -1, 0.0},
    {"peak cut centre", BiquadType::Peak, 48000.0f, 405.5f, 2.696f, -5.51f, 405.5f, -5.51},
    {"peak cut DC", BiquadType::Peak, 48000.0f, 405.5f, 2.696f, -5.51f, 0.0, 0.0},
    {"peak cut Nyquist", BiquadType::Peak, 48000.0f, 405.5f, 2.696f, -5.51f, -1, 0.0},
    {"peak deep cut centre", BiquadType::Peak, 44100.0f, 10000.0f, 4.0f, -18.0f, 10000.0, -18.0},
    {"peak high boost centre", BiquadType::Peak, 44100.0f, 100.0f, 0.5f, 15.0f, 100.0, 15.0},
    // Shelves: the full gain on their side, unity on the other, half the gain (in dB) at f0.
    {"low shelf DC", BiquadType::LowShelf, 48000.0f, 200.0f, 0.707f, 6.0f, 0.0, 6.0},
    {"low shelf Nyquist", BiquadType::LowShelf, 48000.0f, 200.0f, 0.707f, 6.0f, -1, 0.0},
    {"low shelf corner", BiquadType::LowShelf, 48000.0f, 200.0f, 0.707f, 6.0f, 200.0, 3.0},
    {"low shelf cut DC", BiquadType::LowShelf, 44100.0f, 3000.0f, 2.0f, -12.0f, 0.0, -12.0},
    {"low shelf cut Nyquist", BiquadType::LowShelf, 44100.0f, 3000.0f, 2.0f, -12.0f, -1, 0.0},
    {"high shelf DC", BiquadType::HighShelf, 48000.0f, 5000.0f, 0.707f, -6.0f, 0.0, 0.0},
    {"high shelf Nyquist", BiquadType::HighShelf, 48000.0f, 5000.0f, 0.707f, -6.0f, -1, -6.0},
    {"high shelf corner", BiquadType::HighShelf, 48000.0f, 5000.0f, 0.707f, -6.0f, 5000.0, -3.0},
    {"high shelf boost DC", BiquadType::HighShelf, 44100.0f, 150.0f, 0.5f, 9.0f, 0.0, 0.0},
    {"high shelf boost Nyquist", BiquadType::HighShelf, 44100.0f, 150.0f, 0.5f, 9.0f, -1, 9.0},
};

TEST(BiquadResponse, GainsAtClosedFormPoints) {
    for (const PointCase& p : kPoints) {
        SCOPED_TRACE(testing::Message() << p.what << ", " << p.f0 << " Hz at " << p.fs);
        const BiquadCoeffs c = design(p.type, p.fs, p.f0, p.q, p.gainDb);
        const double probe = p.probeHz < 0.0 ? 0.5 * p.fs : p.probeHz;
        EXPECT_NEAR(magnitudeDb(c, probe, p.fs), p.expectedDb, roundingBoundDb(c, probe, p.fs));
    }
}

TEST(BiquadResponse, PassTypesHaveTheirZerosAtDcOrNyquist) {
    // Low-pass: double zero at Nyquist; high-pass: double zero at DC. The numerator is exactly
    // b0 (1 -+ z^-1)^2 in the stored coefficients, so it vanishes exactly.
    for (float f0 : {38.0f, 1000.0f, 9398.8f, 23000.0f}) {
        const BiquadCoeffs lp = design(BiquadType::LowPass, 48000.0f, f0, 0.707f, 0.0f);
        const BiquadCoeffs hp = design(BiquadType::HighPass, 48000.0f, f0, 0.707f, 0.0f);
        EXPECT_EQ(lp.b0 - lp.b1 + lp.b2, 0.0f) << f0;
        EXPECT_EQ(hp.b0 + hp.b1 + hp.b2, 0.0f) << f0;
    }
}

TEST(BiquadResponse, BandPassAndNotchAreHalfPowerAtWarpedBandEdges) {
    // The analog band edges for centre 1 and quality Q are W = sqrt(1 + 1/(4Q^2)) +- 1/(2Q)
    // (their difference is 1/Q, their product 1); the bilinear map takes each back to
    // f = fs/pi atan(W tan(pi f0 / fs)). Band-pass and notch are both at half power there.
    const struct {
        float fs, f0, q;
    } cases[] = {{48000.0f, 1000.0f, 0.707f},
                 {48000.0f, 405.5f, 2.696f},
                 {44100.0f, 12000.0f, 5.0f},
                 {48000.0f, 60.0f, 0.3f}};
    for (const auto& k : cases) {
        const double half = 1.0 / (2.0 * k.q);
        const double root = std::sqrt(1.0 + half * half);
        for (BiquadType type : {BiquadType::BandPass, BiquadType::Notch}) {
            const BiquadCoeffs c = design(type, k.fs, k.f0, k.q, 0.0f);
            for (double w : {root - half, root + half}) {
                const double edge = k.fs / M_PI * std::atan(w * std::tan(M_PI * k.f0 / k.fs));
                EXPECT_NEAR(magnitudeDb(c, edge, k.fs), kHalfPowerDb,
                            roundingBoundDb(c, edge, k.fs))
                    << "type " << static_cast<int>(type) << ", " << k.f0 << " Hz, Q " << k.q
                    << ", edge " << edge << " Hz";
            }
        }
    }
}

TEST(BiquadResponse, NotchRejectsItsCentre) {
    for (float fs : {44100.0f, 48000.0f}) {
        for (float f0 : {50.0f, 1000.0f, 7000.0f, 18000.0f}) {
            for (float q : {0.707f, 10.0f}) {
                const BiquadCoeffs c = design(BiquadType::Notch, fs, f0, q, 0.0f);
                // The zero pair sits where cos w = (1 - K^2) / (1 + K^2), i.e. exactly at f0;
                // only the rounding of the stored numerator leaves a residue.
                EXPECT_LT(std::abs(response(c, f0, fs)), roundingBound(c, f0, fs))
                    << f0 << " Hz at " << fs << ", Q " << q;
            }
        }
    }
}

TEST(BiquadResponse, AllPassHasUnitMagnitudeAndHalfTurnAtCentre) {
    for (float fs : {44100.0f, 48000.0f}) {
        for (float f0 : {100.0f, 1000.0f, 12000.0f}) {
            for (float q : {0.5f, 0.707f, 3.0f}) {
                SCOPED_TRACE(testing::Message() << f0 << " Hz at " << fs << ", Q " << q);
                const BiquadCoeffs c = design(BiquadType::AllPass, fs, f0, q, 0.0f);
                for (double f = 0.0; f <= 0.5 * fs; f += 0.5 * fs / 64.0) {
                    EXPECT_NEAR(std::abs(response(c, f, fs)), 1.0, roundingBound(c, f, fs))
                        << f << " Hz";
                }
                // Phase falls from 0 at DC through -180 degrees at f0 to -360 at Nyquist:
                // H(f0) = -1, with the phase still above -180 just below f0 and past it above.
                const cplx h0 = response(c, f0, fs);
                EXPECT_NEAR(h0.real(), -1.0, roundingBound(c, f0, fs));
                EXPECT_NEAR(h0.imag(), 0.0, roundingBound(c, f0, fs));
                EXPECT_LT(std::arg(response(c, 0.95 * f0, fs)), 0.0);
                EXPECT_GT(std::arg(response(c, 1.05 * f0, fs)), 0.0);
            }
        }
    }
}

// Analog prototypes, normalised to f0 = 1 (s = jW): the textbook second-order sections, the
// shelves and all-pass in the form of the Audio EQ Cookbook, and the peaking equaliser whose
// centre gain V = 10^(|G|/20) appears in the numerator for a boost and the denominator for a cut.
using Prototype = std::function<cplx(cplx s, double q, double gainDb)>;

cplx lowPass(cplx s, double q, double) {
    return 1.0 / (s * s + s / q + 1.0);
}
cplx highPass(cplx s, double q, double) {
    return s * s / (s * s + s / q + 1.0);
}
cplx bandPass(cplx s, double q, double) {
    return (s / q) / (s * s + s / q + 1.0);
}
cplx notch(cplx s, double q, double) {
    return (s * s + 1.0) / (s * s + s / q + 1.0);
}
cplx peak(cplx s, double q, double gainDb) {
    const double v = std::pow(10.0, std::fabs(gainDb) / 20.0);
    const cplx wide = s * s + v * s / q + 1.0;
    const cplx narrow = s * s + s / q + 1.0;
    return gainDb >= 0.0 ? wide / narrow : narrow / wide;
}
cplx lowShelf(cplx s, double q, double gainDb) {
    const double a = std::pow(10.0, gainDb / 40.0);
    const double d = std::sqrt(a) / q;
    return a * (s * s + d * s + a) / (a * s * s + d * s + 1.0);
}
cplx highShelf(cplx s, double q, double gainDb) {
    const double a = std::pow(10.0, gainDb / 40.0);
    const double d = std::sqrt(a) / q;
    return a * (a * s * s + d * s + 1.0) / (s * s + d * s + a);
}
cplx allPass(cplx s, double q, double) {
    return (s * s - s / q + 1.0) / (s * s + s / q + 1.0);
}

TEST(BiquadResponse, FollowsWarpedAnalogPrototype) {
    const struct {
        BiquadType type;
        Prototype prototype;
    } types[] = {
        {BiquadType::LowPass, lowPass},     {BiquadType::HighPass, highPass},
        {BiquadType::BandPass, bandPass},   {BiquadType::Notch, notch},
        {BiquadType::Peak, peak},           {BiquadType::LowShelf, lowShelf},
        {BiquadType::HighShelf, highShelf}, {BiquadType::AllPass, allPass},
    };
    const struct {
        float fs, f0, q, gainDb;
    } settings[] = {
        {48000.0f, 1000.0f, 0.707f, 6.0f}, {48000.0f, 104.6f, 1.834f, -5.51f},
        {44100.0f, 9398.8f, 1.5f, 12.0f},  {48000.0f, 40.0f, 0.5f, -9.0f},
        {44100.0f, 16000.0f, 4.0f, 3.0f},
    };
    for (const auto& t : types) {
        for (const auto& k : settings) {
            SCOPED_TRACE(testing::Message()
                         << "type " << static_cast<int>(t.type) << ", " << k.f0 << " Hz at " << k.fs
                         << ", Q " << k.q << ", " << k.gainDb << " dB");
            const BiquadCoeffs c = design(t.type, k.fs, k.f0, k.q, k.gainDb);
            for (double ratio : {0.05, 0.3, 0.7, 0.93, 1.0, 1.08, 1.4, 2.5, 9.0}) {
                const double f = ratio * k.f0;
                if (f >= 0.5 * k.fs) {
                    continue;
                }
                const cplx expected = t.prototype(cplx(0.0, warped(f, k.f0, k.fs)), k.q, k.gainDb);
                EXPECT_LE(std::abs(response(c, f, k.fs) - expected), roundingBound(c, f, k.fs))
                    << f << " Hz";
            }
        }
    }
}

} // namespace
} // namespace grunhald
