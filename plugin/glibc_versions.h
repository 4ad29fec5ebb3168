#pragma once

// Forced into every translation unit of the plugin's code (cmake/portable_plugin.cmake).
// Binds the maths functions whose default symbol version is newer than glibc 2.27 to the
// architecture's base version, so that the library loads on systems with an older C library
// (aarch64 pedalboard toolchains build against 2.27). exp got a new default version in glibc
// 2.29, which only dropped the old error reporting (errno and the SVID matherr hook); the old
// entry point calls the same implementation, so every result is the same.

#if defined(__has_include)
#if __has_include(<features.h>)
#include <features.h>
#endif
#endif

#if defined(__GLIBC__) && !defined(__ASSEMBLER__)
#if defined(__x86_64__) && !defined(__ILP32__)
__asm__(".symver exp,exp@GLIBC_2.2.5");
#elif defined(__aarch64__) && !defined(__ILP32__)
__asm__(".symver exp,exp@GLIBC_2.17");
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
__asm__(".symver exp,exp@GLIBC_2.4");
#endif
#endif
