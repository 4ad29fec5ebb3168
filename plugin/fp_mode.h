#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace grunhald {

// The calling thread's floating-point control register: MXCSR on x86_64, FPCR on aarch64,
// FPSCR on 32-bit ARM.
#if defined(__x86_64__) || defined(_M_X64)
using FpControl = std::uint32_t;
inline constexpr FpControl kFlushToZeroBits = (1u << 15) | (1u << 6); // FTZ | DAZ

inline FpControl readFpControl() {
    return _mm_getcsr();
}
inline void writeFpControl(FpControl v) {
    _mm_setcsr(v);
}
#elif defined(__aarch64__)
using FpControl = std::uint64_t;
inline constexpr FpControl kFlushToZeroBits = FpControl{1} << 24; // FZ

inline FpControl readFpControl() {
    FpControl v;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(v) : : "memory");
    return v;
}
inline void writeFpControl(FpControl v) {
    __asm__ __volatile__("msr fpcr, %0" : : "r"(v) : "memory");
}
#elif defined(__arm__) && defined(__VFP_FP__) && !defined(__SOFTFP__)
// FPSCR holds the cumulative exception flags (bits 0-4, 7) and the comparison flags (28-31)
// besides the mode: the whole register is saved and restored, so the caller gets its flags
// back as well.
using FpControl = std::uint32_t;
inline constexpr FpControl kFlushToZeroBits = FpControl{1} << 24; // FZ

inline FpControl readFpControl() {
    FpControl v;
    __asm__ __volatile__("vmrs %0, fpscr" : "=r"(v) : : "memory");
    return v;
}
inline void writeFpControl(FpControl v) {
    __asm__ __volatile__("vmsr fpscr, %0" : : "r"(v) : "memory");
}
#else
#error "flush-to-zero switching is implemented for x86_64, aarch64 and hard-float 32-bit ARM only"
#endif

// Flush denormals to zero for the lifetime of the object; the caller's register comes back
// bit for bit when it ends. Other mode bits are left as the caller set them.
class ScopedFlushToZero {
  public:
    ScopedFlushToZero() : saved_(readFpControl()) { writeFpControl(saved_ | kFlushToZeroBits); }
    ~ScopedFlushToZero() { writeFpControl(saved_); }
    ScopedFlushToZero(const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator=(const ScopedFlushToZero&) = delete;

  private:
    FpControl saved_;
};

} // namespace grunhald
