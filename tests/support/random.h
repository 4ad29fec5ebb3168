#pragma once

// The tests' one random generator. Only <cstdint>: the allocation-counting host includes it.

#include <cstdint>

namespace grunhald::test {

// splitmix64: every output bit is usable (a power-of-two LCG's low bits repeat with short
// periods), and ranges are taken from the high bits. The same sequence on every machine.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    // Uniform in [0, 1), 24 random bits.
    float unit() { return static_cast<float>(next() >> 40) * 0x1p-24f; }
    float range(float lo, float hi) { return lo + unit() * (hi - lo); }

    // Uniform in [0, n): the high 32 bits scaled by n.
    std::uint32_t below(std::uint32_t n) {
        return static_cast<std::uint32_t>(((next() >> 32) * n) >> 32);
    }

    template <typename T, std::uint32_t N> const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

  private:
    std::uint64_t state_;
};

} // namespace grunhald::test
