/*
 * Ties a plugin library's lifetime to an object: construction either yields a usable descriptor or
 * aborts the process, so callers need no failure check.
 */
#pragma once

// The built plugin library, loaded the way a host loads it: dlopen, then lv2_descriptor.

#include <lv2/core/lv2.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace grunhald::test {

class LoadedPlugin {
  public:
    // RTLD_NOW resolves undefined symbols here, so a missing one fails the load rather than a
    // later call.
    explicit LoadedPlugin(const char* path) : lib_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (lib_ == nullptr) {
            std::fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
            std::abort();
        }
        using Entry = const LV2_Descriptor* (*)(std::uint32_t);
        auto entry = reinterpret_cast<Entry>(dlsym(lib_, "lv2_descriptor"));
        if (entry == nullptr || (desc_ = entry(0)) == nullptr) {
            std::fprintf(stderr, "%s: no lv2_descriptor(0)\n", path);
            std::abort();
        }
    }
    // The descriptor's functions live in the library, so clean up plugin instances before this
    // runs.
    ~LoadedPlugin() { dlclose(lib_); }
    // A copy would close the same handle twice.
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    const LV2_Descriptor& descriptor() const { return *desc_; }

  private:
    void* lib_;
    const LV2_Descriptor* desc_ = nullptr;
};

} // namespace grunhald::test
