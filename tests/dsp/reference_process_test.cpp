// AmpProcessor::process is arranged for speed: chunks, a control half and an audio half, fast
// paths while nothing glides. This checks it against the plain reading of the signal path, one
// sample at a time, every step in order: outputs and state must agree bit for bit.
#include "dsp/amp_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace grunhald {
namespace {

// The signal path sample by sample, in the order of its twelve steps.
void referenceProcess(AmpProcessor& p, const float* in, float* out, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        float x = in[i];
        const float b = p.bassSmoother.next();
        const float m = p.midSmoother.next();
        const float t = p.trebleSmoother.next();
        const float g = p.gainSmoother.next();
        if (--p.toneCountdown == 0) {
            p.toneCountdown = 16;
            if (b != p.cachedBass || m != p.cachedMid || t != p.cachedTreble) {
                p.toneStack.setControls(b, m, t);
                p.cachedBass = b;
                p.cachedMid = m;
                p.cachedTreble = t;
            }
        }
        if (g != p.cachedGain) {
            p.driveShaper.setGain(g);
            p.cachedGain = g;
        }
        p.compressor.setThreshold(p.thresholdSmoother.next());
        const float r = 1.0f / p.ratioReciprocalSmoother.next();
        p.compressor.setRatio(r >= 1.0f ? r : 1.0f);
        x = p.compressor.process(x);
        x = p.makeupSmoother.next() * x;
        x = p.toneStack.process(x);
        x = p.driveShaper.process(p.inputTrim * x);
        x = p.voicingChain.process(x);
        out[i] = (x * p.outputTrim) * p.levelSmoother.next();
    }
}

// Deterministic generator, the same on every machine.
struct Lcg {
    std::uint32_t state;
    std::uint32_t next() { return state = state * 1664525u + 1013904223u; }
    float unit() { return static_cast<float>(next() >> 8) * (1.0f / 16777216.0f); }
    std::uint32_t below(std::uint32_t n) { return next() % n; }
};

bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every running value that the two paths must leave identical.
std::vector<float> stateWords(const AmpProcessor& p) {
    std::vector<float> w;
    for (const ParamSmoother* s :
         {&p.bassSmoother, &p.midSmoother, &p.trebleSmoother, &p.gainSmoother, &p.levelSmoother,
          &p.thresholdSmoother, &p.ratioReciprocalSmoother, &p.makeupSmoother}) {
        w.push_back(s->current);
    }
    const Compressor& c = p.compressor;
    w.insert(w.end(), {c.thresholdDb, c.ratio, c.meanSquare, c.gainReductionDb, c.levelDb,
                       c.follower.envelope});
    for (const RampedBiquad* r : {&p.toneStack.firstOrder, &p.toneStack.secondOrder}) {
        const BiquadCoeffs& k = r->filter.coeffs;
        w.insert(w.end(), {k.b0, k.b1, k.b2, k.a1, k.a2, r->filter.s1, r->filter.s2,
                           static_cast<float>(r->remaining)});
    }
    for (const Biquad& s : p.voicingChain.stages) {
        w.insert(w.end(), {s.s1, s.s2});
    }
    w.insert(w.end(),
             {p.voicingChain.lowCut.s1, p.voicingChain.lowCut.s2, p.driveShaper.drive,
              p.driveShaper.normalization, p.cachedBass, p.cachedMid, p.cachedTreble, p.cachedGain,
              static_cast<float>(p.toneCountdown), static_cast<float>(p.toneStack.bassPot),
              static_cast<float>(p.toneStack.midPot), static_cast<float>(p.toneStack.treblePot)});
    return w;
}

// Control changes as a host makes them: through the setters, with values across each range.
void changeControls(AmpProcessor& p, Lcg& rng) {
    const std::uint32_t which = rng.below(10);
    const float u = rng.unit();
    switch (which) {
    case 0:
        p.setBass(10.0f * u);
        break;
    case 1:
        p.setMid(10.0f * u);
        break;
    case 2:
        p.setTreble(10.0f * u);
        break;
    case 3:
        p.setGain(10.0f * u);
        break;
    case 4:
        p.setLevel(-30.0f + 42.0f * u);
        break;
    case 5:
        p.setThreshold(-60.0f * u);
        break;
    case 6:
        p.setRatio(u < 0.3f ? 1.0f : 1.0f + 19.0f * u);
        break;
    case 7:
        p.setAttack(5.0f + 95.0f * u);
        break;
    case 8:
        p.setRelease(50.0f + 950.0f * u);
        break;
    default:
        p.setMakeup(24.0f * u);
        break;
    }
}

