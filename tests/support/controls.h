#pragma once

// The control rows, named once for every test: row r is slot r of the instance and port r + 2,
// in the order of kParamTable. Only the port numbers: the allocation-counting host includes it.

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

} // namespace grunhald::test
