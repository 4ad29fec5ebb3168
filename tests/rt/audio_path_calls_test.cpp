// The built plugin, loaded with dlopen, makes no allocation and takes no lock in run, activate,
// connect_port and deactivate. The plugin links no C++ runtime; every allocation it could make
// goes through the C library's malloc family, which resolves to this executable's counting
// replacement (rt/call_counter.cpp). The first tests show that the counters do see such calls.

#include "rt/automation.h"
#include "rt/call_counter.h"
#include "support/loaded_plugin.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace grunhald::test {
namespace {

namespace rc = rtcheck;

std::string countsReport() {
    std::string s;
    for (int c = 0; c < rc::kCallKinds; ++c) {
        if (rc::count(static_cast<rc::Call>(c)) != 0) {
            s += std::string(rc::callName(static_cast<rc::Call>(c))) + ": " +
                 std::to_string(rc::count(static_cast<rc::Call>(c))) + "\n";
        }
    }
    return s.empty() ? "none" : s;
}

// Keeps allocations alive out of the optimiser's sight, so that no call is elided.
void* volatile gSink;

struct Probe {
    const char* name;
    rc::Call expected;
    std::function<void()> call;
    bool freeAfter = false; // the call left a malloc-family block in gSink
};

// Each replaced function, called directly from the test, is counted under its own name.
TEST(CallCounter, CountsEachReplacedFunction) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
    pthread_spinlock_t spin;
    pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
    std::mutex stdMutex;
    std::shared_mutex stdShared;
    const timespec never{std::numeric_limits<time_t>::max() / 2, 0};

    void* (*volatile mallocFn)(std::size_t) = &std::malloc;
    const std::vector<Probe> probes = {
        {"malloc", rc::kMalloc, [&] { gSink = mallocFn(24); }},
        {"calloc", rc::kCalloc, [] { gSink = std::calloc(3, 8); }},
        {"realloc", rc::kRealloc, [] { gSink = std::realloc(gSink, 4096); }},
        {"free", rc::kFree, [] { std::free(gSink); }},
        {"posix_memalign", rc::kPosixMemalign,
         [] {
             void* p = nullptr;
             ASSERT_EQ(posix_memalign(&p, 64, 100), 0);
             gSink = p;
         },
         true},
        {"aligned_alloc", rc::kAlignedAlloc, [] { gSink = aligned_alloc(64, 128); }, true},
        {"memalign", rc::kMemalign, [] { gSink = memalign(64, 100); }, true},
        {"valloc", rc::kValloc, [] { gSink = valloc(100); }, true},
        {"new, delete", rc::kOperatorNew,
         [] {
             gSink = new int(7);
             delete static_cast<int*>(gSink);
         }},
        {"new[], delete[]", rc::kOperatorNew,
         [] {
             gSink = new float[9];
             delete[] static_cast<float*>(gSink);
         }},
        {"new nothrow", rc::kOperatorNew,
         [] {
             gSink = new (std::nothrow) double(1.0);
             delete static_cast<double*>(gSink);
         }},
        {"new aligned", rc::kOperatorNew,
         [] {
             struct alignas(64) Wide {
                 float v[16];
             };
             gSink = new Wide();
             delete static_cast<Wide*>(gSink);
         }},
        {"std::string", rc::kOperatorNew, [] { gSink = new std::string(100, 'x'); }},
        {"delete", rc::kOperatorDelete, [] { delete static_cast<std::string*>(gSink); }},
        {"pthread_mutex_lock", rc::kMutexLock,
         [&] {
             pthread_mutex_lock(&mutex);
             pthread_mutex_unlock(&mutex);
         }},
        {"std::mutex", rc::kMutexLock, [&] { std::lock_guard<std::mutex> lock(stdMutex); }},
        {"pthread_mutex_trylock", rc::kMutexTrylock,
         [&] {
             ASSERT_EQ(pthread_mutex_trylock(&mutex), 0);
             pthread_mutex_unlock(&mutex);
         }},
        {"pthread_mutex_timedlock", rc::kMutexTimedlock,
         [&] {
             ASSERT_EQ(pthread_mutex_timedlock(&mutex, &never), 0);
             pthread_mutex_unlock(&mutex);
         }},
        {"std::shared_mutex shared", rc::kRwlockRead,
         [&] { std::shared_lock<std::shared_mutex> lock(stdShared); }},
        {"pthread_rwlock_wrlock", rc::kRwlockWrite,
         [&] {
             pthread_rwlock_wrlock(&rwlock);
             pthread_rwlock_unlock(&rwlock);
         }},
        {"pthread_spin_lock", rc::kSpinLock,
         [&] {
             pthread_spin_lock(&spin);
             pthread_spin_unlock(&spin);
         }},
    };
    for (const Probe& p : probes) {
        rc::clear();
        rc::counted(p.call);
        EXPECT_GE(rc::count(p.expected), 1u) << p.name << " was not counted";
        if (p.freeAfter) {
            std::free(gSink);
        }
    }
    pthread_spin_destroy(&spin);
}

