// Cost of the plugin's run, per sample, next to the floor: the arithmetic that no implementation
// of this amp can avoid. Both are timed in the same iteration, one after the other, on the same
// input and block size, so the ratio holds even when the machine is busy. Times are the
// thread's CPU time.
#include "bench/bench_cases.h"
#include "bench/guitar_signal.h"
#include "dsp/amp_processor.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace grunhald::bench {

namespace {

const Workload& workload(CaseId id) {
    static std::map<CaseId, std::unique_ptr<Workload>> cache;
    auto& slot = cache[id];
    if (!slot) {
        slot = std::make_unique<Workload>(makeWorkload(id));
    }
    return *slot;
}

// CPU time of this thread: on a shared machine it leaves out the time other processes hold the
// core, which wall time would charge to whichever side was running.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void ampVersusFloor(benchmark::State& state, CaseId id, std::uint32_t block) {
    const Workload& work = workload(id);
    PluginCase plugin(id, work, block);
    FloorCase floor(work, block);
    // One untimed pass each, so caches, predictors and the plugin's state are warm.
    plugin.lead();
    plugin.measure();
    floor.lead();
    floor.measure();

    double pluginSeconds = 0.0;
    double floorSeconds = 0.0;
    bool pluginFirst = true;
    for (auto _ : state) {
        plugin.lead();
        floor.lead();
        double p = 0.0;
        double f = 0.0;
        if (pluginFirst) {
            const double t0 = threadSeconds();
            plugin.measure();
            const double t1 = threadSeconds();
            floor.measure();
            const double t2 = threadSeconds();
            p = t1 - t0;
            f = t2 - t1;
        } else {
            const double t0 = threadSeconds();
            floor.measure();
            const double t1 = threadSeconds();
            plugin.measure();
            const double t2 = threadSeconds();
            f = t1 - t0;
            p = t2 - t1;
        }
        pluginFirst = !pluginFirst;
        state.SetIterationTime(p);
        pluginSeconds += p;
        floorSeconds += f;
    }
    benchmark::DoNotOptimize(plugin.checksum());
    benchmark::DoNotOptimize(floor.checksum());

    const double samples = static_cast<double>(work.measured.size()) * state.iterations();
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
    state.counters["ns/sample"] = pluginSeconds * 1e9 / samples;
    state.counters["floor_ns/sample"] = floorSeconds * 1e9 / samples;
    state.counters["ratio"] = pluginSeconds / floorSeconds;
}

// run() with zero samples: the plugin's fixed cost per block (flush-to-zero switch and the reading
// of the ten control ports), without the finiteness check, which process() does.
void runEmptyBlock(benchmark::State& state) {
    Lv2Runner runner(pluginLibraryPath(), kSampleRate);
    float buffer[1] = {0.0f};
    runner.descriptor()->connect_port(runner.handle(), 0, buffer);
    runner.descriptor()->connect_port(runner.handle(), 1, buffer);
    runner.activate();
    const LV2_Descriptor* d = runner.descriptor();
    const LV2_Handle h = runner.handle();
    for (auto _ : state) {
        d->run(h, 0);
        benchmark::ClobberMemory();
    }
}

