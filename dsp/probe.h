#pragma once

// Test seam: counts the calls a test needs to see (control dispatches, tone-stack designs,
// drive recomputations). Only the test build defines GRUNHALD_PROBES; in the plugin the macro
// is empty and costs nothing.

#ifdef GRUNHALD_PROBES
#include <cstdint>

namespace grunhald::probe {

struct Counters {
    std::uint64_t dispatches[10];   // per control row, setter calls made by readControls
    std::uint64_t toneStackDesigns; // ToneStack::update
    std::uint64_t driveSetGain;     // DriveShaper::setGain
};

inline thread_local Counters counters{};

} // namespace grunhald::probe

#define GRUNHALD_PROBE(field) (++::grunhald::probe::counters.field)
#else
#define GRUNHALD_PROBE(field) ((void)0)
#endif
