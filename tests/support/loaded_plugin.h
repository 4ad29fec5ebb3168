#pragma once

// A built plugin library, loaded the way a host loads it: dlopen, then lv2_descriptor(0). The one
// loader of the tests, the cross-machine renderer and the benchmarks.

#include <lv2/core/lv2.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace grunhald::test {

class LoadedPlugin {
  public:
    // A library that cannot be loaded, or has no plugin at index 0, ends the process with a
    // message: nothing can be measured or compared without it.
    explicit LoadedPlugin(const char* path) : lib_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (lib_ == nullptr) {
            std::fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
            std::abort();
        }
        const auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(lib_, "lv2_descriptor"));
        if (entry == nullptr || (desc_ = entry(0)) == nullptr) {
            std::fprintf(stderr, "%s: no lv2_descriptor(0)\n", path);
            std::abort();
        }
    }
    ~LoadedPlugin() { dlclose(lib_); }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    const LV2_Descriptor& descriptor() const { return *desc_; }

  private:
    void* lib_;
    const LV2_Descriptor* desc_ = nullptr;
};

} // namespace grunhald::test
