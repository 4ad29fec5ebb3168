#pragma once

#include "dsp/probe.h"

#include <cmath>

namespace grunhald {

// normalization * atan(drive * u): odd, memoryless, and 1 maps to 1 at every drive.
struct DriveShaper {
    float drive = 1.0f;
    float normalization = 1.2732395f; // 1 / atan(1)

    // drive = 10^(1.8 g), that is 36 dB per unit of g, held within [0.001, 10000].
    void setGain(float g) {
        GRUNHALD_PROBE(driveSetGain);
        const float d = std::exp(g * 4.1446533f); // 1.8 * ln 10
        if (d < 0.001f) {
            drive = 0.001f;
            normalization = 1000.0003f; // 1 / atan(0.001)
        } else if (d <= 10000.0f) {
            drive = d;
            normalization = 1.0f / std::atan(d);
        } else {
            drive = 10000.0f;
            normalization = 0.6366603f; // 1 / atan(10000)
        }
    }

    float process(float u) const { return normalization * std::atan(drive * u); }
};

} // namespace grunhald
