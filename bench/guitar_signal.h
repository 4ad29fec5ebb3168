#pragma once

#include <cstdint>
#include <vector>

namespace grunhald::bench {

// A guitar-like test signal at `sampleRate`, the same on every run and every machine: six
// plucked single notes that ring into each other, then a strummed six-string chord that decays.
// Peak -3 dBFS; RMS about -14 dBFS in the loudest 100 ms, -17 dBFS over the whole.
std::vector<float> guitarSignal(double sampleRate);

// Level figures of a signal, in dBFS.
struct SignalLevels {
    double peakDb;
    double rmsDb;
};
SignalLevels signalLevels(const std::vector<float>& x);

} // namespace grunhald::bench
