#pragma once

#include <cstdint>

namespace grunhald {

// The processor works through a block in chunks of at most this many samples; the block
// operations of the stages take one chunk at a time and keep their scratch on the stack.
inline constexpr std::uint32_t kChunk = 128;

// One smoothed control over a chunk: the value of sample i is values[i * stride]. A control that
// is settled for the whole chunk has stride 0 and one value; one that glides, stride 1.
struct ControlRow {
    const float* values;
    std::uint32_t stride;

    bool settled() const { return stride == 0; }
    float operator[](std::uint32_t i) const { return values[i * stride]; }
};

// A ControlRow read inside a loop that is compiled once for a settled row and once for a gliding
// one. Settled, the value sits in a local, so the loop loads nothing for it and the compiler can
// hoist what is computed from it; gliding, the values lie side by side.
template <bool Settled> struct RowReader {
    const float* values;
    float first;

    explicit RowReader(ControlRow r) : values(r.values), first(r.values[0]) {}
    float operator[](std::uint32_t i) const { return Settled ? first : values[i]; }
};

} // namespace grunhald
