#pragma once

// The counts of the test seam (dsp/probe.h), per thread: every test binary that uses them
// installs them as the seam's sink.

#include "dsp/probe.h"

namespace grunhald::probe {

extern thread_local Counters counters;

} // namespace grunhald::probe
