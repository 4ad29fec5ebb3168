#pragma once

#include "filters/biquad.h"

#include <cstdint>

namespace grunhald {

// Held as a signed 32-bit value: any other value is accepted and designs nothing.
enum class BiquadType : std::int32_t {
    LowPass = 0,
    HighPass = 1,
    BandPass = 2,
    Notch = 3,
    Peak = 4,
    LowShelf = 5,
    HighShelf = 6,
    AllPass = 7,
    Bypass = 8,
};

// Overwrites all five coefficients for types 0..8 and leaves `coeffs` untouched for any other
// type value. `frequency` is clamped to [1, 0.49 * sampleRate]. Single precision throughout.
void designBiquad(BiquadCoeffs& coeffs, BiquadType type, float sampleRate, float frequency, float q,
                  float gainDb);

} // namespace grunhald
