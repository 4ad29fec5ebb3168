// Instances share no mutable data, so a host may run different instances on different threads
// at once. Eight instances on four threads, each with its own automation, signal and sample
// rate, must give bit for bit what each gives alone on one thread. Under ThreadSanitizer
// (scripts/stages/40-sanitize.sh) the same run also shows that no memory is shared unguarded.

#include "rt/automation.h"
#include "support/plugin_host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace grunhald::test {
namespace {

constexpr int kInstances = 8;
constexpr int kThreads = 4;
constexpr int kBlocks = 150;

const double kRates[kInstances] = {44100, 48000, 88200, 96000, 22050, 192000, 48000, 32000};

// One instance with everything it is fed: its own seeds for the automation and the signal.
struct Voice {
    explicit Voice(int index)
        : host(kRates[index]), automation(100 + index),
          signal(200 + index, static_cast<float>(kRates[index])), sizes(300 + index) {
        host.connectAll(in.data(), out.data());
        automation.next(host.controls);
        host.activate();
    }

    // One block: new control values, a new block size, the next stretch of the signal.
    void block() {
        const std::uint32_t n = 1 + sizes.below(kMaxBlock);
        automation.next(host.controls);
        signal.fill(in.data(), n);
        host.run(n);
        rendered.insert(rendered.end(), out.begin(), out.begin() + n);
    }

    static constexpr std::uint32_t kMaxBlock = 512;
    std::vector<float> in = std::vector<float>(kMaxBlock);
    std::vector<float> out = std::vector<float>(kMaxBlock);
    PluginHost host;
    BusyAutomation automation;
    Plucks signal;
    Rng sizes;
    std::vector<float> rendered;
};

std::vector<float> renderAlone(int index) {
    Voice v(index);
    for (int b = 0; b < kBlocks; ++b) {
        v.block();
    }
    return v.rendered;
}

// Lets all threads start their blocks together, so that the instances really run at once.
class StartLine {
  public:
    explicit StartLine(int n) : waiting_(n) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(m_);
        if (--waiting_ == 0) {
            cv_.notify_all();
        } else {
            cv_.wait(lock, [&] { return waiting_ == 0; });
        }
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int waiting_;
};

TEST(Concurrency, EightInstancesOnFourThreadsMatchEachRunAlone) {
    std::vector<std::vector<float>> alone;
    for (int i = 0; i < kInstances; ++i) {
        alone.push_back(renderAlone(i));
    }

    // Instances are created on the main thread and handed to the workers, as hosts do.
    std::vector<std::unique_ptr<Voice>> voices;
    for (int i = 0; i < kInstances; ++i) {
        voices.push_back(std::make_unique<Voice>(i));
    }
    StartLine start(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            start.arriveAndWait();
            // Each thread alternates block by block between its two instances.
            for (int b = 0; b < kBlocks; ++b) {
                for (int i = t; i < kInstances; i += kThreads) {
                    voices[i]->block();
                }
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }

    for (int i = 0; i < kInstances; ++i) {
        const std::vector<float>& got = voices[i]->rendered;
        ASSERT_EQ(got.size(), alone[i].size()) << "instance " << i;
        EXPECT_EQ(std::memcmp(got.data(), alone[i].data(), got.size() * sizeof(float)), 0)
            << "instance " << i << " differs from its run alone";
    }
}

} // namespace
} // namespace grunhald::test
