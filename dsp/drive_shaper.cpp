#include "dsp/drive_shaper.h"

#include "dsp/control_row.h"

namespace grunhald {

namespace {

// The curve of sample i is drives[j] and normalizations[j], j = i while the gain glides and 0
// while it is settled.
template <bool Gliding>
void shape(float* __restrict x, std::uint32_t n, float trim, const float* drives,
           const float* normalizations) {
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t j = Gliding ? i : 0;
        x[i] = DriveShaper{drives[j], normalizations[j]}.process(trim * x[i]);
    }
}

} // namespace

void DriveShaper::processBlock(float* __restrict x, std::uint32_t n, float trim,
                               const std::uint32_t* at, const float* gains, std::uint32_t count) {
    if (count == 0) {
        const float d = drive;
        const float g = normalization;
        shape<false>(x, n, trim, &d, &g);
        return;
    }
    // The new curves first, their exponentials and arctangents in separate loops so that the
    // library calls overlap; then the curve in force on each sample.
    float newDrives[kChunk];
    float newNormalizations[kChunk];
    for (std::uint32_t k = 0; k < count; ++k) {
        newDrives[k] = driveFor(gains[k]);
    }
    for (std::uint32_t k = 0; k < count; ++k) {
        const DriveShaper curve = curveFor(newDrives[k]);
        newDrives[k] = curve.drive;
        newNormalizations[k] = curve.normalization;
    }
    float drives[kChunk];
    float normalizations[kChunk];
    DriveShaper curve = *this;
    for (std::uint32_t k = 0, i = 0; i < n; ++i) {
        if (k < count && at[k] == i) {
            curve = {newDrives[k], newNormalizations[k]};
            ++k;
        }
        drives[i] = curve.drive;
        normalizations[i] = curve.normalization;
    }
    *this = curve;
    shape<true>(x, n, trim, drives, normalizations);
}

} // namespace grunhald
