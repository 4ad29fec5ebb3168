/*
 * Ties each control port to its symbol, range, start value and AmpProcessor setter. The plugin
 * instance walks the rows at instantiation to send the defaults, then indexes them by port minus
 * kFirstControlPort to clamp and dispatch host values, so row order matters.
 */
#pragma once

#include "dsp/amp_processor.h"
#include "plugin/ports.h"

#include <cstdint>

namespace grunhald {

struct ParamDescriptor {
    std::int64_t port;
    const char* symbol;
    // Both bounds are inclusive: a bass of 12.0 reaches the setter as 10.0.
    float minimum;
    float maximum;
    float defaultValue;
    void (AmpProcessor::*setter)(float);
};

// The one table of the controls: row r serves port r + 2.
inline constexpr ParamDescriptor kParamTable[kControlCount] = {
    {kPortBass, "bass", 0.0f, 10.0f, 5.0f, &AmpProcessor::setBass},
    {kPortMid, "mid", 0.0f, 10.0f, 5.0f, &AmpProcessor::setMid},
    {kPortTreble, "treble", 0.0f, 10.0f, 5.0f, &AmpProcessor::setTreble},
    {kPortGain, "gain", 0.0f, 10.0f, 3.0f, &AmpProcessor::setGain},
    {kPortLevel, "level", -30.0f, 12.0f, 0.0f, &AmpProcessor::setLevel},
    {kPortThreshold, "threshold", -60.0f, 0.0f, 0.0f, &AmpProcessor::setThreshold},
    {kPortRatio, "ratio", 1.0f, 20.0f, 1.0f, &AmpProcessor::setRatio},
    {kPortAttack, "attack", 5.0f, 100.0f, 20.0f, &AmpProcessor::setAttack},
    {kPortRelease, "release", 50.0f, 1000.0f, 100.0f, &AmpProcessor::setRelease},
    {kPortMakeup, "makeup", 0.0f, 24.0f, 0.0f, &AmpProcessor::setMakeup},
};

} // namespace grunhald
