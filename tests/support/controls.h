#pragma once

// The control rows, named once for every test: row r is slot r of the instance and port r + 2,
// in the order of kParamTable.

#include "dsp/amp_processor.h"
#include "plugin/ports.h"

#include <cstdint>

namespace grunhald::test {

enum Row : std::uint32_t {
    kBass = kPortBass - kFirstControlPort,
    kMid = kPortMid - kFirstControlPort,
    kTreble = kPortTreble - kFirstControlPort,
    kGain = kPortGain - kFirstControlPort,
    kLevel = kPortLevel - kFirstControlPort,
    kThreshold = kPortThreshold - kFirstControlPort,
    kRatio = kPortRatio - kFirstControlPort,
    kAttack = kPortAttack - kFirstControlPort,
    kRelease = kPortRelease - kFirstControlPort,
    kMakeup = kPortMakeup - kFirstControlPort,
};

// The smoother whose target each row's setter writes; attack and release have none, they set
// the compressor's times.
inline constexpr ParamSmoother AmpProcessor::*kRowSmoother[kControlCount] = {
    &AmpProcessor::bassSmoother,
    &AmpProcessor::midSmoother,
    &AmpProcessor::trebleSmoother,
    &AmpProcessor::gainSmoother,
    &AmpProcessor::levelSmoother,
    &AmpProcessor::thresholdSmoother,
    &AmpProcessor::ratioReciprocalSmoother,
    nullptr,
    nullptr,
    &AmpProcessor::makeupSmoother,
};

// Where the setter of a row stores its value: a smoother's target, or a compressor time.
inline float& storedValue(AmpProcessor& p, Row r) {
    if (r == kAttack) {
        return p.compressor.follower.attackMs;
    }
    if (r == kRelease) {
        return p.compressor.follower.releaseMs;
    }
    return (p.*kRowSmoother[r]).target;
}

} // namespace grunhald::test
