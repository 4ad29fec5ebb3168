#pragma once

#include "bench/floor_chain.h"
#include "bench/lv2_runner.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace grunhald::bench {

inline constexpr double kSampleRate = 48000.0;
inline constexpr std::uint32_t kBlockSizes[] = {1, 16, 64, 256, 1024};

enum class CaseId {
    Default,     // default controls, guitar input
    Compression, // threshold -30 dB, ratio 8, attack 5 ms, release 50 ms, guitar input
    Automated,   // every control changed before every block, guitar input
    Silence,     // compression as above; silence right after a loud chord
    // Default controls but one, which the host leaves where the plugin cannot take it as it is:
    HeldOver,         // gain held at 15 (the knob's top is 10) from before activate on
    HeldNegZero,      // makeup +0.0 at activate, then -0.0 (its minimum is 0)
    HeldNanFromStart, // level NaN from before activate on
    HeldNanAfter,     // level 0 dB at activate, then NaN
};

struct CaseInfo {
    CaseId id;
    const char* name;
};
inline constexpr CaseInfo kCases[] = {
    {CaseId::Default, "default"},
    {CaseId::Compression, "compression"},
    {CaseId::Automated, "automated"},
    {CaseId::Silence, "silence"},
};
// Counted (scripts/count.sh, bench/callgrind.sh), not timed: findCase knows them, the timed
// benchmarks do not run them.
inline constexpr CaseInfo kHeldCases[] = {
    {CaseId::HeldOver, "held-over"},
    {CaseId::HeldNegZero, "held-negzero"},
    {CaseId::HeldNanFromStart, "held-nan-start"},
    {CaseId::HeldNanAfter, "held-nan-after"},
};

// Looks a case up by name; false if there is none.
bool findCase(const std::string& name, CaseId& id);

// The input of one case. `lead` is processed before every measured pass and not counted:
// empty except for the silence case, where it is the loud passage whose tails then decay.
struct Workload {
    std::vector<float> lead;
    std::vector<float> measured;
};
Workload makeWorkload(CaseId id);

// Runs a hook per block, so that an instruction counter can collect the run calls alone.
using RunHook = void (*)(const LV2_Descriptor*, LV2_Handle, std::uint32_t);
using FloorHook = void (*)(FloorChain*, const float*, float*, std::uint32_t);
void directRun(const LV2_Descriptor* d, LV2_Handle h, std::uint32_t count);
void directFloor(FloorChain* f, const float* in, float* out, std::uint32_t count);

// The plugin on one case at one block size, through its LV2 entry points.
class PluginCase {
  public:
    PluginCase(CaseId id, const Workload& work, std::uint32_t block, RunHook hook = directRun);

    void lead();    // the uncounted part of a pass
    void measure(); // the counted part: work.measured in blocks of `block`
    float checksum() const { return out_.back(); }

  private:
    void runSpan(const std::vector<float>& in, RunHook hook);

    Lv2Runner runner_;
    const Workload& work_;
    std::uint32_t block_;
    RunHook hook_;
    bool automated_;
    std::vector<std::array<float, Lv2Runner::kControls>> rows_; // automation, one row per block
    std::size_t row_ = 0;
    std::vector<float> out_;
};

// The floor on the same input, at the same block size, with flush-to-zero on as in the plugin.
class FloorCase {
  public:
    FloorCase(const Workload& work, std::uint32_t block, FloorHook hook = directFloor);

    void lead();
    void measure();
    float checksum() const { return out_.back() + floor_.levelSum(); }

  private:
    void runSpan(const std::vector<float>& in, FloorHook hook);

    FloorChain floor_;
    const Workload& work_;
    std::uint32_t block_;
    FloorHook hook_;
    std::vector<float> out_;
};

} // namespace grunhald::bench
