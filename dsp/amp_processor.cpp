#include "dsp/amp_processor.h"

#include "dsp/control_row.h"
#include "dsp/probe.h"
#include "dsp/smoother_lanes.h"

#include <cmath>

#if GRUNHALD_SMOOTHER_PATH == GRUNHALD_SMOOTHERS_NEON_AT_RUN_TIME
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace grunhald {

#if GRUNHALD_SMOOTHER_PATH == GRUNHALD_SMOOTHERS_NEON_AT_RUN_TIME
bool smootherNeon = (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
#endif

namespace {

// The smoothed controls of a chunk, one row per sample, in the smoothers' declaration order.
enum Lane : std::uint32_t {
    kBass,
    kMid,
    kTreble,
    kGain,
    kLevel,
    kThreshold,
    kRatioReciprocal,
    kMakeup,
    kLanes,
};

// Tone-stack checks fall on every 16th sample, so a chunk holds at most this many.
constexpr std::uint32_t kMaxToneChecks = kChunk / kToneCheckInterval + 1;
static_assert(kMaxToneChecks <= kMaxBatchDesigns, "a chunk's designs fit one batch");

// toneCountdown after n samples.
std::uint64_t countdownAfter(std::uint64_t countdown, std::uint32_t n) {
    const std::uint64_t step = n % kToneCheckInterval;
    return countdown > step ? countdown - step : countdown + kToneCheckInterval - step;
}

// x[i] = gain[i] * x[i]; for the make-up gain.
template <bool Settled> void scale(float* x, std::uint32_t n, ControlRow gainRow) {
    const RowReader<Settled> gain(gainRow);
    for (std::uint32_t i = 0; i < n; ++i) {
        x[i] = gain[i] * x[i];
    }
}

// out[i] = (x[i] * trim) * level[i]; for the output trim and level.
template <bool Settled>
void level(const float* x, float* out, std::uint32_t n, float trim, ControlRow levelRow) {
    const RowReader<Settled> gain(levelRow);
    for (std::uint32_t i = 0; i < n; ++i) {
        out[i] = (x[i] * trim) * gain[i];
    }
}

} // namespace

struct AmpProcessor::Controls {
    float rows[kLanes][kChunk]; // written only while some smoother glides
    ControlRow lane[kLanes];
};

// Redesigns that the tone-stack checks of a chunk found: for knobs[k] from sample at[k] on.
struct AmpProcessor::ToneChanges {
    std::uint32_t at[kMaxToneChecks];
    ToneKnobs knobs[kMaxToneChecks];
    std::uint32_t count;
};

// Gains that the drive checks of a chunk found moved: gains[k] from sample at[k] on.
struct AmpProcessor::DriveChanges {
    std::uint32_t at[kChunk];
    float gains[kChunk];
    std::uint32_t count;
};

void AmpProcessor::setSampleRate(float fs) {
    bassSmoother.setSampleRate(fs);
    midSmoother.setSampleRate(fs);
    trebleSmoother.setSampleRate(fs);
    gainSmoother.setSampleRate(fs);
    levelSmoother.setSampleRate(fs);
    thresholdSmoother.setSampleRate(fs);
    ratioReciprocalSmoother.setSampleRate(fs);
    makeupSmoother.setSampleRate(fs);
    compressor.setSampleRate(fs);
    toneStack.setSampleRate(static_cast<double>(fs));
    voicingChain.setSampleRate(fs);
    // The next check redesigns the tone stack from the smoothed values, changed or not.
    cachedBass = -1.0f;
}

void AmpProcessor::reset() {
    bassSmoother.snap();
    midSmoother.snap();
    trebleSmoother.snap();
    gainSmoother.snap();
    levelSmoother.snap();
    thresholdSmoother.snap();
    ratioReciprocalSmoother.snap();
    makeupSmoother.snap();

    if (toneMoved(bassSmoother.current, midSmoother.current, trebleSmoother.current)) {
        probe::countToneStackDesigns(1);
        toneStack.setControls(bassSmoother.current, midSmoother.current, trebleSmoother.current);
    }
    if (gainMoved(gainSmoother.current)) {
        probe::countDriveUpdates(1);
        driveShaper.setGain(gainSmoother.current);
    }

    compressor.setThreshold(thresholdSmoother.current);
    compressor.setRatio(ratioFromReciprocal(ratioReciprocalSmoother.current));
    compressor.reset();

    // A redesign made above takes effect at once, without a glide.
    toneStack.reset();
    voicingChain.reset();
    toneCountdown = kToneCheckInterval;
}

// Compares with the values the tone stack was last set from, and takes the new ones if they
// differ.
bool AmpProcessor::toneMoved(float b, float m, float t) {
    if (b == cachedBass && m == cachedMid && t == cachedTreble) {
        return false;
    }
    cachedBass = b;
    cachedMid = m;
    cachedTreble = t;
    return true;
}

// Likewise for the gain the drive curve was last set from.
bool AmpProcessor::gainMoved(float g) {
    if (g == cachedGain) {
        return false;
    }
    cachedGain = g;
    return true;
}

void AmpProcessor::process(const float* in, float* out, std::uint32_t count) {
    if (count < kShortBlock) {
        for (std::uint32_t i = 0; i < count; ++i) {
            out[i] = processSample(in[i]);
        }
    } else {
        for (std::uint32_t done = 0; done < count; done += kChunk) {
            processChunk(in + done, out + done, count - done < kChunk ? count - done : kChunk);
        }
    }
    // A non-finite or overflowing input sample would leave the recursive state NaN until the
    // next activate. Checked once per block, so finite input is untouched and costs nothing
    // per sample; the block that carried it is silenced where it went bad.
    if (!stateFinite()) {
        recoverFromNonFiniteState(out, count);
    }
}

// One sample through every stage's per-sample step, in the order of the signal path.
float AmpProcessor::processSample(float x) {
    const float b = bassSmoother.next();
    const float m = midSmoother.next();
    const float t = trebleSmoother.next();
    const float g = gainSmoother.next();
    if (--toneCountdown == 0) {
        toneCountdown = kToneCheckInterval;
        if (toneMoved(b, m, t)) {
            probe::countToneStackDesigns(1);
            toneStack.setControls(b, m, t);
        }
    }
    if (gainMoved(g)) {
        probe::countDriveUpdates(1);
        driveShaper.setGain(g);
    }
    compressor.setThreshold(thresholdSmoother.next());
    compressor.setRatio(ratioFromReciprocal(ratioReciprocalSmoother.next()));
    x = compressor.process(x);
    x = makeupSmoother.next() * x;
    x = toneStack.process(x);
    x = driveShaper.process(inputTrim * x);
    x = voicingChain.process(x);
    return (x * outputTrim) * levelSmoother.next();
}

// The signal path over one chunk, stage after stage. Each stage runs the whole chunk before the
// next: no stage feeds back into an earlier one, so every sample sees exactly the arithmetic of
// a sample-by-sample pass, while each stage's loop overlaps its iterations instead of waiting
// on the library calls and filter states of all the others.
void AmpProcessor::processChunk(const float* in, float* out, std::uint32_t n) {
    Controls controls;
    smoothControls(controls, n);

    ToneChanges tone;
    checkToneStack(controls, n, tone);
    DriveChanges drive;
    checkDrive(controls, n, drive);

    // The compressor takes max(1, 1/r) of the smoothed ratio reciprocal r.
    const ControlRow reciprocal = controls.lane[kRatioReciprocal];
    float ratios[kChunk];
    ControlRow ratio{ratios, reciprocal.stride};
    if (reciprocal.settled()) {
        ratios[0] = ratioFromReciprocal(reciprocal[0]);
    } else {
        for (std::uint32_t i = 0; i < n; ++i) {
            ratios[i] = ratioFromReciprocal(reciprocal[i]);
        }
    }

    float x[kChunk];
    compressor.processBlock(in, x, n, controls.lane[kThreshold], ratio);
    // A settled make-up of exactly 1 (0 dB, its default) would change no sample.
    const ControlRow makeup = controls.lane[kMakeup];
    if (!makeup.settled()) {
        scale<false>(x, n, makeup);
    } else if (makeup[0] != 1.0f) {
        scale<true>(x, n, makeup);
    }
    toneStack.processBlock(x, n, tone.at, tone.knobs, tone.count);
    driveShaper.processBlock(x, n, inputTrim, drive.at, drive.gains, drive.count);
    voicingChain.processBlock(x, n);
    if (controls.lane[kLevel].settled()) {
        level<true>(x, out, n, outputTrim, controls.lane[kLevel]);
    } else {
        level<false>(x, out, n, outputTrim, controls.lane[kLevel]);
    }
}

// The eight smoothers over the chunk, side by side. A smoother that is settled stays so (its
// target holds during a block): its row is its target with stride 0. While all are settled,
// none is stepped.
void AmpProcessor::smoothControls(Controls& c, std::uint32_t n) {
    ParamSmoother* const smoothers[kLanes] = {
        &bassSmoother,  &midSmoother,       &trebleSmoother,          &gainSmoother,
        &levelSmoother, &thresholdSmoother, &ratioReciprocalSmoother, &makeupSmoother};
    std::uint32_t gliding = 0;
    for (std::uint32_t k = 0; k < kLanes; ++k) {
        gliding |= (smoothers[k]->settled() ? 0u : 1u) << k;
        c.lane[k] = {&smoothers[k]->target, 0};
    }
    if (gliding != 0) {
        for (std::uint32_t k = 0; k < kLanes; ++k) {
            if ((gliding >> k & 1u) != 0) {
                c.lane[k] = {c.rows[k], 1};
            }
        }
        stepSmoothers(smoothers, c.rows, n, gliding);
    }
}

// Every 16th sample, counted across blocks: a redesign if the smoothed bass, mid or treble
// moved since the last one. Settled knobs hold one value for the chunk, which can differ from
// the cache only at its first check.
void AmpProcessor::checkToneStack(const Controls& c, std::uint32_t n, ToneChanges& changes) {
    const ControlRow bass = c.lane[kBass];
    const ControlRow mid = c.lane[kMid];
    const ControlRow treble = c.lane[kTreble];
    const std::uint64_t first = toneCountdown - 1;
    toneCountdown = countdownAfter(toneCountdown, n);
    changes.count = 0;
    if (first >= n) {
        return;
    }
    const auto at = static_cast<std::uint32_t>(first);
    if ((bass.stride | mid.stride | treble.stride) == 0) {
        if (toneMoved(bass[0], mid[0], treble[0])) {
            changes.at[0] = at;
            changes.knobs[0] = {bass[0], mid[0], treble[0]};
            changes.count = 1;
        }
    } else {
        for (std::uint32_t i = at; i < n; i += kToneCheckInterval) {
            if (toneMoved(bass[i], mid[i], treble[i])) {
                changes.at[changes.count] = i;
                changes.knobs[changes.count++] = {bass[i], mid[i], treble[i]};
            }
        }
    }
    if (changes.count != 0) {
        probe::countToneStackDesigns(changes.count);
    }
}

// Every sample on which the smoothed gain moved. A settled gain holds one value for the chunk,
// which can differ from the cache only on the first sample.
void AmpProcessor::checkDrive(const Controls& c, std::uint32_t n, DriveChanges& changes) {
    const ControlRow gain = c.lane[kGain];
    changes.count = 0;
    if (gain.settled()) {
        if (gainMoved(gain[0])) {
            changes.at[0] = 0;
            changes.gains[0] = gain[0];
            changes.count = 1;
        }
    } else {
        for (std::uint32_t i = 0; i < n; ++i) {
            if (gainMoved(gain[i])) {
                changes.at[changes.count] = i;
                changes.gains[changes.count++] = gain[i];
            }
        }
    }
    if (changes.count != 0) {
        probe::countDriveUpdates(changes.count);
    }
}

bool AmpProcessor::stateFinite() const {
    // The state words are bounded far below FLT_MAX in normal use, so their sum overflows
    // only when one of them is already infinite or NaN.
    return std::isfinite(compressor.stateSum() + toneStack.stateSum() + voicingChain.stateSum());
}

void AmpProcessor::recoverFromNonFiniteState(float* out, std::uint32_t count) {
    compressor.reset();
    toneStack.clearState();
    voicingChain.reset();
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!std::isfinite(out[i])) {
            out[i] = 0.0f;
        }
    }
}

} // namespace grunhald
