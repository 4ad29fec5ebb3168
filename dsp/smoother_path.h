#pragma once

// Which way stepSmoothers (dsp/smoother_lanes.h) steps the eight smoothers of a chunk, decided
// once, here, from what the compiler targets; CMakeLists.txt only asks whether the compiler
// targets 32-bit ARM, to build dsp/smoother_lanes_neon.cpp with NEON. Nothing here defines code,
// so that file may include it.
//
// GRUNHALD_SMOOTHERS_IN_LANES: GCC's 4-lane vectors in the baseline compute exactly as the
//   scalar step does, in every floating-point mode: SSE2 (x86_64) and AArch64's Advanced SIMD
//   (NEON), both IEEE with subnormals unless the mode flushes them.
// GRUNHALD_SMOOTHERS_NEON_AT_RUN_TIME: 32-bit ARM, with or without NEON in the baseline. The
//   gliding smoothers go one by one through ParamSmoother::step on VFP, or, where the processor
//   has NEON and the mode is the one in which NEON gives VFP's bits, through
//   stepSmoothersNeon. 32-bit NEON always flushes subnormals and rounds to nearest, so GCC
//   never uses it for float vectors (it spells them out lane by lane in VFP code, slower than
//   the scalar steps) and clang would use it whatever the mode: neither may have the lanes.
// GRUNHALD_SMOOTHERS_ONE_BY_ONE: anything else; ParamSmoother::step, one smoother at a time.
#define GRUNHALD_SMOOTHERS_IN_LANES 1
#define GRUNHALD_SMOOTHERS_NEON_AT_RUN_TIME 2
#define GRUNHALD_SMOOTHERS_ONE_BY_ONE 3

#if defined(__SSE2__) || defined(__aarch64__)
#define GRUNHALD_SMOOTHER_PATH GRUNHALD_SMOOTHERS_IN_LANES
#elif defined(__arm__)
#define GRUNHALD_SMOOTHER_PATH GRUNHALD_SMOOTHERS_NEON_AT_RUN_TIME
#else
#define GRUNHALD_SMOOTHER_PATH GRUNHALD_SMOOTHERS_ONE_BY_ONE
#endif
