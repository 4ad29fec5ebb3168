// Recorded renders of the whole plugin for a fixed guitar-like input, at two settings: the
// output of the code at a reviewed state, kept to catch any unintended change of the sound. They
// are a regression guard, not independent truth: they show that the output has not changed since
// they were recorded, not that it was right then.
//
// tests/dsp/golden/ holds them as float32 little-endian, every 8th output sample of 0.5 s at
// 48000 Hz (3000 values), and recorded_on.txt, the identity of the machine that recorded them
// (processor architecture and C library, whose libm decides the last bits). On a machine of
// that identity every render must match the recording bit for bit; elsewhere within kTolerance.
// To rewrite them after an intended change of the sound:
//
//     GRUNHALD_WRITE_GOLDEN=1 ./tests/dsp/dsp_golden
//
// (run from the build directory); the test then writes the files and recorded_on.txt into the
// source tree and reports itself skipped. Review the change before committing the new files.

#include "support/loaded_plugin.h"
#include "support/plugin_host.h"
#include "support/signals.h"

#include <gnu/libc-version.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#ifndef GRUNHALD_GOLDEN_DIR
#error "GRUNHALD_GOLDEN_DIR must name tests/dsp/golden in the source tree"
#endif
#ifndef GRUNHALD_PLUGIN_PATH
#error "GRUNHALD_PLUGIN_PATH must name the built plugin library"
#endif

namespace grunhald {
namespace {

using test::PluginHost;

constexpr double kRate = 48000.0;
constexpr std::size_t kSamples = 24000; // 0.5 s
constexpr std::size_t kDecimation = 8;

// Largest difference from the recording that still counts as the same sound on a machine of
// another identity (never on the recording machine, where renders are bit-identical). A last-bit
// difference anywhere in the chain (glibc's atanf and tanf differ in the last bit between
// x86_64 and aarch64 for some arguments) does not stay in the last bit: once it has changed
// the rounding inside the 104.6 Hz high-pass of the voicing chain, whose poles sit close to
// z = 1, that section's roundoff takes a different course, and its low-frequency noise gain of
// about 1/(1 + a1 + a2) = 5000 turns that into a difference near 1e-4 at the output. Measured
// here by scaling the input by (1 + 2^-23), a last-bit change of every sample: 7.6e-5 at the
// default setting and 1.4e-4 at high gain; an aarch64 build (Debian's cross compiler, run
// under qemu with the aarch64 glibc) differs from these x86_64 recordings by 9.2e-5 and
// 1.8e-4. The tolerance is four times the larger perturbation figure, 3.3 times the larger
// cross-machine one.
// Small real changes of the sound move the output by 1e-3 and more (a voicing coefficient off
// by 1e-4) and by 7e-3 and more (a trim or make-up gain off by 0.1 dB); the tests below check
// both sides of that margin.
constexpr float kTolerance = 6e-4f;

struct Setting {
    const char* file;
    float controls[kControlCount]; // bass, mid, treble, gain, level, threshold, ratio, attack,
                                   // release, makeup
};

const Setting kSettings[] = {
    {"default.f32", {5, 5, 5, 3, 0, 0, 1, 20, 100, 0}},
    {"high_gain.f32", {7, 3, 6, 8, 0, -30, 8, 5, 50, 12}},
};

std::vector<float> guitarInput() {
    return test::strummedGuitar(kSamples, kRate);
}

// The plugin as a host runs it: instantiate at 48000 Hz, controls set, activate, 256-sample
// blocks. Every 8th output sample is kept. By default the code linked into this test; with a
// descriptor, that plugin (the shipped library's).
std::vector<float> render(const Setting& setting, const std::vector<float>& in,
                          void (*modify)(AmpProcessor&) = nullptr,
                          const LV2_Descriptor* descriptor = lv2_descriptor(0)) {
    PluginHost host(kRate, descriptor);
    std::copy(std::begin(setting.controls), std::end(setting.controls), host.controls);
    host.connectAll(in.data(), nullptr);
    host.activate();
    if (modify != nullptr) {
        modify(host.processor());
    }
    const std::vector<float> out = host.process(in, 256);
    std::vector<float> kept;
    for (std::size_t n = 0; n < out.size(); n += kDecimation) {
        kept.push_back(out[n]);
    }
    return kept;
}

std::string goldenPath(const Setting& setting) {
    return std::string(GRUNHALD_GOLDEN_DIR) + "/" + setting.file;
}

// float32 little-endian, whatever the machine's byte order.
void writeGolden(const std::string& path, const std::vector<float>& values) {
    std::ofstream f(path, std::ios::binary);
    for (const float v : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        const unsigned char bytes[4] = {
            static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
            static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
        f.write(reinterpret_cast<const char*>(bytes), 4);
    }
}

std::vector<float> readGolden(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)),
                                           std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t bits =
            std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
            std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
        std::memcpy(&values[i], &bits, sizeof bits);
    }
    return values;
}