class AudioPath : public ::testing::Test {
  protected:
    static constexpr double kRate = 48000.0;

    void SetUp() override { rc::clear(); }

  private:
    LoadedPlugin plugin_{GRUNHALD_PLUGIN_PATH};

  protected:
    const LV2_Descriptor& d = plugin_.descriptor();
};

// The plugin's one allocation, in instantiate, is a malloc call, which reaches the counter;
// cleanup's free likewise. Each instance costs exactly
// one allocation and nothing else, the second instance as much as the first.
TEST_F(AudioPath, InstantiateAllocationIsSeen) {
    for (int instance = 0; instance < 2; ++instance) {
        rc::clear();
        LV2_Handle h = nullptr;
        rc::counted([&] { h = d.instantiate(&d, kRate, "", nullptr); });
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(rc::count(rc::kMalloc), 1u) << countsReport();
        EXPECT_EQ(rc::total(), 1u) << countsReport();
        rc::clear();
        rc::counted([&] { d.cleanup(h); });
        EXPECT_EQ(rc::count(rc::kFree), 1u) << countsReport();
        EXPECT_EQ(rc::total(), 1u) << countsReport();
    }
}

// A long session as a busy host runs it: every block brings new control values, so the
// smoothers glide, the tone stack is redesigned at every check and the drive curve on every
// sample, and the compressor works at a low threshold and a high ratio. Blocks vary in size,
// some are empty, some run in place, control ports are unbound and bound again, a non-finite
// sample now and then makes the plugin clear its state, and the instance is deactivated and
// activated again. Nothing in the audio-class calls may allocate or lock.
TEST_F(AudioPath, RunActivateConnectAndDeactivateNeitherAllocateNorLock) {
    LV2_Handle h = d.instantiate(&d, kRate, "", nullptr);
    ASSERT_NE(h, nullptr);

    constexpr std::uint32_t kMaxBlock = 4096;
    static constexpr std::uint32_t kBlockSizes[] = {256, 64, 1, 1024, 17, 0, 512, kMaxBlock, 128};
    std::vector<float> in(kMaxBlock);
    std::vector<float> out(kMaxBlock);
    float controls[kControlCount];
    BusyAutomation automation(1);
    Plucks signal(2, static_cast<float>(kRate));
    automation.next(controls);

    rc::counted([&] {
        for (std::uint32_t r = 0; r < kControlCount; ++r) {
            d.connect_port(h, kFirstControlPort + r, &controls[r]);
        }
    });

    double energy = 0.0;
    std::uint64_t samples = 0;
    for (int session = 0; session < 2; ++session) {
        rc::counted([&] { d.activate(h); });
        for (int block = 0; block < 1500; ++block) {
            const std::uint32_t n = kBlockSizes[block % 9];
            automation.next(controls);
            signal.fill(in.data(), n);
            if (block % 97 == 50 && n > 0) {
                in[n / 2] = std::numeric_limits<float>::quiet_NaN();
            }
            const bool inPlace = block % 7 == 3;
            if (inPlace) {
                std::copy(in.begin(), in.begin() + n, out.begin());
            }
            const bool unbindGain = block % 11 == 5;
            rc::counted([&] {
                d.connect_port(h, kPortInput, inPlace ? out.data() : in.data());
                d.connect_port(h, kPortOutput, out.data());
                if (unbindGain) {
                    d.connect_port(h, kPortGain, nullptr);
                }
                d.run(h, n);
                if (unbindGain) {
                    d.connect_port(h, kPortGain, &controls[kGain]);
                }
            });
            for (std::uint32_t i = 0; i < n; ++i) {
                energy += static_cast<double>(out[i]) * out[i];
            }
            samples += n;
        }
        rc::counted([&] { d.deactivate(h); });
    }
    d.cleanup(h);

    EXPECT_EQ(rc::total(), 0u) << "counted in the audio path:\n" << countsReport();
    // The plugin did process: two million samples (42 s at 48 kHz), clearly audible.
    EXPECT_GT(samples, 2000000u);
    EXPECT_GT(energy / static_cast<double>(samples), 1e-4);
}

} // namespace
} // namespace grunhald::test
