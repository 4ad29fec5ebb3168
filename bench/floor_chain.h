#pragma once

#include <cstdint>

namespace grunhald::bench {

// The per-sample arithmetic that any implementation of this amp must do, whatever it caches or
// folds: ten second-order sections in series (two for the tone stack, eight for the voicing),
// one square root for the RMS detector and one arctangent for the drive. Constant gains (input
// trim, drive, normalization, output trim, level) are folded into section numerators, where an
// implementation could fold them too, so they cost nothing here.
//
// Each section is the plugin's biquad step verbatim (transposed direct form II, single
// precision: y = s1 + b0 x; s1 = s2 + b1 x - a1 y; s2 = b2 x - a2 y), with its own copy here so
// that this reference stays fixed while the plugin's code changes.
struct FloorSection {
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
    float s1 = 0.0f;
    float s2 = 0.0f;

    float process(float x) {
        const float y = s1 + b0 * x;
        s1 = s2 + b1 * x - a1 * y;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

class FloorChain {
  public:
    static constexpr int kSections = 10;

    // Designs realistic, stable sections for `sampleRate`: a bass shelf and a mid dip in front of
    // the drive (their numerator carrying the drive's gain), the voicing's high-passes, peaks
    // and low-passes after it.
    explicit FloorChain(double sampleRate);

    // Not inlined, so that a block costs one plain call, like a plugin's run.
    void process(const float* in, float* out, std::uint32_t count);

    // Read after processing, so that no square root can be dropped as unused.
    float levelSum() const { return levelSum_; }

  private:
    FloorSection sections_[kSections];
    float levelSum_ = 0.0f;
};

} // namespace grunhald::bench
