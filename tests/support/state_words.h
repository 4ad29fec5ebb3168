#pragma once

// Every value an AmpProcessor carries from one sample to the next, listed once for all tests:
// the equivalence test compares them all, the recovery tests clear the running ones, the
// instance tests look at them between LV2 calls.

#include "dsp/amp_processor.h"
#include "support/controls.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace grunhald::test {

enum class StateKind {
    kSmoother,        // a smoother's current value
    kSmootherTarget,  // a smoother's target, written by the setters only
    kCompressorInput, // threshold and ratio as last handed to the compressor
    kDetector,        // mean square and envelope: recursive, zero at rest
    kGainComputer,    // the last level (-120 dB at rest) and gain change (0 at rest)
    kFilter,          // s1 and s2 of the tone-stack and voicing sections: zero at rest
    kToneDesign,      // pot positions, coefficients, glide steps and glide samples left
    kDrive,           // the shaper's drive and normalization
    kChecks,          // what the tone-stack and drive checks compare with, and the countdown
};

struct StateWord {
    const char* name;
    int index; // which section or smoother, where the name stands for several; else -1
    StateKind kind;
    float rest; // the value a reset gives the running kinds
};

// The words a reset clears, and the only ones that carry the signal's history.
inline bool isRunning(StateKind k) {
    return k == StateKind::kDetector || k == StateKind::kGainComputer || k == StateKind::kFilter;
}

// The eight smoothers in declaration order.
inline constexpr struct {
    const char* name;
    ParamSmoother AmpProcessor::*member;
} kSmoothers[] = {
    {"bass", &AmpProcessor::bassSmoother},
    {"mid", &AmpProcessor::midSmoother},
    {"treble", &AmpProcessor::trebleSmoother},
    {"gain", &AmpProcessor::gainSmoother},
    {"level", &AmpProcessor::levelSmoother},
    {"threshold", &AmpProcessor::thresholdSmoother},
    {"ratio reciprocal", &AmpProcessor::ratioReciprocalSmoother},
    {"makeup", &AmpProcessor::makeupSmoother},
};
inline constexpr int kSmootherCount = sizeof kSmoothers / sizeof kSmoothers[0];

// The smoother whose target each row's setter writes; attack and release have none, they set
// the compressor's times.
inline constexpr ParamSmoother AmpProcessor::*kRowSmoother[kControlCount] = {
    &AmpProcessor::bassSmoother,
    &AmpProcessor::midSmoother,
    &AmpProcessor::trebleSmoother,
    &AmpProcessor::gainSmoother,
    &AmpProcessor::levelSmoother,
    &AmpProcessor::thresholdSmoother,
    &AmpProcessor::ratioReciprocalSmoother,
    nullptr,
    nullptr,
    &AmpProcessor::makeupSmoother,
};

// Where the setter of a row stores its value: a smoother's target, or a compressor time.
inline float& storedValue(AmpProcessor& p, Row r) {
    if (r == kAttack) {
        return p.compressor.follower.attackMs;
    }
    if (r == kRelease) {
        return p.compressor.follower.releaseMs;
    }
    return (p.*kRowSmoother[r]).target;
}

