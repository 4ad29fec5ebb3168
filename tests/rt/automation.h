#pragma once

// Seeded, reproducible control automation shared by the real-time tests. The allocation-counting
// host includes it too: nothing here may allocate behind its back.

#include "support/controls.h"
#include "support/random.h"
#include "support/signals.h"

#include <cstdint>

namespace grunhald::test {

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

    // Control values for the next block, by row.
    void next(float* controls) {
        if (++block_ % 6 == 0) {
            for (float& k : knob_) {
                k = rng_.range(0.0f, 10.0f);
            }
        }
        const Row knobs[] = {kBass, kMid, kTreble, kGain};
        for (int k = 0; k < 4; ++k) {
            knob_[k] += rng_.range(-0.3f, 0.3f);
            knob_[k] = knob_[k] < 0.0f ? 0.0f : knob_[k] > 10.0f ? 10.0f : knob_[k];
            controls[knobs[k]] = knob_[k];
        }
        controls[kLevel] = rng_.range(-12.0f, 6.0f);
        controls[kThreshold] = rng_.range(-60.0f, -40.0f);
        controls[kRatio] = rng_.range(12.0f, 20.0f);
        controls[kAttack] = rng_.range(5.0f, 30.0f);
        controls[kRelease] = rng_.range(50.0f, 300.0f);
        controls[kMakeup] = rng_.range(0.0f, 18.0f);
    }

  private:
    Rng rng_;
    float knob_[4];
    std::uint64_t block_ = 0;
};

} // namespace grunhald::test
