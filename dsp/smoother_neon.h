#pragma once

#include "dsp/control_row.h"
#include "dsp/param_smoother.h"

#include <cstdint>

namespace grunhald {

// For 32-bit ARM, whose processors may lack NEON (ARMv6, and armhf's ARMv7 baseline): eight
// smoothers stepped in NEON lanes, built apart (dsp/smoother_lanes_neon.cpp) and called only
// where the processor has NEON.

// Set when the library loads if the processor has NEON (HWCAP_NEON, whatever else it has);
// tests clear it to reach the scalar steps.
extern bool smootherNeon;

// n steps of all eight smoothers: the value of smoother k after step i goes to rows[k][i], and
// the smoothers keep their last values. The same bits as ParamSmoother::step on VFP while the
// floating-point mode flushes subnormals and rounds to nearest, as NEON always does.
void stepSmoothersNeon(ParamSmoother* const (&s)[8], float (&rows)[8][kChunk], std::uint32_t n);

} // namespace grunhald
