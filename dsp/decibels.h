#pragma once

#include <cmath>

namespace grunhald {

// 10^(dB/20) as exp(dB * ln(10)/20), single precision.
inline float dbToGain(float db) {
    return std::exp(db * 0.115129255f);
}

} // namespace grunhald
