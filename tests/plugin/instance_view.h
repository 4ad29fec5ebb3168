#pragma once

// Helpers for looking into a PluginInstance between LV2 calls.

#include "plugin/plugin_instance.h"
#include "support/controls.h"
#include "support/probe_counters.h"
#include "support/signals.h"
#include "support/state_words.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace grunhald::test {

// The object's bytes as they are in memory: equal snapshots mean the call in between wrote
// nothing into the instance.
inline std::vector<unsigned char> instanceBytes(const PluginInstance& inst) {
    std::vector<unsigned char> bytes(sizeof inst);
    std::memcpy(bytes.data(), &inst, sizeof inst);
    return bytes;
}

// The same, but for the record of the bits each port last held (hostValue), which a look at a
// port writes even where nothing else changes.
inline std::vector<unsigned char> instanceBytesButHostValues(const PluginInstance& inst) {
    std::vector<unsigned char> bytes = instanceBytes(inst);
    const auto* base = reinterpret_cast<const unsigned char*>(&inst);
    const auto* from = reinterpret_cast<const unsigned char*>(&inst.hostValue);
    std::memset(bytes.data() + (from - base), 0, sizeof inst.hostValue);
    return bytes;
}

// Bit patterns, so that -0 differs from +0 and a comparison is exact.
inline std::vector<std::uint32_t> bitsOf(const std::vector<float>& v) {
    std::vector<std::uint32_t> bits(v.size());
    std::memcpy(bits.data(), v.data(), v.size() * sizeof(float));
    return bits;
}

inline void resetProbeCounters() {
    probe::counters = probe::Counters{};
}

} // namespace grunhald::test
