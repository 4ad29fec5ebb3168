# What the cross toolchain files share: Debian's cross compiler for GRUNHALD_CROSS_TRIPLET, its
# sysroot, and qemu user-mode emulation (GRUNHALD_CROSS_QEMU), which CTest runs the test
# binaries through as CMAKE_CROSSCOMPILING_EMULATOR. A toolchain file sets those two and
# CMAKE_SYSTEM_PROCESSOR, then includes this file.
set(CMAKE_SYSTEM_NAME Linux)

set(GRUNHALD_CROSS_SYSROOT /usr/${GRUNHALD_CROSS_TRIPLET} CACHE PATH
    "The target's C library and loader, for the emulator")
set(CMAKE_C_COMPILER ${GRUNHALD_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${GRUNHALD_CROSS_TRIPLET}-g++)

# The loader comes from the sysroot (-L); the library path makes it take the C library of the
# same package. Without it, once Debian's libc6 of the target architecture is installed (the
# target's lilv tools need it), it would pick /lib/<triplet>/libc.so.6 of another glibc build,
# and the mismatch between the two hangs threads (every pthread_create on aarch64).
find_program(GRUNHALD_CROSS_EMULATOR ${GRUNHALD_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${GRUNHALD_CROSS_EMULATOR} -L ${GRUNHALD_CROSS_SYSROOT}
    -E LD_LIBRARY_PATH=${GRUNHALD_CROSS_SYSROOT}/lib)

# Libraries and headers from the target's tree; programs (python3, lv2 tools) from this machine.
set(CMAKE_FIND_ROOT_PATH ${GRUNHALD_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
