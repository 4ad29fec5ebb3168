#pragma once

#include <cmath>
#include <cstdint>

namespace grunhald {

// normalization * atan(drive * u): odd, memoryless, and 1 maps to 1 at every drive.
struct DriveShaper {
    float drive = 1.0f;
    float normalization = 1.2732395f; // 1 / atan(1)

    // drive = 10^(1.8 g), that is 36 dB per unit of g, held within [0.001, 10000].
    void setGain(float g) { *this = curveFor(driveFor(g)); }

    // setGain in two halves, for a caller that computes many gains at once: the exponential,
    // then the curve for the drive it gives.
    static float driveFor(float g) { return std::exp(g * 4.1446533f); } // 1.8 * ln 10
    static DriveShaper curveFor(float d) {
        if (d < 0.001f) {
            return {0.001f, 1000.0003f}; // 1 / atan(0.001)
        }
        if (d <= 10000.0f) {
            return {d, 1.0f / std::atan(d)};
        }
        return {10000.0f, 0.6366603f}; // 1 / atan(10000)
    }

    float process(float u) const { return normalization * std::atan(drive * u); }

    // Up to kChunk samples in place, x[i] = process(trim * x[i]), where setGain(gains[k]) comes
    // first on sample at[k], for `count` changes in ascending order of sample.
    void processBlock(float* __restrict x, std::uint32_t n, float trim, const std::uint32_t* at,
                      const float* gains, std::uint32_t count);
};

} // namespace grunhald
