#pragma once

// Seeded, reproducible control automation and test audio shared by the real-time tests. Only
// <cstdint> and <cmath>: the allocation-counting host includes it too, and must not pull in
// anything that allocates behind its back.

#include <cmath>
#include <cstdint>

namespace grunhald::test {

inline constexpr int kAutomatedControls = 10; // bass, mid, treble, gain, level, threshold,
                                              // ratio, attack, release, makeup (ports 2..11)

// xorshift64*: small, fast, and the same sequence on every compiler and machine.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : s_(seed * 0x9e3779b97f4a7c15ull + 1) {}
    std::uint64_t next() {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        return s_ * 0x2545f4914f6cdd1dull;
    }
    // Uniform in [0, 1), 24 random bits.
    float unit() { return static_cast<float>(next() >> 40) * (1.0f / 16777216.0f); }
    float range(float lo, float hi) { return lo + unit() * (hi - lo); }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }

  private:
    std::uint64_t s_;
};

// A busy player: every block moves every control a little, and every few blocks the knobs and
// the gain jump, so the smoothers are always gliding, the tone stack is redesigned at every
// check and the drive curve on every sample. Threshold low and ratio high: the compressor is
// working hard throughout.
class BusyAutomation {
  public:
    explicit BusyAutomation(std::uint64_t seed) : rng_(seed) {
        for (int k = 0; k < 4; ++k) {
            knob_[k] = rng_.range(0.0f, 10.0f);
        }
    }

    // Control values for the next block, in port order 2..11.
    void next(float* controls) {
        if (++block_ % 6 == 0) {
            for (float& k : knob_) {
                k = rng_.range(0.0f, 10.0f);
            }
        }
        for (int k = 0; k < 4; ++k) {
            knob_[k] += rng_.range(-0.3f, 0.3f);
            knob_[k] = knob_[k] < 0.0f ? 0.0f : knob_[k] > 10.0f ? 10.0f : knob_[k];
            controls[k] = knob_[k];
        }
        controls[4] = rng_.range(-12.0f, 6.0f);   // level, dB
        controls[5] = rng_.range(-60.0f, -40.0f); // threshold, dB
        controls[6] = rng_.range(12.0f, 20.0f);   // ratio
        controls[7] = rng_.range(5.0f, 30.0f);    // attack, ms
        controls[8] = rng_.range(50.0f, 300.0f);  // release, ms
        controls[9] = rng_.range(0.0f, 18.0f);    // makeup, dB
    }

  private:
    Rng rng_;
    float knob_[4];
    std::uint64_t block_ = 0;
};

// A guitar-like test signal: a decaying plucked tone with some noise, re-plucked now and then.
class TestSignal {
  public:
    TestSignal(std::uint64_t seed, float sampleRate, float amplitude = 0.5f)
        : rng_(seed), fs_(sampleRate), amplitude_(amplitude) {
        pluck();
    }

    void fill(float* x, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) {
            if (--untilPluck_ == 0) {
                pluck();
            }
            phase_ += frequency_ / fs_;
            phase_ -= std::floor(phase_);
            envelope_ *= decay_;
            const float tone = std::sin(6.2831853f * phase_) + 0.3f * std::sin(12.566371f * phase_);
            x[i] = amplitude_ * (envelope_ * tone + 0.01f * rng_.range(-1.0f, 1.0f));
        }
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

} // namespace grunhald::test
