# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu toolchain:
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Test binaries run under qemu user-mode emulation, which CTest uses through
# CMAKE_CROSSCOMPILING_EMULATOR (Debian: g++-aarch64-linux-gnu qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(GRUNHALD_AARCH64_SYSROOT /usr/aarch64-linux-gnu CACHE PATH
    "The aarch64 C library and loader, for the emulator")
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The loader comes from the sysroot (-L); the library path makes it take the C library of the
# same package. Without it, once Debian's arm64 libc6 is installed (the arm64 lilv tools need
# it), it would pick /lib/aarch64-linux-gnu/libc.so.6 of another glibc build, and the mismatch
# between the two hangs every pthread_create.
find_program(GRUNHALD_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${GRUNHALD_QEMU_AARCH64} -L ${GRUNHALD_AARCH64_SYSROOT}
    -E LD_LIBRARY_PATH=${GRUNHALD_AARCH64_SYSROOT}/lib)

# Libraries and headers from the target's tree; programs (python3, lv2 tools) from this machine.
set(CMAKE_FIND_ROOT_PATH ${GRUNHALD_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
