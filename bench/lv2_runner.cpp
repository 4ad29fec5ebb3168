#include "bench/lv2_runner.h"

#include "plugin/control_table.h"
#include "tests/support/loaded_plugin.h"

#include <cstdio>
#include <cstdlib>

namespace grunhald::bench {

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "lv2_runner: %s\n", what.c_str());
    std::exit(2);
}

} // namespace

std::string pluginLibraryPath() {
    const char* env = std::getenv("GRUNHALD_BENCH_PLUGIN");
    return env != nullptr && *env != '\0' ? env : GRUNHALD_BENCH_PLUGIN_LIBRARY;
}

Lv2Runner::Lv2Runner(const std::string& path, double sampleRate) {
    // Loaded once and kept for the whole run (every runner of a process uses the same library):
    // unloading and reloading it per benchmark would only add noise.
    static const test::LoadedPlugin library(path.c_str());
    descriptor_ = &library.descriptor();
    handle_ = descriptor_->instantiate(descriptor_, sampleRate, "", nullptr);
    if (handle_ == nullptr) {
        fail("instantiate failed");
    }
    for (std::uint32_t r = 0; r < kControls; ++r) {
        controls_[r] = kParamTable[r].defaultValue;
        descriptor_->connect_port(handle_, kFirstControl + r, &controls_[r]);
    }
}

Lv2Runner::~Lv2Runner() {
    if (handle_ != nullptr) {
        if (active_) {
            descriptor_->deactivate(handle_);
        }
        descriptor_->cleanup(handle_);
    }
}

} // namespace grunhald::bench