// AmpProcessor::process with zero samples does nothing but the end-of-block finiteness check.
void finitenessCheck(benchmark::State& state) {
    AmpProcessor processor;
    processor.reset();
    float buffer[1] = {0.0f};
    for (auto _ : state) {
        processor.process(buffer, buffer, 0);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(processor);
}

// Collects what the display reporter shows and prints the case x block table at the end.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    SummaryReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Iteration || median) {
                Entry& e = entries_[r.run_name.function_name];
                if (median || !e.median) {
                    e.median = median;
                    e.run = r;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printSummary() const {
        if (entries_.empty()) {
            return;
        }
        bool anyCase = false;
        for (const CaseInfo& c : kCases) {
            anyCase = anyCase || has(c.name);
        }
        if (anyCase) {
            std::printf(
                "\nPer-sample cost through run(), thread CPU time (median of the repetitions):\n");
            std::printf("%-12s %-16s", "case", "");
            for (std::uint32_t b : kBlockSizes) {
                std::printf(" %13s", ("block " + std::to_string(b)).c_str());
            }
            std::printf("\n");
        }
        for (const CaseInfo& c : kCases) {
            if (!has(c.name)) {
                continue;
            }
            row(c.name, "ns/sample", "ns/sample", " %13.2f");
            row(c.name, "floor ns/sample", "floor_ns/sample", " %13.2f");
            row(c.name, "x floor", "ratio", " %12.2fx");
        }
        for (const CaseInfo& c : kCases) {
            const Entry* one = find(name(c.name, 1));
            const Entry* big = find(name(c.name, 1024));
            if (one != nullptr && big != nullptr) {
                // ns/sample at block n is S + B / n, with B the cost per block.
                const double perBlock = (one->run.counters.at("ns/sample").value -
                                         big->run.counters.at("ns/sample").value) *
                                        1024.0 / 1023.0;
                std::printf("per-block cost, %-12s (block 1 minus block 1024): %7.2f ns\n", c.name,
                            perBlock);
            }
        }
        for (const auto& [key, e] : entries_) {
            if (key.rfind("amp/", 0) == 0) {
                continue;
            }
            std::printf("%-48s %10.2f ns CPU time per iteration\n", key.c_str(),
                        e.run.GetAdjustedCPUTime() *
                            (e.run.time_unit == benchmark::kNanosecond    ? 1.0
                             : e.run.time_unit == benchmark::kMicrosecond ? 1e3
                             : e.run.time_unit == benchmark::kMillisecond ? 1e6
                                                                          : 1e9));
        }
    }

  private:
    struct Entry {
        Run run;
        bool median = false;
    };

    static std::string name(const char* c, std::uint32_t block) {
        return std::string("amp/") + c + "/" + std::to_string(block);
    }
    const Entry* find(const std::string& key) const {
        const auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    bool has(const char* c) const {
        for (std::uint32_t b : kBlockSizes) {
            if (find(name(c, b)) != nullptr) {
                return true;
            }
        }
        return false;
    }
    void row(const char* c, const char* label, const char* counter, const char* format) const {
        std::printf("%-12s %-16s", c, label);
        for (std::uint32_t b : kBlockSizes) {
            const Entry* e = find(name(c, b));
            if (e == nullptr || e->run.counters.count(counter) == 0) {
                std::printf(" %13s", "-");
            } else {
                std::printf(format, e->run.counters.at(counter).value);
            }
        }
        std::printf("\n");
    }

    std::map<std::string, Entry> entries_;
};

void registerBenchmarks() {
    for (const CaseInfo& c : kCases) {
        for (std::uint32_t block : kBlockSizes) {
            const std::string name = std::string("amp/") + c.name + "/" + std::to_string(block);
            const CaseId id = c.id;
            benchmark::RegisterBenchmark(
                name.c_str(), [id, block](benchmark::State& s) { ampVersusFloor(s, id, block); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("overhead/run_empty_block", runEmptyBlock);
    benchmark::RegisterBenchmark("overhead/finiteness_check", finitenessCheck);
}

void printInput() {
    const std::vector<float> guitar = guitarSignal(kSampleRate);
    const SignalLevels all = signalLevels(guitar);
    // Loudest 100 ms window: the level the strings ring at.
    const std::size_t w = static_cast<std::size_t>(0.1 * kSampleRate);
    double loudest = -300.0;
    for (std::size_t at = 0; at + w <= guitar.size(); at += w / 2) {
        const std::vector<float> part(guitar.begin() + static_cast<std::ptrdiff_t>(at),
                                      guitar.begin() + static_cast<std::ptrdiff_t>(at + w));
        loudest = std::max(loudest, signalLevels(part).rmsDb);
    }
    std::printf("plugin: %s\n", pluginLibraryPath().c_str());
    std::printf("input: %zu samples at %.0f Hz, peak %.1f dBFS, RMS %.1f dBFS overall, %.1f dBFS "
                "in the loudest 100 ms\n",
                guitar.size(), kSampleRate, all.peakDb, all.rmsDb, loudest);
}

} // namespace

} // namespace grunhald::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    grunhald::bench::printInput();
    grunhald::bench::registerBenchmarks();
    grunhald::bench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
