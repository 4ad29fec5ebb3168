#include "support/probe_counters.h"

namespace grunhald::probe {

thread_local Counters counters{};

namespace {

// Runs before main, in any binary that refers to `counters`.
const bool installed = [] {
    sink = [] { return &counters; };
    return true;
}();

} // namespace

} // namespace grunhald::probe
