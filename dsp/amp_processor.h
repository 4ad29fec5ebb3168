#pragma once

#include "dsp/compressor.h"
#include "dsp/control_row.h"
#include "dsp/decibels.h"
#include "dsp/drive_shaper.h"
#include "dsp/param_smoother.h"
#include "filters/voicing_chain.h"
#include "tonestack/tone_stack.h"

#include <cstdint>

namespace grunhald {

inline constexpr std::uint64_t kToneCheckInterval = 16;

// Blocks shorter than this go sample by sample: a chunk's set-up (the control rows, the checks,
// a call into each stage) costs more than its passes save on one or two samples (measured:
// about 30 % slower at one sample, even at two, faster from three on). Longer blocks go in
// chunks of kChunk samples.
inline constexpr std::uint32_t kShortBlock = 3;

// The signal path of one plugin instance. Owns every stage by value, allocates nothing and
// refers to nothing outside itself. Fields are public so that tests can inspect them.
struct AmpProcessor {
    float inputTrim = 1.7988709f;   // +5.1 dB into the drive shaper
    float outputTrim = 0.66069347f; // -3.6 dB at the end of the chain
    ParamSmoother bassSmoother;
    ParamSmoother midSmoother;
    ParamSmoother trebleSmoother;
    ParamSmoother gainSmoother;
    ParamSmoother levelSmoother;
    ParamSmoother thresholdSmoother;
    ParamSmoother ratioReciprocalSmoother;
    ParamSmoother makeupSmoother;
    Compressor compressor;
    ToneStack toneStack;
    DriveShaper driveShaper;
    VoicingChain voicingChain;
    std::uint64_t toneCountdown = kToneCheckInterval; // samples until the next tone-stack check
    float cachedBass = -1.0f; // -1: unequal to every smoothed value, forces a redesign
    float cachedMid = -1.0f;
    float cachedTreble = -1.0f;
    float cachedGain = -1.0f;

    AmpProcessor() { setSampleRate(48000.0f); }

    // Control setters: the clamped control value in, a smoother target (or a compressor time)
    // out. None of them advances a smoother or redesigns a stage.
    void setBass(float v) { bassSmoother.setTarget(knob(v)); }
    void setMid(float v) { midSmoother.setTarget(knob(v)); }
    void setTreble(float v) { trebleSmoother.setTarget(knob(v)); }
    void setGain(float v) { gainSmoother.setTarget(knob(v)); }
    void setLevel(float v) { levelSmoother.setTarget(dbToGain(v)); }
    void setThreshold(float v) { thresholdSmoother.setTarget(v); }
    void setRatio(float v) {
        ratioReciprocalSmoother.setTarget(v < 1.0f ? 1.0f : v > 20.0f ? 0.05f : 1.0f / v);
    }
    void setAttack(float v) { compressor.setAttack(v); }
    void setRelease(float v) { compressor.setRelease(v); }
    void setMakeup(float v) { makeupSmoother.setTarget(dbToGain(v)); }

    // Coefficients for a new rate; running state, smoother values and toneCountdown are kept.
    void setSampleRate(float fs);

    // Smoothers jump to their targets, stages are brought up to date at once, all state is
    // cleared.
    void reset();

    // `in` and `out` may be the same buffer.
    void process(const float* in, float* out, std::uint32_t count);

    // The compressor's ratio for a smoothed ratio reciprocal r: 1/r, raised to 1 if below.
    static float ratioFromReciprocal(float r) {
        const float ratio = 1.0f / r;
        return ratio >= 1.0f ? ratio : 1.0f;
    }

  private:
    // Knob 0..10 to 0..1; 10 * 0.1f rounds to exactly 1.
    static float knob(float v) { return v < 0.0f ? 0.0f : v > 10.0f ? 1.0f : v * 0.1f; }

    float processSample(float x);
    struct Controls;
    struct ToneChanges;
    struct DriveChanges;
    void processChunk(const float* in, float* out, std::uint32_t n);
    void smoothControls(Controls& c, std::uint32_t n);
    void checkToneStack(const Controls& c, std::uint32_t n, ToneChanges& changes);
    void checkDrive(const Controls& c, std::uint32_t n, DriveChanges& changes);
    bool toneMoved(float b, float m, float t);
    bool gainMoved(float g);
    bool stateFinite() const;
    void recoverFromNonFiniteState(float* out, std::uint32_t count);
};

} // namespace grunhald
