#include "tonestack/tone_stack.h"

#include "dsp/probe.h"

#include <cmath>

namespace grunhald {

namespace {

constexpr double kTaperExponent = 4.394449154672439; // ln 81
constexpr double kTaperScale = 0.0125;               // 1 / 80
constexpr double kTaperLimit = 81.0;
constexpr double kNewtonTolerance = 1e-13;
constexpr int kNewtonLimit = 60;
constexpr double kPoleLimit = 0.99999;

double clampUnit(double x) {
    if (x < 0.0) {
        return 0.0;
    }
    if (x > 1.0) {
        return 1.0;
    }
    return x;
}

double clampPole(double z) {
    if (z < -kPoleLimit) {
        return -kPoleLimit;
    }
    if (z > kPoleLimit) {
        return kPoleLimit;
    }
    return z;
}

// The real root of 1 + den1 x + den2 x^2 + den3 x^3 nearest to zero, by Newton from x = 0.
double realPole(const AnalogCoeffs& a) {
    double x = 0.0;
    for (int i = 0; i < kNewtonLimit; ++i) {
        const double p = ((a.den3 * x + a.den2) * x + a.den1) * x + 1.0;
        const double dp = (3.0 * a.den3 * x + 2.0 * a.den2) * x + a.den1;
        const double step = p / dp;
        x -= step;
        if (std::fabs(x) * kNewtonTolerance >= std::fabs(step)) {
            break;
        }
    }
    return x;
}

} // namespace

double bassTaper(double x) {
    if (x < 0.0) {
        return 0.0;
    }
    if (x > 1.0) {
        return 1.0;
    }
    const double e = std::exp(x * kTaperExponent);
    const double v = (e - 1.0) * kTaperScale;
    if (v < 0.0) {
        return 0.0;
    }
    if (e > kTaperLimit) {
        return 1.0;
    }
    return v;
}

void ToneStack::setSampleRate(double fs) {
    sampleRate = fs;
    update();
    firstOrder.snap();
    secondOrder.snap();
    firstOrder.steps = kToneRampSamples;
    secondOrder.steps = kToneRampSamples;
}

void ToneStack::setControls(float bass, float mid, float treble) {
    bassPot = bassTaper(bass);
    midPot = clampUnit(mid);
    treblePot = clampUnit(treble);
    update();
}

void ToneStack::update() {
    GRUNHALD_PROBE(toneStackDesigns);
    const AnalogCoeffs a = components.analogCoeffs(treblePot, midPot, bassPot);
    analog = a;

    const double r = realPole(a);
    const double k = 2.0 * sampleRate;

    // H1(s) = s / (s - r)
    BiquadCoeffs first;
    first.b0 = static_cast<float>(k / (k - r));
    first.b1 = -first.b0;
    first.b2 = 0.0f;
    first.a1 = static_cast<float>(-(k + r) / (k - r));
    first.a2 = 0.0f;
    firstOrder.setTarget(first);

    // 1 + den1 s + den2 s^2 + den3 s^3 = (s - r)(e2 s^2 + e1 s - p)
    const double p = 1.0 / r;
    const double e1 = -(p + a.den1) * p;
    const double e2 = (e1 - a.den2) * p;

    // Poles of H2 mapped to the z-plane and held inside the unit circle.
    const double d = e1 * e1 + 4.0 * p * e2;
    const double h = -0.5 * (e1 + (d < 0.0 ? 0.0 : std::sqrt(d)));
    const double z1 = clampPole((e2 * k + h) / (e2 * k - h));
    const double z2 = clampPole((k * h - p) / (k * h + p));

    const double g = 1.0 / (k * (e2 * k + e1) - p);
    const double k2num3 = k * k * a.num3;
    BiquadCoeffs second;
    second.b0 = static_cast<float>((a.num1 + k * a.num2 + k2num3) * g);
    second.b1 = static_cast<float>(2.0 * (a.num1 - k2num3) * g);
    second.b2 = static_cast<float>((a.num1 - k * a.num2 + k2num3) * g);
    second.a1 = -static_cast<float>(z1 + z2);
    second.a2 = static_cast<float>(z1 * z2);
    secondOrder.setTarget(second);
}

} // namespace grunhald
