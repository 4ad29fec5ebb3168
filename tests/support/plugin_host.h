#pragma once

#include "plugin/control_table.h"
#include "plugin/plugin_instance.h"
#include "plugin/ports.h"

#include <lv2/core/lv2.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace grunhald::test {

// A minimal host around the plugin's descriptor, as a real host drives it: instantiate at a
// rate, connect ports, activate, run. With the descriptor of the code linked into the test
// (the default), the handle is a PluginInstance, so a test can look at the processor's fields
// between calls; with another one (a loaded library's), only the LV2 calls may be used.
class PluginHost {
  public:
    explicit PluginHost(double rate = 48000.0, const LV2_Descriptor* descriptor = lv2_descriptor(0))
        : descriptor_(descriptor),
          handle_(descriptor_->instantiate(descriptor_, rate, "", nullptr)) {
        for (std::uint32_t r = 0; r < kControlCount; ++r) {
            controls[r] = kParamTable[r].defaultValue;
        }
    }
    ~PluginHost() { descriptor_->cleanup(handle_); }
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Binds every control port to `controls` and the audio ports to the given buffers.
    void connectAll(const float* in, float* out) {
        for (std::uint32_t r = 0; r < kControlCount; ++r) {
            connect(kFirstControlPort + r, &controls[r]);
        }
        connect(kPortInput, const_cast<float*>(in));
        connect(kPortOutput, out);
    }
    void connect(std::uint32_t port, void* data) { descriptor_->connect_port(handle_, port, data); }
    void activate() { descriptor_->activate(handle_); }
    void deactivate() { descriptor_->deactivate(handle_); }
    void run(std::uint32_t count) { descriptor_->run(handle_, count); }

    // Runs `in` through the plugin in blocks of `block` samples, in place of a host loop.
    std::vector<float> process(const std::vector<float>& in, std::uint32_t block = 256) {
        std::vector<float> out(in.size());
        for (std::size_t i = 0; i < in.size(); i += block) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(block, in.size() - i));
            connect(kPortInput, const_cast<float*>(in.data() + i));
            connect(kPortOutput, out.data() + i);
            run(n);
        }
        return out;
    }

    PluginInstance& instance() { return *static_cast<PluginInstance*>(handle_); }
    AmpProcessor& processor() { return instance().processor; }
    LV2_Handle handle() const { return handle_; }
    const LV2_Descriptor& descriptor() const { return *descriptor_; }

    float controls[kControlCount];

  private:
    const LV2_Descriptor* descriptor_;
    LV2_Handle handle_;
};

} // namespace grunhald::test
