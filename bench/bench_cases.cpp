/*
 * Feeds a prepared input, block by block, to the plugin or to the floor arithmetic. makeWorkload
 * builds the buffers, the PluginCase constructor brings the controls into the state the case
 * needs, and the two runSpan loops cut the input into blocks. Lead passes go through the direct
 * functions whatever hook was given, measured passes through the hook, so a counter placed on the
 * hook sees the measured blocks alone. Both case classes keep a reference to the Workload, which
 * must outlive them, and neither resets its processor between passes.
 */
#include "bench/bench_cases.h"

#include "bench/guitar_signal.h"
#include "plugin/fp_mode.h"

#include <algorithm>
#include <cmath>

namespace grunhald::bench {

namespace {

// Control rows 0..9: bass mid treble gain level threshold ratio attack release makeup.
constexpr std::uint32_t kGain = 3;
constexpr std::uint32_t kLevel = 4;
constexpr std::uint32_t kThreshold = 5;
constexpr std::uint32_t kRatio = 6;
constexpr std::uint32_t kAttack = 7;
constexpr std::uint32_t kRelease = 8;
constexpr std::uint32_t kMakeup = 9;

void setCompression(Lv2Runner& r) {
    r.setControl(kThreshold, -30.0f);
    r.setControl(kRatio, 8.0f);
    r.setControl(kAttack, 5.0f);
    r.setControl(kRelease, 50.0f);
}

// Settings that differ from one block to the next across each control's whole range: a
// golden-ratio walk, so that no two neighbouring blocks are alike and every smoother keeps
// gliding, the tone stack is redesigned at every check and the drive on every sample.
std::vector<std::array<float, Lv2Runner::kControls>> automationRows() {
    static const float lo[Lv2Runner::kControls] = {0, 0, 0, 0, -30, -60, 1, 5, 50, 0};
    static const float hi[Lv2Runner::kControls] = {10, 10, 10, 10, 12, 0, 20, 100, 1000, 24};
    std::vector<std::array<float, Lv2Runner::kControls>> rows(1024);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        for (std::uint32_t c = 0; c < Lv2Runner::kControls; ++c) {
            // The 0.137 offset per control keeps the controls from moving in step, and fmod keeps
            // u below 1. Row 1, level: 0.618 + 0.548 = 1.166, so u is 0.166 and the value about
            // -30 + 42 * 0.166 = -23.0 dB.
            const double u = std::fmod(0.6180339887 * static_cast<double>(k) + 0.137 * c, 1.0);
            rows[k][c] = static_cast<float>(lo[c] + (hi[c] - lo[c]) * u);
        }
    }
    return rows;
}

} // namespace

bool findCase(const std::string& name, CaseId& id) {
    // The braced list compiles only while both tables have the same length, since the pointers'
    // types include the array size. On a miss id stays untouched.
    for (const auto* list : {&kCases, &kHeldCases}) {
        for (const CaseInfo& c : *list) {
            if (name == c.name) {
                id = c.id;
                return true;
            }
        }
    }
    return false;
}

Workload makeWorkload(CaseId id) {
    Workload w;
    const std::vector<float> guitar = guitarSignal(kSampleRate);
    if (id != CaseId::Silence) {
        w.measured = guitar;
        return w;
    }
    // The strummed chord at its loudest (it starts 2.05 s in), then 8 s of silence: long enough
    // for the slowest state, the compressor's envelope, to fall through the subnormal range.
    const std::size_t chord = static_cast<std::size_t>(2.05 * kSampleRate);
    const std::size_t loud = static_cast<std::size_t>(0.5 * kSampleRate);
    // The signal runs for 4.35 s, so this slice, ending at 2.55 s, stays inside it.
    w.lead.assign(guitar.begin() + static_cast<std::ptrdiff_t>(chord),
                  guitar.begin() + static_cast<std::ptrdiff_t>(chord + loud));
    w.measured.assign(static_cast<std::size_t>(8.0 * kSampleRate), 0.0f);
    return w;
}