float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    }
    return worst;
}

float peak(const std::vector<float>& x) {
    float p = 0.0f;
    for (const float v : x) {
        p = std::max(p, std::fabs(v));
    }
    return p;
}

std::string thisMachine() {
#if defined(__x86_64__)
    const char* arch = "x86_64";
#elif defined(__aarch64__)
    const char* arch = "aarch64";
#elif defined(__arm__)
    const char* arch = "arm";
#else
#error "name this processor architecture"
#endif
    return std::string("architecture ") + arch + "\nlibc glibc " + gnu_get_libc_version() + "\n";
}

std::string machinePath() {
    return std::string(GRUNHALD_GOLDEN_DIR) + "/recorded_on.txt";
}

// The identity lines of recorded_on.txt (comments left out).
std::string recordingMachine() {
    std::ifstream f(machinePath());
    std::string identity;
    for (std::string line; std::getline(f, line);) {
        if (!line.empty() && line[0] != '#') {
            identity += line + "\n";
        }
    }
    return identity;
}

void writeMachine() {
    std::ofstream f(machinePath());
    f << "# The machine that recorded the renders in this folder: renders on a machine of this\n"
         "# identity must match them bit for bit (see tests/dsp/golden_test.cpp).\n"
      << thisMachine();
}

// Bit for bit on the recording machine, within the tolerance on any other.
void expectMatchesRecording(const std::vector<float>& out, const std::vector<float>& golden,
                            const char* what) {
    ASSERT_EQ(golden.size(), out.size()) << "missing or short recording for " << what;
    const float difference = maxDifference(out, golden);
    const bool sameMachine = recordingMachine() == thisMachine();
    std::printf("%s: peak %.4f, largest difference from the recording %.3g (%s)\n", what, peak(out),
                difference,
                sameMachine ? "recording machine: bit for bit" : "another machine: tolerance");
    if (sameMachine) {
        std::size_t differing = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            differing += std::memcmp(&out[i], &golden[i], sizeof(float)) != 0;
        }
        EXPECT_EQ(differing, 0u) << what << " differs from the recording in " << differing
                                 << " samples, by up to " << difference;
    } else {
        EXPECT_LE(difference, kTolerance) << what;
    }
}

