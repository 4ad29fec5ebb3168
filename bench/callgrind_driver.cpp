// One pass of one case, for valgrind --tool=callgrind (bench/callgrind.sh):
//   grunhald_bench_driver CASE BLOCK          the plugin's run() on the case
//   grunhald_bench_driver floor CASE BLOCK    the floor on the same input
//   grunhald_bench_driver empty               run() with zero samples, 100000 times
//   grunhald_bench_driver check               AmpProcessor::process with zero samples (the
//                                             end-of-block finiteness check alone), 100000 times
// Every counted block goes through one of the grunhald_bench_measured_* functions,
// so that --toggle-collect on them counts the measured pass and nothing else (not the set-up,
// not the loud lead-in of the silence case). Prints the number of samples counted.
#include "bench/bench_cases.h"
#include "dsp/amp_processor.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {

__attribute__((noinline)) void grunhald_bench_measured_run(const LV2_Descriptor* d, LV2_Handle h,
                                                           std::uint32_t count) {
    d->run(h, count);
    __asm__ __volatile__("" ::: "memory"); // a real call, not a jump, so the toggle pairs up
}

__attribute__((noinline)) void grunhald_bench_measured_floor(grunhald::bench::FloorChain* f,
                                                             const float* in, float* out,
                                                             std::uint32_t count) {
    f->process(in, out, count);
    __asm__ __volatile__("" ::: "memory");
}

__attribute__((noinline)) void grunhald_bench_measured_check(grunhald::AmpProcessor* p,
                                                             float* buffer) {
    p->process(buffer, buffer, 0);
    __asm__ __volatile__("" ::: "memory");
}
}

namespace {

constexpr int kOverheadCalls = 100000;

int usage() {
    std::fprintf(stderr, "usage: grunhald_bench_driver [floor] CASE BLOCK | empty | check\n"
                         "  CASE: default compression automated silence\n");
    return 2;
}

int overhead(const std::string& what) {
    using namespace grunhald::bench;
    float buffer[1] = {0.0f};
    if (what == "empty") {
        Lv2Runner runner(pluginLibraryPath(), kSampleRate);
        runner.descriptor()->connect_port(runner.handle(), 0, buffer);
        runner.descriptor()->connect_port(runner.handle(), 1, buffer);
        runner.activate();
        for (int i = 0; i < kOverheadCalls; ++i) {
            grunhald_bench_measured_run(runner.descriptor(), runner.handle(), 0);
        }
    } else {
        grunhald::AmpProcessor processor;
        processor.reset();
        for (int i = 0; i < kOverheadCalls; ++i) {
            grunhald_bench_measured_check(&processor, buffer);
        }
    }
    std::printf("calls %d\n", kOverheadCalls);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace grunhald::bench;
    if (argc == 2 && (std::string(argv[1]) == "empty" || std::string(argv[1]) == "check")) {
        return overhead(argv[1]);
    }
    int arg = 1;
    const bool floor = argc > 1 && std::string(argv[1]) == "floor";
    arg += floor ? 1 : 0;
    if (argc != arg + 2) {
        return usage();
    }
    CaseId id;
    if (!findCase(argv[arg], id)) {
        return usage();
    }
    const long block = std::strtol(argv[arg + 1], nullptr, 10);
    if (block < 1 || block > 1 << 20) {
        return usage();
    }

    const Workload work = makeWorkload(id);
    float check = 0.0f;
    if (floor) {
        FloorCase f(work, static_cast<std::uint32_t>(block), grunhald_bench_measured_floor);
        f.lead();
        f.measure();
        check = f.checksum();
    } else {
        PluginCase p(id, work, static_cast<std::uint32_t>(block), grunhald_bench_measured_run);
        p.lead();
        p.measure();
        check = p.checksum();
    }
    std::printf("samples %zu blocks %zu checksum %g\n", work.measured.size(),
                (work.measured.size() + static_cast<std::size_t>(block) - 1) /
                    static_cast<std::size_t>(block),
                static_cast<double>(check));
    return 0;
}
