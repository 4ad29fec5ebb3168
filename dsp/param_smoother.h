#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace grunhald {

// A glide lands on its target once its distance from it is below this.
inline constexpr float kSmootherLanding = 1e-7f;

// One-pole glide toward a target that lands exactly on it and then stays put.
struct ParamSmoother {
    float sampleRate = 48000.0f;
    float timeMs = 20.0f;
    float coefficient = 0.998958886f;
    float target = 0.0f;
    float current = 0.0f;

    ParamSmoother() { updateCoefficient(); }

    // Only the speed changes; a glide in progress continues from where it is.
    void setSampleRate(float fs) {
        sampleRate = fs;
        updateCoefficient();
    }

    void setTarget(float v) { target = v; }

    void snap() { current = target; }

    float next() {
        current = step(current, target, coefficient);
        return current;
    }

    // The one step of every smoother, from `current` toward `target`: it lands when the step no
    // longer moves the value or when the distance is negligible. The other spellings (the lanes
    // of dsp/smoother_lanes.h and dsp/smoother_lanes_neon.cpp, and the steps one by one on
    // 32-bit ARM, spelled for conditional moves) do this arithmetic and these tests;
    // tests/dsp/smoother_lanes_test.cpp holds each to it bit for bit.
    static float step(float current, float target, float coefficient) {
        const float d = current - target;
        const float candidate = target + coefficient * d;
        const bool land = (candidate == current) | (std::fabs(d) < kSmootherLanding);
        // An override rather than `return land ? target : candidate`, which GCC spells with the
        // flag in a register and two more instructions a step on x86_64 and aarch64.
        float v = candidate;
        if (land) {
            v = target;
        }
        return v;
    }

    // True when a step would hand out the target and change nothing: the current value is the
    // target, bit for bit. (A value equal to the target but for the sign of zero is not settled:
    // its next step lands on the target's sign.)
    bool settled() const {
        std::uint32_t c;
        std::uint32_t t;
        std::memcpy(&c, &current, sizeof c);
        std::memcpy(&t, &target, sizeof t);
        return c == t;
    }

  private:
    void updateCoefficient() {
        // exp(-1 / (time in samples)), the time in samples being 0.001 * timeMs * sampleRate.
        coefficient = timeMs <= 0.0f ? 0.0f : std::exp(-999.99994f / (sampleRate * timeMs));
    }
};

} // namespace grunhald
