#pragma once

// Helpers for looking into a PluginInstance between LV2 calls.

#include "support/probe_counters.h"
#include "plugin/plugin_instance.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace grunhald::test {

// Control rows, in the order of the control table (row r serves port r + 2).
enum Row : std::uint32_t {
    kBass,
    kMid,
    kTreble,
    kGain,
    kLevel,
    kThreshold,
    kRatio,
    kAttack,
    kRelease,
    kMakeup
};

// The object's bytes as they are in memory: equal snapshots mean the call in between wrote
// nothing into the instance.
inline std::vector<unsigned char> instanceBytes(const PluginInstance& inst) {
    std::vector<unsigned char> bytes(sizeof inst);
    std::memcpy(bytes.data(), &inst, sizeof inst);
    return bytes;
}

// Every running value of the signal path: smoother positions, the compressor's detector and
// gain computer, both tone-stack sections and the eight fixed filters.
inline std::vector<float> runningState(const AmpProcessor& p) {
    std::vector<float> w = {
        p.bassSmoother.current,
        p.midSmoother.current,
        p.trebleSmoother.current,
        p.gainSmoother.current,
        p.levelSmoother.current,
        p.thresholdSmoother.current,
        p.ratioReciprocalSmoother.current,
        p.makeupSmoother.current,
        p.compressor.meanSquare,
        p.compressor.follower.envelope,
        p.compressor.gainReductionDb,
        p.compressor.levelDb,
        p.toneStack.firstOrder.filter.s1,
        p.toneStack.firstOrder.filter.s2,
        p.toneStack.secondOrder.filter.s1,
        p.toneStack.secondOrder.filter.s2,
    };
    for (const Biquad& s : p.voicingChain.stages) {
        w.push_back(s.s1);
        w.push_back(s.s2);
    }
    w.push_back(p.voicingChain.lowCut.s1);
    w.push_back(p.voicingChain.lowCut.s2);
    return w;
}

// Bit patterns, so that -0 differs from +0 and a comparison is exact.
inline std::vector<std::uint32_t> bitsOf(const std::vector<float>& v) {
    std::vector<std::uint32_t> bits(v.size());
    std::memcpy(bits.data(), v.data(), v.size() * sizeof(float));
    return bits;
}

inline void resetProbeCounters() {
    probe::counters = probe::Counters{};
}

// A deterministic guitar-like test signal: two partials and a little noise, peaks near 0.8.
inline std::vector<float> testSignal(std::size_t n, std::uint32_t seed = 1) {
    std::vector<float> x(n);
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = static_cast<float>(state >> 8) * (1.0f / 16777216.0f) - 0.5f;
        const float t = static_cast<float>(i);
        x[i] = 0.5f * std::sin(0.0571f * t) + 0.25f * std::sin(0.3123f * t) + 0.05f * noise;
    }
    return x;
}

} // namespace grunhald::test
