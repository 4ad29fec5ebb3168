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

// Uniform white noise in [-1, 1), seeded.
inline std::vector<float> whiteNoise(std::size_t n, std::uint64_t seed = 1) {
    Rng rng(seed);
    std::vector<float> x(n);
    for (float& v : x) {
        v = rng.range(-1.0f, 1.0f);
    }
    return x;
}

// amplitude * sin(2 pi f n / fs), computed in double precision.
inline std::vector<float> sine(std::size_t n, double frequency, double sampleRate,
                               double amplitude) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(
            amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / sampleRate));
    }
    return x;
}

// Four single notes, then an E major chord strummed downward, 8 ms between strings; peaks near
// 0.5. Each string: harmonics k = 1..10 with amplitude 1/k, each decaying faster than the one
// below, slightly stretched (stiff string), with a 2 ms onset. Closed-form double-precision
// sines and exponentials only, so the samples are the same on every machine: the input of the
// recorded renders.
inline std::vector<float> strummedGuitar(std::size_t n, double sampleRate = 48000.0) {
    struct Note {
        double start;
        double frequency;
        double amplitude;
    };
    const Note notes[] = {
        {0.000, 82.41, 0.30},  {0.080, 110.00, 0.28}, {0.160, 146.83, 0.26}, {0.240, 196.00, 0.24},
        {0.320, 82.41, 0.16},  {0.328, 123.47, 0.15}, {0.336, 164.81, 0.14}, {0.344, 207.65, 0.13},
        {0.352, 246.94, 0.12}, {0.360, 329.63, 0.11},
    };
    auto pluck = [](double t, double frequency, double amplitude) {
        if (t < 0.0) {
            return 0.0;
        }
        double sum = 0.0;
        for (int k = 1; k <= 10; ++k) {
            const double partial = frequency * k * (1.0 + 0.0004 * k * k);
            sum +=
                std::exp(-t * (3.0 + 2.5 * k)) / k * std::sin(2.0 * M_PI * partial * t + 0.3 * k);
        }
        return amplitude * (1.0 - std::exp(-t / 0.002)) * sum;
    };
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        double sum = 0.0;
        for (const Note& note : notes) {
            sum += pluck(t - note.start, note.frequency, note.amplitude);
        }
        x[i] = static_cast<float>(sum);
    }
    return x;
}

} // namespace grunhald::test
