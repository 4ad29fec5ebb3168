#pragma once

// Test seam: counts the calls that a test needs to see and that no state of the signal path
// shows. It includes nothing of the project, so any layer may use it.
//
// In the plugin nothing installs a sink, and every count is one test of a null pointer, made
// per control dispatch, per run() that found a control moved, per tone-stack check that
// redesigns and per chunk whose gain moved: never per sample, never in a period where no
// control moved.

#include <cstdint>

namespace grunhald::probe {

struct Counters {
    std::uint64_t dispatches[10];   // per control row: setter calls made by readControls
    std::uint64_t toneStackDesigns; // tone-stack redesigns asked for by the processor's checks
    std::uint64_t driveSetGain;     // drive-curve updates asked for by the processor's checks
    std::uint64_t movedPeriods;     // run() calls that took the path for a moved control
};

// Null: nothing is counted. A test installs a function that returns the calling thread's
// counters.
inline Counters* (*sink)() = nullptr;

inline void countDispatch(std::uint32_t row) {
    if (sink != nullptr) {
        ++sink()->dispatches[row];
    }
}

inline void countMovedPeriod() {
    if (sink != nullptr) {
        ++sink()->movedPeriods;
    }
}

inline void countToneStackDesigns(std::uint64_t n) {
    if (sink != nullptr) {
        sink()->toneStackDesigns += n;
    }
}

inline void countDriveUpdates(std::uint64_t n) {
    if (sink != nullptr) {
        sink()->driveSetGain += n;
    }
}

} // namespace grunhald::probe
