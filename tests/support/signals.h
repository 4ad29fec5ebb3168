#pragma once

// The tests' input signals. Nothing here allocates except the helpers that return a vector.

#include "support/random.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace grunhald::test {

// A guitar-like signal: a decaying plucked tone with its octave and a little noise, plucked again
// at a random moment within the next second, at a random pitch, strength and decay. Seeded, so
// the same on every run; loud and quiet stretches, never exact silence.
class Plucks {
  public:
    Plucks(std::uint64_t seed, float sampleRate, float amplitude = 0.5f)
        : rng_(seed), fs_(sampleRate), amplitude_(amplitude) {
        pluck();
    }

    void fill(float* x, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) {
            x[i] = next();
        }
    }

    float next() {
        if (--untilPluck_ == 0) {
            pluck();
        }
        phase_ += frequency_ / fs_;
        phase_ -= std::floor(phase_);
        envelope_ *= decay_;
        const float tone = std::sin(6.2831853f * phase_) + 0.3f * std::sin(12.566371f * phase_);
        return amplitude_ * (envelope_ * tone + 0.01f * rng_.range(-1.0f, 1.0f));
    }

  private:
    void pluck() {
        frequency_ = rng_.range(82.0f, 660.0f);
        envelope_ = rng_.range(0.2f, 1.0f);
        decay_ = std::exp(-1.0f / (rng_.range(0.1f, 1.0f) * fs_));
        untilPluck_ = 1 + rng_.below(static_cast<std::uint32_t>(fs_));
    }

    Rng rng_;
    float fs_;
    float amplitude_;
    float phase_ = 0.0f;
    float frequency_ = 0.0f;
    float envelope_ = 0.0f;
    float decay_ = 0.0f;
    std::uint32_t untilPluck_ = 1;
};

inline std::vector<float> plucks(std::size_t n, std::uint64_t seed = 1, float sampleRate = 48000.0f,
                                 float amplitude = 0.5f) {
    std::vector<float> x(n);
    Plucks(seed, sampleRate, amplitude).fill(x.data(), static_cast<std::uint32_t>(n));
    return x;
}

} // namespace grunhald::test
