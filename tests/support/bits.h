#pragma once

// A float's bit pattern, for comparisons that must be exact: -0 differs from +0, and a NaN
// equals itself.

#include <cstdint>
#include <cstring>

namespace grunhald::test {

inline std::uint32_t floatBits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

} // namespace grunhald::test
