#include "plugin/plugin_instance.h"

#include "dsp/probe.h"
#include "plugin/control_table.h"
#include "plugin/fp_mode.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace grunhald {

static_assert(kControlCount <= sizeof(probe::Counters::dispatches) / sizeof(std::uint64_t),
              "the test seam counts the dispatches of every control");

namespace {

// NaN has a pattern above infinity's once the sign is cleared. A bit test, because a float
// comparison can be optimised away or raise an exception flag.
bool isNan(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7fffffffu) > 0x7f800000u;
}

bool sameBits(float a, float b) {
    std::uint32_t x;
    std::uint32_t y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

PluginInstance* self(LV2_Handle h) {
    return static_cast<PluginInstance*>(h);
}

// Each entry point is marked with its LV2 threading class.

// The library links no C++ runtime, so the instance comes from malloc, which returns memory
// aligned for any fundamental type, and is constructed in place.
static_assert(alignof(PluginInstance) <= alignof(std::max_align_t),
              "PluginInstance needs an aligned allocation");

// Instantiation class: allocates.
LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const*) {
    void* memory = std::malloc(sizeof(PluginInstance));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* p = new (memory) PluginInstance();
    for (const ParamDescriptor& row : kParamTable) {
        (p->processor.*row.setter)(row.defaultValue);
    }
    p->processor.reset();
    p->processor.setSampleRate(static_cast<float>(rate));
    return p;
}

// Audio class: stores the pointer, nothing else.
void connectPort(LV2_Handle h, std::uint32_t port, void* data) {
    PluginInstance* p = self(h);
    if (port == kPortInput) {
        p->input = static_cast<const float*>(data);
    } else if (port == kPortOutput) {
        p->output = static_cast<float*>(data);
    } else if (port < kPortCount) {
        p->bindControl(port - kFirstControlPort, static_cast<const float*>(data));
    }
}

// Instantiation class, but real-time safe: no allocation, no lock.
void activate(LV2_Handle h) {
    PluginInstance* p = self(h);
    for (bool& s : p->seen) {
        s = false;
    }
    p->unseen = true;
    p->readControls();
    p->processor.reset();
}

// run() for a period in which some control moved. Apart, so that run() itself keeps the
// registers of the usual period (no control moved) to a minimum.
[[gnu::noinline]] void runMoved(PluginInstance* p, std::uint32_t count, std::uint32_t first) {
    probe::countMovedPeriod();
    const ScopedFlushToZero ftz;
    p->readControls(first);
    if (count != 0) {
        p->processor.process(p->input, p->output, count);
    }
}

// Audio class: no allocation, lock or system call.
void run(LV2_Handle h, std::uint32_t count) {
    PluginInstance* p = self(h);
    if (p->input == nullptr || p->output == nullptr) {
        return;
    }
    const std::uint32_t first = p->firstMoved();
    if (first != kControlCount) {
        runMoved(p, count, first);
        return;
    }
    // A period with no samples and no control moved changes nothing: it returns before the
    // mode switch. The setters compute (decibels, times), so they run in the mode too.
    if (count == 0) {
        return;
    }
    const ScopedFlushToZero ftz;
    p->processor.process(p->input, p->output, count);
}

// Instantiation class.
void deactivate(LV2_Handle) {
}

// Instantiation class: frees.
void cleanup(LV2_Handle h) {
    PluginInstance* p = self(h);
    if (p == nullptr) {
        return;
    }
    p->~PluginInstance();
    std::free(p);
}

// Discovery class: no extension interfaces.
const void* extensionData(const char*) {
    return nullptr;
}

const LV2_Descriptor kDescriptor = {
    kPluginUri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData,
};

} // namespace

void PluginInstance::readControls(std::uint32_t first) {
    if (unseen | nanUnseen) {
        readUnseenControls();
        return;
    }
    // Every bound control has been looked at and an unbound row watches its own hostValue, so a
    // row whose bits match hostValue holds nothing new. Rows before first matched.
    for (std::uint32_t r = first; r < kControlCount; ++r) {
        const float v = *watched[r];
        if (sameBits(v, hostValue[r])) {
            continue;
        }
        hostValue[r] = v;
        if (isNan(v)) {
            continue;
        }
        const ParamDescriptor& row = kParamTable[r];
        const float w = v < row.minimum ? row.minimum : v > row.maximum ? row.maximum : v;
        if (lastValue[r] != w) {
            lastValue[r] = w;
            probe::countDispatch(r);
            (processor.*row.setter)(w);
        }
    }
}

void PluginInstance::readUnseenControls() {
    bool nan = false;
    for (std::uint32_t r = 0; r < kControlCount; ++r) {
        const float* slot = controls[r];
        if (slot == nullptr) {
            continue;
        }
        const float v = *slot;
        if (seen[r] && sameBits(v, hostValue[r])) {
            continue;
        }
        hostValue[r] = v;
        // NaN leaves the control unseen, until its first number.
        if (isNan(v)) {
            nan = nan || !seen[r];
            continue;
        }
        const ParamDescriptor& row = kParamTable[r];
        const float w = v < row.minimum ? row.minimum : v > row.maximum ? row.maximum : v;
        if (!seen[r] || lastValue[r] != w) {
            seen[r] = true;
            lastValue[r] = w;
            probe::countDispatch(r);
            (processor.*row.setter)(w);
        }
    }
    unseen = false;
    nanUnseen = nan;
}

const LV2_Descriptor& pluginDescriptor() {
    return kDescriptor;
}

} // namespace grunhald

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &grunhald::pluginDescriptor() : nullptr;
}
