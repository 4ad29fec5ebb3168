#include "tonestack/tone_stack.h"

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

// The real roots of 1 + den1 x + den2 x^2 + den3 x^3 nearest to zero, by Newton from x = 0, for
// several denominators at once. Each follows exactly its own scalar sequence of steps; they only
// share the loop, so that their divisions overlap instead of waiting on each other.
void realPoles(const AnalogCoeffs* a, double* roots, std::uint32_t count) {
    bool done[kMaxBatchDesigns] = {};
    std::uint32_t left = count;
    for (std::uint32_t k = 0; k < count; ++k) {
        roots[k] = 0.0;
    }
    for (int i = 0; i < kNewtonLimit && left != 0; ++i) {
        for (std::uint32_t k = 0; k < count; ++k) {
            if (done[k]) {
                continue;
            }
            const AnalogCoeffs& c = a[k];
            const double x = roots[k];
            const double p = ((c.den3 * x + c.den2) * x + c.den1) * x + 1.0;
            const double dp = (3.0 * c.den3 * x + 2.0 * c.den2) * x + c.den1;
            const double step = p / dp;
            roots[k] = x - step;
            if (std::fabs(roots[k]) * kNewtonTolerance >= std::fabs(step)) {
                done[k] = true;
                --left;
            }
        }
    }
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
    const ToneKnobs knobs{bass, mid, treble};
    ToneStackDesign d;
    prepare(&knobs, 1, &d);
    apply(d);
}

ToneStackDesign ToneStack::design() const {
    const AnalogCoeffs a = components.analogCoeffs(treblePot, midPot, bassPot);
    double r;
    realPoles(&a, &r, 1);
    return sections(a, r);
}

void ToneStack::prepare(const ToneKnobs* knobs, std::uint32_t count, ToneStackDesign* designs) {
    AnalogCoeffs analogs[kMaxBatchDesigns];
    for (std::uint32_t k = 0; k < count; ++k) {
        bassPot = bassTaper(knobs[k].bass);
        midPot = clampUnit(knobs[k].mid);
        treblePot = clampUnit(knobs[k].treble);
        analogs[k] = components.analogCoeffs(treblePot, midPot, bassPot);
    }
    double roots[kMaxBatchDesigns];
    realPoles(analogs, roots, count);
    for (std::uint32_t k = 0; k < count; ++k) {
        designs[k] = sections(analogs[k], roots[k]);
    }
}

void ToneStack::processBlock(float* __restrict x, std::uint32_t n, const std::uint32_t* at,
                             const ToneKnobs* knobs, std::uint32_t count) {
    if (count == 0) {
        processSegment(x, 0, n);
        return;
    }
    ToneStackDesign designs[kMaxBatchDesigns];
    prepare(knobs, count, designs);
    std::uint32_t start = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        processSegment(x, start, at[k]);
        apply(designs[k]);
        start = at[k];
    }
    processSegment(x, start, n);
}

// Glide steps while a section glides; after that the coefficients hold still. Both phases run
// on local copies of the sections, which nothing else can reach, so the compiler may keep their
// coefficients and state in registers.
void ToneStack::processSegment(float* __restrict x, std::uint32_t begin, std::uint32_t end) {
    const std::uint64_t gliding =
        firstOrder.remaining > secondOrder.remaining ? firstOrder.remaining : secondOrder.remaining;
    const std::uint32_t glideEnd =
        end - begin > gliding ? begin + static_cast<std::uint32_t>(gliding) : end;
    std::uint32_t i = begin;
    if (i < glideEnd) {
        RampedBiquad first;
        RampedBiquad second;
        first.copyGlideFrom(firstOrder);
        second.copyGlideFrom(secondOrder);
        for (; i < glideEnd; ++i) {
            x[i] = second.process(first.process(x[i]));
        }
        firstOrder.filter = first.filter;
        firstOrder.remaining = first.remaining;
        secondOrder.filter = second.filter;
        secondOrder.remaining = second.remaining;
    }
    Biquad first = firstOrder.filter;
    Biquad second = secondOrder.filter;
    for (; i < end; ++i) {
        x[i] = second.process(first.process(x[i]));
    }
    firstOrder.filter = first;
    secondOrder.filter = second;
}

ToneStackDesign ToneStack::sections(const AnalogCoeffs& a, double r) const {
    ToneStackDesign out;
    out.analog = a;
    const double k = 2.0 * sampleRate;

    // H1(s) = s / (s - r)
    BiquadCoeffs& first = out.first;
    first.b0 = static_cast<float>(k / (k - r));
    first.b1 = -first.b0;
    first.b2 = 0.0f;
    first.a1 = static_cast<float>(-(k + r) / (k - r));
    first.a2 = 0.0f;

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
    BiquadCoeffs& second = out.second;
    second.b0 = static_cast<float>((a.num1 + k * a.num2 + k2num3) * g);
    second.b1 = static_cast<float>(2.0 * (a.num1 - k2num3) * g);
    second.b2 = static_cast<float>((a.num1 - k * a.num2 + k2num3) * g);
    second.a1 = -static_cast<float>(z1 + z2);
    second.a2 = static_cast<float>(z1 * z2);
    return out;
}

} // namespace grunhald