float signalSample(std::uint64_t n, Lcg& rng) {
    // Plucked partials with a slow swell, bursts of noise and stretches of silence.
    const double t = static_cast<double>(n) / 48000.0;
    const double phrase = std::fmod(t, 1.5);
    if (phrase > 1.2) {
        return 0.0f;
    }
    const double env = std::exp(-3.0 * phrase);
    double v = 0.0;
    for (int h = 1; h <= 5; ++h) {
        v += std::sin(2.0 * M_PI * 110.0 * h * t) / h;
    }
    const float noise = (rng.unit() - 0.5f) * (phrase < 0.02 ? 0.8f : 0.01f);
    return static_cast<float>(0.6 * env * v) + noise;
}

struct Scenario {
    float rate;
    std::uint32_t seed;
    bool inPlace;
};

class ReferenceProcess : public ::testing::TestWithParam<Scenario> {};

TEST_P(ReferenceProcess, OutputAndStateMatchSampleBySampleReference) {
    const Scenario sc = GetParam();
    AmpProcessor fast;
    AmpProcessor plain;
    Lcg rng{sc.seed};
    Lcg signal{sc.seed ^ 0x9e3779b9u};
    // As a host instantiates: defaults, reset, then the host's rate; half the scenarios then
    // run without the reset of an activate, so that the first check redesigns.
    for (AmpProcessor* p : {&fast, &plain}) {
        p->setBass(5.0f);
        p->setMid(5.0f);
        p->setTreble(5.0f);
        p->setGain(3.0f);
        p->setLevel(0.0f);
        p->setThreshold(0.0f);
        p->setRatio(1.0f);
        p->setAttack(20.0f);
        p->setRelease(100.0f);
        p->setMakeup(0.0f);
        p->reset();
        p->setSampleRate(sc.rate);
        if (sc.seed % 2 == 0) {
            p->reset();
        }
    }
    std::uint64_t n = 0;
    std::vector<float> in;
    std::vector<float> outFast;
    std::vector<float> outPlain;
    for (int block = 0; block < 1500; ++block) {
        // Long quiet stretches let every smoother land (the fast paths); bursts of changes
        // keep them gliding (the general path).
        const std::uint32_t mood = rng.below(8);
        const std::uint32_t changes = mood < 3 ? rng.below(4) : (mood == 3 ? 10 : 0);
        for (std::uint32_t c = 0; c < changes; ++c) {
            Lcg copy = rng;
            changeControls(fast, rng);
            changeControls(plain, copy);
        }
        const std::uint32_t event = rng.below(60);
        if (event == 0) {
            fast.reset();
            plain.reset();
        } else if (event == 1) {
            const float rate = rng.below(2) ? sc.rate : 44100.0f;
            fast.setSampleRate(rate);
            plain.setSampleRate(rate);
        }
        const std::uint32_t sizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 128, 200, 512};
        const std::uint32_t size = sizes[rng.below(sizeof sizes / sizeof sizes[0])];
        in.resize(size);
        for (float& x : in) {
            x = signalSample(n++, signal);
        }
        outPlain.assign(size, 0.0f);
        referenceProcess(plain, in.data(), outPlain.data(), size);
        if (sc.inPlace) {
            outFast = in;
            fast.process(outFast.data(), outFast.data(), size);
        } else {
            outFast.assign(size, 0.0f);
            fast.process(in.data(), outFast.data(), size);
        }
        for (std::uint32_t i = 0; i < size; ++i) {
            ASSERT_TRUE(sameBits(outFast[i], outPlain[i]))
                << "block " << block << " sample " << i << ": " << outFast[i] << " vs "
                << outPlain[i];
        }
        const std::vector<float> a = stateWords(fast);
        const std::vector<float> b = stateWords(plain);
        for (std::size_t k = 0; k < a.size(); ++k) {
            ASSERT_TRUE(sameBits(a[k], b[k])) << "block " << block << " state word " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndBuffers, ReferenceProcess,
                         ::testing::Values(Scenario{48000.0f, 1u, false},
                                           Scenario{48000.0f, 2u, true},
                                           Scenario{44100.0f, 3u, false},
                                           Scenario{96000.0f, 4u, true},
                                           Scenario{22050.0f, 5u, false}));

} // namespace
} // namespace grunhald
