// A small LV2 host for comparing renders across machines: loads a plugin library with
// dlopen, instantiates its first descriptor at a rate, sets control ports, activates and runs
// a file of raw 32-bit floats through it in fixed blocks.
//
//   grunhald_render LIBRARY RATE BLOCK IN.f32 OUT.f32 [PORT=VALUE ...]
//
// Every port 2..11 not named keeps the plugin's own start-up value (the host leaves it
// unconnected). Input and output are mono, native byte order.
#include "support/loaded_plugin.h"

#include <lv2/core/lv2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kInput = 0;
constexpr std::uint32_t kOutput = 1;
constexpr std::uint32_t kPorts = 12;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "grunhald_render: %s\n", what.c_str());
    std::exit(1);
}

std::vector<float> readFloats(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        fail(std::string("cannot open ") + path);
    }
    std::vector<float> data;
    float buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0) {
        data.insert(data.end(), buf, buf + n);
    }
    std::fclose(f);
    return data;
}

void writeFloats(const char* path, const std::vector<float>& data) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr || std::fwrite(data.data(), sizeof(float), data.size(), f) != data.size()) {
        fail(std::string("cannot write ") + path);
    }
    std::fclose(f);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fail("usage: grunhald_render LIBRARY RATE BLOCK IN.f32 OUT.f32 [PORT=VALUE ...]");
    }
    const double rate = std::atof(argv[2]);
    const long block = std::atol(argv[3]);
    if (rate <= 0.0 || block <= 0) {
        fail("rate and block must be positive");
    }

    const grunhald::test::LoadedPlugin plugin(argv[1]);
    const LV2_Descriptor* d = &plugin.descriptor();
    const LV2_Feature* const features[] = {nullptr};
    LV2_Handle h = d->instantiate(d, rate, "", features);
    if (h == nullptr) {
        fail("instantiate failed");
    }

    float controls[kPorts] = {};
    for (int i = 6; i < argc; ++i) {
        char* end = nullptr;
        const long port = std::strtol(argv[i], &end, 10);
        if (*end != '=' || port < 2 || port >= static_cast<long>(kPorts)) {
            fail(std::string("bad control ") + argv[i]);
        }
        controls[port] = std::strtof(end + 1, nullptr);
        d->connect_port(h, static_cast<std::uint32_t>(port), &controls[port]);
    }

    const std::vector<float> in = readFloats(argv[4]);
    std::vector<float> out(in.size());
    d->activate(h);
    for (std::size_t i = 0; i < in.size(); i += static_cast<std::size_t>(block)) {
        const std::size_t n = std::min(in.size() - i, static_cast<std::size_t>(block));
        d->connect_port(h, kInput, const_cast<float*>(in.data() + i));
        d->connect_port(h, kOutput, out.data() + i);
        d->run(h, static_cast<std::uint32_t>(n));
    }
    d->deactivate(h);
    d->cleanup(h);
    writeFloats(argv[5], out);
    return 0;
}
