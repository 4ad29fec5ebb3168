#pragma once

#include "dsp/control_row.h"
#include "dsp/decibels.h"

#include <cmath>
#include <cstdint>

namespace grunhald {

// Attack/release one-pole follower. Each coefficient closes 12 dB of the distance to the
// detector value over its set time.
struct EnvelopeFollower {
    float sampleRate = 48000.0f;
    float attackMs = 10.0f;
    float releaseMs = 100.0f;
    float attackCoeff = 0.99712592f;
    float releaseCoeff = 0.99971223f;
    float envelope = 0.0f;

    // 0.25118864^(1 / samples), with a time shorter than one sample (zero and negative times
    // included) taken as one sample, so nothing divides by zero.
    static float timeCoefficient(float ms, float fs) {
        const float p = ms * fs;
        if (p < 999.99994f) {
            return 0.25118864f;
        }
        return std::exp(-1381.5509f / p);
    }

    void setSampleRate(float fs) {
        sampleRate = fs;
        updateCoefficients();
    }

    void setAttack(float ms) {
        attackMs = ms;
        updateCoefficients();
    }

    void setRelease(float ms) {
        releaseMs = ms;
        updateCoefficients();
    }

    void reset() { envelope = 0.0f; }

    float process(float level) {
        // Equality takes the release coefficient.
        const float c = level > envelope ? attackCoeff : releaseCoeff;
        envelope = level + c * (envelope - level);
        return envelope;
    }

    void updateCoefficients() {
        attackCoeff = timeCoefficient(attackMs, sampleRate);
        releaseCoeff = timeCoefficient(releaseMs, sampleRate);
    }
};

// RMS detector, attack/release envelope and a 6 dB soft-knee downward gain computer. At a ratio
// of exactly 1 the sample passes bit for bit while the detector keeps tracking.
struct Compressor {
    float sampleRate = 48000.0f;
    float thresholdDb = 0.0f;
    float ratio = 1.0f;
    float rmsCoeff = 0.99895889f;
    float meanSquare = 0.0f;
    float gainReductionDb = 0.0f;
    float levelDb = -120.0f;
    EnvelopeFollower follower;

    // Running values (mean square, envelope, level, gain reduction) are kept.
    void setSampleRate(float fs) {
        sampleRate = fs;
        follower.setSampleRate(fs);
        rmsCoeff = std::exp(-50.0f / fs); // 20 ms
    }

    void setAttack(float ms) { follower.setAttack(ms); }
    void setRelease(float ms) { follower.setRelease(ms); }
    void setThreshold(float db) { thresholdDb = db; }
    void setRatio(float r) { ratio = r; }

    void reset() {
        meanSquare = 0.0f;
        gainReductionDb = 0.0f;
        levelDb = -120.0f;
        follower.reset();
    }

    float process(float x) {
        const float envelope = detect(x);
        if (ratio == 1.0f) {
            gainReductionDb = 0.0f;
            return x;
        }
        levelDb = levelOf(envelope);
        gainReductionDb = gainChangeDb(levelDb - thresholdDb, slopeFor(ratio));
        return apply(x, gainReductionDb);
    }

    // Up to kChunk samples, out[i] = process(in[i]) with threshold[i] and ratio[i] set first:
    // bit for bit the per-sample steps. `in` and `out` may be the same buffer.
    void processBlock(const float* in, float* out, std::uint32_t n, ControlRow threshold,
                      ControlRow ratio);

    // Sum of the detector's running values: finite exactly when both are, since they stay far
    // below the largest float in use.
    float stateSum() const { return meanSquare + follower.envelope; }

    // Detector and envelope for one sample (they track the input at every ratio); returns the
    // new envelope.
    float detect(float x) {
        const float x2 = x * x;
        meanSquare = x2 + rmsCoeff * (meanSquare - x2);
        return follower.process(std::sqrt(meanSquare));
    }

    // The envelope in dB; the 1e-6 floor keeps silence at exactly -120 dB.
    static float levelOf(float envelope) { return 20.0f * std::log10(envelope + 0.000001f); }

    // The sample with a gain change in dB applied; no change leaves it bit for bit.
    static float apply(float x, float gainDb) { return gainDb == 0.0f ? x : x * dbToGain(gainDb); }

    // 1/ratio - 1; a ratio below 1 does not compress.
    static float slopeFor(float r) { return r < 1.0f ? 0.0f : 1.0f / r - 1.0f; }

    // Static curve, a knee 6 dB wide centred on the threshold; `over` is level minus threshold.
    static float gainChangeDb(float over, float slope) {
        if (over <= -3.0f) {
            return 0.0f;
        }
        if (over < 3.0f) {
            const float t = over + 3.0f;
            return t * t * slope * 0.083333336f; // 1 / (2 * knee width)
        }
        return over * slope;
    }

  private:
    template <typename Each> void detectChunk(const float* in, std::uint32_t n, Each&& each);
    template <bool ThresholdSettled, bool RatioSettled>
    void processChunk(const float* in, float* out, std::uint32_t n, ControlRow threshold,
                      ControlRow ratio);
};

} // namespace grunhald
