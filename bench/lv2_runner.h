#pragma once

#include <lv2/core/lv2.h>

#include <cstdint>
#include <string>

namespace grunhald::bench {

// The plugin library that the build put into the bundle; GRUNHALD_BENCH_PLUGIN in the
// environment points the benchmarks at another build of it.
std::string pluginLibraryPath();

// The shipped plugin, loaded with dlopen from its bundle and driven through its LV2 descriptor
// the way a host does: instantiate, connect the control ports, activate; the caller binds the
// audio buffers and runs blocks.
class Lv2Runner {
  public:
    static constexpr std::uint32_t kControls = 10;
    static constexpr std::uint32_t kFirstControl = 2;

    Lv2Runner(const std::string& library, double sampleRate);
    ~Lv2Runner();
    Lv2Runner(const Lv2Runner&) = delete;
    Lv2Runner& operator=(const Lv2Runner&) = delete;

    // Control r (0..9, port r + 2) takes effect at the next run.
    void setControl(std::uint32_t r, float value) { controls_[r] = value; }
    float control(std::uint32_t r) const { return controls_[r]; }

    void activate() {
        descriptor_->activate(handle_);
        active_ = true;
    }

    const LV2_Descriptor* descriptor() const { return descriptor_; }
    LV2_Handle handle() const { return handle_; }

  private:
    const LV2_Descriptor* descriptor_ = nullptr;
    LV2_Handle handle_ = nullptr;
    bool active_ = false;
    float controls_[kControls] = {};
};

} // namespace grunhald::bench
