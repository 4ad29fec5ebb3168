#pragma once

#include <cstdint>

namespace grunhald {

// Port indices, identical to lv2:index in the bundle's Turtle.
enum Port : std::uint32_t {
    kPortInput = 0,
    kPortOutput = 1,
    kPortBass = 2,
    kPortMid = 3,
    kPortTreble = 4,
    kPortGain = 5,
    kPortLevel = 6,
    kPortThreshold = 7,
    kPortRatio = 8,
    kPortAttack = 9,
    kPortRelease = 10,
    kPortMakeup = 11,
    kPortCount = 12,
};

inline constexpr std::uint32_t kFirstControlPort = kPortBass;
inline constexpr std::uint32_t kControlCount = kPortCount - kFirstControlPort;

} // namespace grunhald