void directRun(const LV2_Descriptor* d, LV2_Handle h, std::uint32_t count) {
    d->run(h, count);
}

void directFloor(FloorChain* f, const float* in, float* out, std::uint32_t count) {
    f->process(in, out, count);
}

PluginCase::PluginCase(CaseId id, const Workload& work, std::uint32_t block, RunHook hook)
    : runner_(pluginLibraryPath(), kSampleRate), work_(work), block_(block), hook_(hook),
      automated_(id == CaseId::Automated), out_(std::max(work.lead.size(), work.measured.size())) {
    if (id == CaseId::Compression || id == CaseId::Silence) {
        setCompression(runner_);
    }
    if (automated_) {
        rows_ = automationRows();
        for (std::uint32_t c = 0; c < Lv2Runner::kControls; ++c) {
            runner_.setControl(c, rows_[0][c]);
        }
        // Row 0 is already in place for activate, so the first block moves on to row 1.
        row_ = 1;
    }
    const float nan = std::nanf("");
    switch (id) {
    case CaseId::HeldOver:
        runner_.setControl(kGain, 15.0f);
        break;
    case CaseId::HeldNegZero:
        runner_.setControl(kMakeup, 0.0f);
        break;
    case CaseId::HeldNanFromStart:
        runner_.setControl(kLevel, nan);
        break;
    default:
        break;
    }
    runner_.activate();
    // Left so from the first run on.
    if (id == CaseId::HeldNegZero) {
        // Equal to the earlier 0.0 under ==, but with the sign bit set, so only a look at the bits
        // can tell the two apart.
        runner_.setControl(kMakeup, -0.0f);
    } else if (id == CaseId::HeldNanAfter) {
        runner_.setControl(kLevel, nan);
    }
}

void PluginCase::lead() {
    runSpan(work_.lead, directRun);
}

void PluginCase::measure() {
    runSpan(work_.measured, hook_);
}

// row_ is not reset here, so the automation carries on where the previous pass stopped. block_
// must not be 0, or the loop would never advance.
void PluginCase::runSpan(const std::vector<float>& in, RunHook hook) {
    const std::size_t n = in.size();
    const LV2_Descriptor* d = runner_.descriptor();
    const LV2_Handle h = runner_.handle();
    for (std::size_t at = 0; at < n; at += block_) {
        // The last block takes the remainder: 100 samples in blocks of 64 run as 64 and 36.
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(block_, n - at));
        if (automated_) {
            const auto& row = rows_[row_];
            for (std::uint32_t c = 0; c < Lv2Runner::kControls; ++c) {
                runner_.setControl(c, row[c]);
            }
            row_ = row_ + 1 == rows_.size() ? 0 : row_ + 1;
        }
        d->connect_port(h, 0, const_cast<float*>(in.data() + at));
        d->connect_port(h, 1, out_.data() + at);
        hook(d, h, count);
    }
}

FloorCase::FloorCase(const Workload& work, std::uint32_t block, FloorHook hook)
    : floor_(kSampleRate), work_(work), block_(block), hook_(hook),
      out_(std::max(work.lead.size(), work.measured.size())) {
}

void FloorCase::lead() {
    runSpan(work_.lead, directFloor);
}

void FloorCase::measure() {
    runSpan(work_.measured, hook_);
}

void FloorCase::runSpan(const std::vector<float>& in, FloorHook hook) {
    // Set once for the whole pass, so the floor's blocks do not carry the cost of the switch,
    // while the plugin's run pays it on every call.
    const ScopedFlushToZero ftz;
    const std::size_t n = in.size();
    for (std::size_t at = 0; at < n; at += block_) {
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(block_, n - at));
        hook(&floor_, in.data() + at, out_.data() + at, count);
    }
}

} // namespace grunhald::bench
