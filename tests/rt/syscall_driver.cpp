// Runs the built plugin for a given number of blocks of busy automation, for a system-call
// trace: rt/syscall_count.sh runs it under strace with few and with many blocks. Two failing
// write(2) calls on descriptor -1 mark where the block loop starts and ends in the trace.
//   rt_syscall_driver PLUGIN.so BLOCKS

#include "rt/automation.h"
#include "support/loaded_plugin.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    const long blocks = std::strtol(argv[2], nullptr, 10);
    constexpr double kRate = 96000.0;
    constexpr std::uint32_t kBlock = 128;

    grunhald::test::LoadedPlugin plugin(argv[1]);
    const LV2_Descriptor& d = plugin.descriptor();
    LV2_Handle h = d.instantiate(&d, kRate, "", nullptr);
    if (h == nullptr) {
        return 1;
    }
    std::vector<float> in(kBlock);
    std::vector<float> out(kBlock);
    float controls[grunhald::kControlCount];
    grunhald::test::BusyAutomation automation(3);
    grunhald::test::Plucks signal(4, static_cast<float>(kRate));
    automation.next(controls);
    for (std::uint32_t r = 0; r < grunhald::kControlCount; ++r) {
        d.connect_port(h, grunhald::kFirstControlPort + r, &controls[r]);
    }
    d.connect_port(h, grunhald::kPortInput, in.data());
    d.connect_port(h, grunhald::kPortOutput, out.data());

    static const char kBegin[] = "rt-loop-begin";
    static const char kEnd[] = "rt-loop-end";
    if (write(-1, kBegin, sizeof kBegin - 1) != -1) {
        return 1;
    }
    d.activate(h);
    for (long b = 0; b < blocks; ++b) {
        automation.next(controls);
        signal.fill(in.data(), kBlock);
        d.connect_port(h, grunhald::kPortInput, in.data());
        d.connect_port(h, grunhald::kPortOutput, out.data());
        d.run(h, kBlock);
    }
    d.deactivate(h);
    if (write(-1, kEnd, sizeof kEnd - 1) != -1) {
        return 1;
    }
    d.cleanup(h);
    return 0;
}
