#pragma once

// The counts of the test seam (dsp/probe.h), per thread. Including this header installs them
// as the seam's sink, before main runs.

#include "dsp/probe.h"

namespace grunhald::probe {

inline thread_local Counters counters{};

namespace detail {
inline const bool countersInstalled = [] {
    sink = [] { return &counters; };
    return true;
}();
} // namespace detail

} // namespace grunhald::probe
