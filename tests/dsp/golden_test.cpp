// Recorded output of the whole plugin for a fixed guitar-like input, at two settings.
//
// The recordings live in tests/dsp/golden/ as float32 little-endian, every 8th output sample of
// 0.5 s at 48000 Hz (3000 values). To rewrite them after an intended change of the sound:
//
//     GRUNHALD_WRITE_GOLDEN=1 ./tests/dsp/dsp_golden
//
// (run from the build directory); the test then writes the files into the source tree and
// reports itself skipped. Review the change before committing the new files.

#include "support/plugin_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef GRUNHALD_GOLDEN_DIR
#error "GRUNHALD_GOLDEN_DIR must name tests/dsp/golden in the source tree"
#endif

namespace grunhald {
namespace {

using test::PluginHost;

constexpr double kRate = 48000.0;
constexpr std::size_t kSamples = 24000; // 0.5 s
constexpr std::size_t kDecimation = 8;

// Largest difference from the recording that still counts as the same sound. A last-bit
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

// One plucked string: harmonics k = 1..10 with amplitude 1/k, each decaying faster than the
// one below, slightly stretched (stiff string), with a 2 ms onset.
double pluck(double t, double frequency, double amplitude) {
    if (t < 0.0) {
        return 0.0;
    }
    double sum = 0.0;
    for (int k = 1; k <= 10; ++k) {
        const double partial = frequency * k * (1.0 + 0.0004 * k * k);
        sum += std::exp(-t * (3.0 + 2.5 * k)) / k * std::sin(2.0 * M_PI * partial * t + 0.3 * k);
    }
    return amplitude * (1.0 - std::exp(-t / 0.002)) * sum;
}

// Four single notes, then an E major chord strummed downward, 8 ms between strings. Closed-form
// sines and exponentials only, so the input is the same wherever the test runs.
std::vector<float> guitarInput() {
    struct Note {
        double start;
        double frequency;
        double amplitude;
    };
    const Note notes[] = {
        {0.000, 82.41, 0.30},  {0.080, 110.00, 0.28}, {0.160, 146.83, 0.26}, {0.240, 196.00, 0.24},
        {0.320, 82.41, 0.16},  {0.328, 123.47, 0.15}, {0.336, 164.81, 0.14}, {0.344, 207.65, 0.13},
        {0.352, 246.94, 0.12}, {0.360, 329.63, 0.11},
    };
    std::vector<float> x(kSamples);
    for (std::size_t n = 0; n < kSamples; ++n) {
        const double t = static_cast<double>(n) / kRate;
        double sum = 0.0;
        for (const Note& note : notes) {
            sum += pluck(t - note.start, note.frequency, note.amplitude);
        }
        x[n] = static_cast<float>(sum);
    }
    return x;
}

struct Setting {
    const char* file;
    float controls[kControlCount]; // bass, mid, treble, gain, level, threshold, ratio, attack,
                                   // release, makeup
};

const Setting kSettings[] = {
    {"default.f32", {5, 5, 5, 3, 0, 0, 1, 20, 100, 0}},
    {"high_gain.f32", {7, 3, 6, 8, 0, -30, 8, 5, 50, 12}},
};

// The plugin as a host runs it: instantiate at 48000 Hz, controls set, activate, 256-sample
// blocks. Every 8th output sample is kept.
std::vector<float> render(const Setting& setting, const std::vector<float>& in,
                          void (*modify)(AmpProcessor&) = nullptr) {
    PluginHost host(kRate);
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
        GTEST_SKIP() << "wrote " << goldenPath(setting);
    }
    const std::vector<float> golden = readGolden(goldenPath(setting));
    ASSERT_EQ(golden.size(), out.size()) << "missing or short recording " << goldenPath(setting);
    const float difference = maxDifference(out, golden);
    std::printf("%s: peak %.4f, largest difference from the recording %.3g\n", setting.file,
                peak(out), difference);
    EXPECT_LE(difference, kTolerance);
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

INSTANTIATE_TEST_SUITE_P(Settings, GoldenOutput, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<Setting>& info) {
                             return info.index == 0 ? std::string("Default")
                                                    : std::string("HighGain");
                         });

} // namespace
} // namespace grunhald