bool writeMode() {
    const char* v = std::getenv("GRUNHALD_WRITE_GOLDEN");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

class GoldenOutput : public ::testing::TestWithParam<Setting> {};

TEST_P(GoldenOutput, MatchesRecording) {
    const Setting& setting = GetParam();
    const std::vector<float> in = guitarInput();
    const std::vector<float> out = render(setting, in);
    ASSERT_EQ(out.size(), kSamples / kDecimation);
    if (writeMode()) {
        writeGolden(goldenPath(setting), out);
        writeMachine();
        GTEST_SKIP() << "wrote " << goldenPath(setting) << " and " << machinePath();
    }
    expectMatchesRecording(out, readGolden(goldenPath(setting)), setting.file);
}

// The library that ships, loaded as a host loads it, renders the recording too.
TEST_P(GoldenOutput, ShippedLibraryMatchesRecording) {
    if (writeMode()) {
        GTEST_SKIP();
    }
    const Setting& setting = GetParam();
    const test::LoadedPlugin library(GRUNHALD_PLUGIN_PATH);
    const std::vector<float> out = render(setting, guitarInput(), nullptr, &library.descriptor());
    expectMatchesRecording(out, readGolden(goldenPath(setting)),
                           (std::string(setting.file) + " through grunhald.so").c_str());
}

// The tolerance must cover a last-bit disturbance of the whole chain ...
TEST_P(GoldenOutput, ToleranceCoversLastBitDisturbance) {
    const Setting& setting = GetParam();
    const std::vector<float> in = guitarInput();
    std::vector<float> nudged = in;
    for (float& v : nudged) {
        v *= 1.0f + 0x1p-23f;
    }
    const float difference = maxDifference(render(setting, in), render(setting, nudged));
    std::printf("%s: input scaled by 1 + 2^-23 moves the output by %.3g\n", setting.file,
                difference);
    EXPECT_GT(difference, 0.0f);
    EXPECT_LE(3.0f * difference, kTolerance);
}

// ... and still fail on small real changes of the sound.
TEST_P(GoldenOutput, ToleranceRejectsSmallChangesOfTheSound) {
    const Setting& setting = GetParam();
    const std::vector<float> in = guitarInput();
    const std::vector<float> reference = render(setting, in);
    void (*const changes[])(AmpProcessor&) = {
        [](AmpProcessor& p) { p.inputTrim *= std::pow(10.0f, 0.1f / 20.0f); },
        [](AmpProcessor& p) { p.outputTrim *= std::pow(10.0f, 0.1f / 20.0f); },
        [](AmpProcessor& p) { p.voicingChain.stages[3].coeffs.b1 *= 1.0001f; },
        [](AmpProcessor& p) { p.toneStack.secondOrder.filter.coeffs.b0 *= 1.0001f; },
        [](AmpProcessor& p) { p.makeupSmoother.target *= std::pow(10.0f, 0.1f / 20.0f); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        const float difference = maxDifference(reference, render(setting, in, changes[i]));
        std::printf("%s: change %zu moves the output by %.3g\n", setting.file, i, difference);
        EXPECT_GT(difference, kTolerance) << "change " << i;
    }
}

// The renders above hold their tone knobs still, so they pass through one tone-stack design
// each. This one sweeps bass, mid and treble on incommensurate triangles, a step every 64-sample
// block, so that the smoothed knobs cross hundreds of designs: a last-bit change in any design
// coefficient changes its output. Knob values are multiples of 0.25, exact on every machine.
constexpr const char* kSweepFile = "tone_sweep.f32";
constexpr std::uint32_t kSweepBlock = 64;

// 0, 0.25, ..., 10, ..., 0.25 with `period` blocks per round trip (period a multiple of 80).
float triangle(std::size_t block, std::size_t period, std::size_t offset) {
    const std::size_t phase = (block + offset) % period;
    const std::size_t up = phase <= period / 2 ? phase : period - phase;
    return static_cast<float>(up * 80 / period) * 0.25f;
}

std::vector<float> renderSweep(const LV2_Descriptor* descriptor = lv2_descriptor(0)) {
    const std::vector<float> in = guitarInput();
    PluginHost host(kRate, descriptor);
    std::copy(std::begin(kSettings[1].controls), std::end(kSettings[1].controls), host.controls);
    std::vector<float> out(in.size());
    host.connectAll(in.data(), out.data());
    host.activate();
    for (std::size_t i = 0, b = 0; i < in.size(); i += kSweepBlock, ++b) {
        host.controls[0] = triangle(b, 80, 0);   // bass
        host.controls[1] = triangle(b, 160, 50); // mid
        host.controls[2] = triangle(b, 240, 17); // treble
        host.connect(kPortInput, const_cast<float*>(in.data() + i));
        host.connect(kPortOutput, out.data() + i);
        host.run(static_cast<std::uint32_t>(std::min<std::size_t>(kSweepBlock, in.size() - i)));
    }
    std::vector<float> kept;
    for (std::size_t n = 0; n < out.size(); n += kDecimation) {
        kept.push_back(out[n]);
    }
    return kept;
}

TEST(GoldenToneSweep, MatchesRecording) {
    const std::string path = std::string(GRUNHALD_GOLDEN_DIR) + "/" + kSweepFile;
    const std::vector<float> out = renderSweep();
    ASSERT_EQ(out.size(), kSamples / kDecimation);
    if (writeMode()) {
        writeGolden(path, out);
        writeMachine();
        GTEST_SKIP() << "wrote " << path << " and " << machinePath();
    }
    expectMatchesRecording(out, readGolden(path), kSweepFile);
}

TEST(GoldenToneSweep, ShippedLibraryMatchesRecording) {
    if (writeMode()) {
        GTEST_SKIP();
    }
    const test::LoadedPlugin library(GRUNHALD_PLUGIN_PATH);
    expectMatchesRecording(renderSweep(&library.descriptor()),
                           readGolden(std::string(GRUNHALD_GOLDEN_DIR) + "/" + kSweepFile),
                           (std::string(kSweepFile) + " through grunhald.so").c_str());
}

INSTANTIATE_TEST_SUITE_P(Settings, GoldenOutput, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<Setting>& info) {
                             return info.index == 0 ? std::string("Default")
                                                    : std::string("HighGain");
                         });

} // namespace
} // namespace grunhald
