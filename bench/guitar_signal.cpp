#include "bench/guitar_signal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace grunhald::bench {

namespace {

// xorshift32: integer arithmetic only, so the noise bursts are identical everywhere.
class Noise {
  public:
    explicit Noise(std::uint32_t seed) : state_(seed) {}
    double next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<double>(state_) / 2147483648.0 - 1.0; // [-1, 1)
    }

  private:
    std::uint32_t state_;
};

// Karplus-Strong string: a noise burst circulating through a damped two-point average.
// `decay` is the loop gain per period, `brightness` the weight of the newer sample, `softness`
// the low-pass coefficient of the burst (1: white noise).
std::vector<double> pluck(double hz, double seconds, double rate, Noise& noise, double softness,
                          double brightness, double decay) {
    const std::size_t period = std::max<std::size_t>(2, std::lround(rate / hz));
    const std::size_t total = static_cast<std::size_t>(seconds * rate);
    // A pick excites mostly the lower partials: the burst is white noise through a one-pole
    // low-pass, twice round the loop so that it starts and ends smoothly, with its mean removed and
    // its peak at 1, so that no string stands out by the luck of its noise.
    std::vector<double> line(period);
    double smooth = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        for (double& v : line) {
            smooth += softness * (noise.next() - smooth);
            v = smooth;
        }
    }
    double mean = 0.0;
    for (double v : line) {
        mean += v;
    }
    mean /= static_cast<double>(period);
    double peak = 1e-12;
    for (double v : line) {
        peak = std::max(peak, std::fabs(v - mean));
    }
    for (double& v : line) {
        v = (v - mean) / peak;
    }
    std::vector<double> out(total);
    std::size_t pos = 0;
    double last = line[period - 1];
    for (std::size_t n = 0; n < total; ++n) {
        const double y = line[pos];
        out[n] = y;
        line[pos] = decay * (brightness * y + (1.0 - brightness) * last);
        last = y;
        pos = pos + 1 == period ? 0 : pos + 1;
    }
    // A short fade-in removes the click of the burst's first sample, as a pick's contact does.
    const std::size_t fade = std::min<std::size_t>(total, static_cast<std::size_t>(rate * 0.002));
    for (std::size_t n = 0; n < fade; ++n) {
        out[n] *= static_cast<double>(n) / static_cast<double>(fade);
    }
    return out;
}

double noteHz(int semitonesFromA4) {
    return 440.0 * std::pow(2.0, semitonesFromA4 / 12.0);
}

struct Event {
    double start;   // seconds
    int semitones;  // from A4
    double seconds; // ring time
    double level;
};

} // namespace

std::vector<float> guitarSignal(double sampleRate) {
    // E2 A2 D3 G3 B3 E4 picked one after another, then an E major chord strummed down.
    const int strings[6] = {-29, -24, -19, -14, -10, -5};
    const int chord[6] = {-29, -22, -17, -13, -10, -5}; // E2 B2 E3 G#3 B3 E4
    std::vector<Event> events;
    double t = 0.0;
    for (int s : strings) {
        events.push_back({t, s, 2.0, 0.5});
        t += 0.3;
    }
    t += 0.25;
    for (int i = 0; i < 6; ++i) {
        events.push_back({t + 0.015 * i, chord[i], 2.2, 0.3});
    }
    const double seconds = t + 2.3;
    std::vector<double> mix(static_cast<std::size_t>(seconds * sampleRate), 0.0);

    Noise noise(0x6a09e667u);
    for (const Event& e : events) {
        const std::vector<double> tone =
            pluck(noteHz(e.semitones), e.seconds, sampleRate, noise, 0.2, 0.55, 0.9992);
        const std::size_t at = static_cast<std::size_t>(e.start * sampleRate);
        for (std::size_t n = 0; n < tone.size() && at + n < mix.size(); ++n) {
            mix[at + n] += e.level * tone[n];
        }
    }

    double peak = 0.0;
    for (double v : mix) {
        peak = std::max(peak, std::fabs(v));
    }
    const double scale = 0.70794578 / peak; // -3 dBFS
    std::vector<float> out(mix.size());
    for (std::size_t n = 0; n < mix.size(); ++n) {
        out[n] = static_cast<float>(mix[n] * scale);
    }
    return out;
}

SignalLevels signalLevels(const std::vector<float>& x) {
    double peak = 0.0;
    double energy = 0.0;
    for (float v : x) {
        peak = std::max(peak, static_cast<double>(std::fabs(v)));
        energy += static_cast<double>(v) * v;
    }
    const double rms = x.empty() ? 0.0 : std::sqrt(energy / static_cast<double>(x.size()));
    return {20.0 * std::log10(peak + 1e-30), 20.0 * std::log10(rms + 1e-30)};
}

} // namespace grunhald::bench
