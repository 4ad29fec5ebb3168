#pragma once

#include "dsp/amp_processor.h"
#include "plugin/identity.h"
#include "plugin/ports.h"

#include <lv2/core/lv2.h>

#include <cstdint>
#include <cstring>

namespace grunhald {

// What stands behind one LV2_Handle.
struct PluginInstance {
    AmpProcessor processor;
    const float* input = nullptr;
    float* output = nullptr;
    const float* controls[kControlCount] = {};
    float lastValue[kControlCount] = {}; // clamped value last passed to each setter
    bool seen[kControlCount] = {};       // dispatched since instantiate or the last activate
    // The bits each port held when readControls last looked at it, whatever became of them: a
    // value out of range, -0.0 where the range starts at 0, or NaN is looked at once, not in
    // every period that the host leaves it there.
    float hostValue[kControlCount] = {};
    // controls[r], or &hostValue[r] while the port is unbound: what firstMoved compares with
    // hostValue[r].
    const float* watched[kControlCount];
    bool unseen = true; // some bound control not yet looked at since instantiate or activate
    // Some bound control NaN since instantiate or activate: its first number must go out even
    // where it equals lastValue, so readControls takes the slow pass while it lasts.
    bool nanUnseen = false;

    PluginInstance() {
        for (std::uint32_t r = 0; r < kControlCount; ++r) {
            watched[r] = &hostValue[r];
        }
    }
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    void bindControl(std::uint32_t r, const float* slot) {
        controls[r] = slot;
        watched[r] = slot != nullptr ? slot : &hostValue[r];
        unseen = unseen || (slot != nullptr && !seen[r]);
    }

    // The first row whose port may hold something readControls has not looked at: 0 while a
    // bound control is unseen, else the first whose bits differ from hostValue (an unbound row
    // watches hostValue itself); kControlCount when none. Integer compares only, so it needs no
    // floating-point mode; it stops at the first difference, so a period where every control
    // moves pays one compare here.
    std::uint32_t firstMoved() const {
        if (unseen) {
            return 0;
        }
#pragma GCC unroll 16
        for (std::uint32_t r = 0; r < kControlCount; ++r) {
            std::uint32_t now;
            std::uint32_t last;
            std::memcpy(&now, watched[r], sizeof now);
            std::memcpy(&last, &hostValue[r], sizeof last);
            if (now != last) {
                return r;
            }
        }
        return kControlCount;
    }

    // Carries the bound control values to the processor's setters: NaN skipped, the rest
    // clamped to the table's range and dispatched when new. Rows before `first` hold what
    // firstMoved found unchanged.
    void readControls(std::uint32_t first = 0);

  private:
    void readUnseenControls();
};

// The plugin's descriptor; the exported lv2_descriptor hands out its address for index 0.
const LV2_Descriptor& pluginDescriptor();

} // namespace grunhald