// Calls f(word, value) for every state word of p, value being a (const) reference to the
// field: float, double or an unsigned integer. P is AmpProcessor or const AmpProcessor.
template <typename P, typename F> void forEachStateWord(P& p, F&& f) {
    static_assert(std::is_same_v<std::remove_const_t<P>, AmpProcessor>);
    using K = StateKind;
    for (int k = 0; k < kSmootherCount; ++k) {
        f(StateWord{kSmoothers[k].name, k, K::kSmoother, 0.0f}, (p.*kSmoothers[k].member).current);
        f(StateWord{kSmoothers[k].name, k, K::kSmootherTarget, 0.0f},
          (p.*kSmoothers[k].member).target);
    }
    auto& c = p.compressor;
    f(StateWord{"compressor thresholdDb", -1, K::kCompressorInput, 0.0f}, c.thresholdDb);
    f(StateWord{"compressor ratio", -1, K::kCompressorInput, 0.0f}, c.ratio);
    f(StateWord{"compressor meanSquare", -1, K::kDetector, 0.0f}, c.meanSquare);
    f(StateWord{"compressor envelope", -1, K::kDetector, 0.0f}, c.follower.envelope);
    f(StateWord{"compressor levelDb", -1, K::kGainComputer, -120.0f}, c.levelDb);
    f(StateWord{"compressor gainReductionDb", -1, K::kGainComputer, 0.0f}, c.gainReductionDb);
    auto& t = p.toneStack;
    f(StateWord{"tone stack bassPot", -1, K::kToneDesign, 0.0f}, t.bassPot);
    f(StateWord{"tone stack midPot", -1, K::kToneDesign, 0.0f}, t.midPot);
    f(StateWord{"tone stack treblePot", -1, K::kToneDesign, 0.0f}, t.treblePot);
    for (auto* v : {&t.analog.num1, &t.analog.num2, &t.analog.num3, &t.analog.den1, &t.analog.den2,
                    &t.analog.den3}) {
        f(StateWord{"tone stack analog coefficient", -1, K::kToneDesign, 0.0f}, *v);
    }
    int section = 0;
    for (auto* r : {&t.firstOrder, &t.secondOrder}) {
        for (auto* k : {&r->filter.coeffs, &r->target, &r->delta}) {
            for (auto* v : {&k->b0, &k->b1, &k->b2, &k->a1, &k->a2}) {
                f(StateWord{"tone stack coefficient", section, K::kToneDesign, 0.0f}, *v);
            }
        }
        f(StateWord{"tone stack glide samples left", section, K::kToneDesign, 0.0f}, r->remaining);
        f(StateWord{"tone stack s1", section, K::kFilter, 0.0f}, r->filter.s1);
        f(StateWord{"tone stack s2", section, K::kFilter, 0.0f}, r->filter.s2);
        ++section;
    }
    f(StateWord{"drive", -1, K::kDrive, 0.0f}, p.driveShaper.drive);
    f(StateWord{"drive normalization", -1, K::kDrive, 0.0f}, p.driveShaper.normalization);
    section = 0;
    for (auto& s : p.voicingChain.stages) {
        f(StateWord{"voicing s1", section, K::kFilter, 0.0f}, s.s1);
        f(StateWord{"voicing s2", section, K::kFilter, 0.0f}, s.s2);
        ++section;
    }
    f(StateWord{"voicing s1", section, K::kFilter, 0.0f}, p.voicingChain.lowCut.s1);
    f(StateWord{"voicing s2", section, K::kFilter, 0.0f}, p.voicingChain.lowCut.s2);
    f(StateWord{"cachedBass", -1, K::kChecks, 0.0f}, p.cachedBass);
    f(StateWord{"cachedMid", -1, K::kChecks, 0.0f}, p.cachedMid);
    f(StateWord{"cachedTreble", -1, K::kChecks, 0.0f}, p.cachedTreble);
    f(StateWord{"cachedGain", -1, K::kChecks, 0.0f}, p.cachedGain);
    f(StateWord{"toneCountdown", -1, K::kChecks, 0.0f}, p.toneCountdown);
}

// "voicing s1 #3"
inline std::string describe(const StateWord& w) {
    return w.index < 0 ? std::string(w.name) : std::string(w.name) + " #" + std::to_string(w.index);
}

// The descriptions of the words, in the order of stateBits.
inline std::vector<StateWord> stateWords(const AmpProcessor& p) {
    std::vector<StateWord> words;
    forEachStateWord(p, [&](const StateWord& w, const auto&) { words.push_back(w); });
    return words;
}

// The bit pattern of every word, for exact comparison (-0 differs from +0, NaN equals itself).
inline std::vector<std::uint64_t> stateBits(const AmpProcessor& p) {
    std::vector<std::uint64_t> bits;
    forEachStateWord(p, [&](const StateWord&, const auto& v) {
        std::uint64_t b = 0;
        std::memcpy(&b, &v, sizeof v);
        bits.push_back(b);
    });
    return bits;
}

// The words in which a and b differ, named; empty when they agree bit for bit.
inline std::string stateDifferences(const AmpProcessor& a, const AmpProcessor& b) {
    const std::vector<StateWord> words = stateWords(a);
    const std::vector<std::uint64_t> x = stateBits(a);
    const std::vector<std::uint64_t> y = stateBits(b);
    std::string out;
    for (std::size_t k = 0; k < x.size(); ++k) {
        if (x[k] != y[k]) {
            out += describe(words[k]) + "; ";
        }
    }
    return out;
}

// The smoothers' current values and the running words, as floats: what moves while samples are
// processed and nothing else does.
inline std::vector<float> runningState(const AmpProcessor& p) {
    std::vector<float> w;
    forEachStateWord(p, [&](const StateWord& s, const auto& v) {
        if (s.kind == StateKind::kSmoother || isRunning(s.kind)) {
            w.push_back(static_cast<float>(v));
        }
    });
    return w;
}

// Puts every running word at its rest value and leaves everything else as it is: smoothers,
// glides, coefficients and the tone-check countdown go on.
inline void restRunningState(AmpProcessor& p) {
    forEachStateWord(p, [](const StateWord& s, auto& v) {
        if constexpr (std::is_same_v<std::remove_reference_t<decltype(v)>, float>) {
            if (isRunning(s.kind)) {
                v = s.rest;
            }
        }
    });
}

} // namespace grunhald::test
