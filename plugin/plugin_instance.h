#pragma once

#include "dsp/amp_processor.h"
#include "plugin/identity.h"
#include "plugin/ports.h"

#include <lv2/core/lv2.h>

#include <cstdint>

namespace grunhald {

// What stands behind one LV2_Handle.
struct PluginInstance {
    AmpProcessor processor;
    const float* input = nullptr;
    float* output = nullptr;
    const float* controls[kControlCount] = {};
    float lastValue[kControlCount] = {}; // clamped value last passed to each setter
    bool seen[kControlCount] = {};       // dispatched since instantiate or the last activate

    // Carries the bound control values to the processor's setters: NaN skipped, the rest
    // clamped to the table's range and dispatched when new.
    void readControls();
};

// The plugin's descriptor; the exported lv2_descriptor hands out its address for index 0.
const LV2_Descriptor& pluginDescriptor();

} // namespace grunhald
