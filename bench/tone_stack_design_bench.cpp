// Cost of one tone-stack redesign (pot mapping, circuit coefficients, real pole, both sections),
// as the processor pays it at most once per 16 samples while a knob turns.

#include "tonestack/tone_stack.h"

#include <benchmark/benchmark.h>

#include <cstddef>

namespace {

void BM_ToneStackRedesign(benchmark::State& state) {
    grunhald::ToneStack ts;
    ts.setSampleRate(48000.0);
    // A knob sweep: every call sees new values, so nothing can be skipped or cached.
    constexpr std::size_t kSteps = 257;
    float knob[kSteps];
    for (std::size_t i = 0; i < kSteps; ++i) {
        knob[i] = static_cast<float>(i) / (kSteps - 1);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const float b = knob[i];
        const float m = knob[(i + 85) % kSteps];
        const float t = knob[(i + 171) % kSteps];
        ts.setControls(b, m, t);
        benchmark::DoNotOptimize(ts.secondOrder.target);
        benchmark::DoNotOptimize(ts.firstOrder.target);
        i = i + 1 == kSteps ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToneStackRedesign);

} // namespace
