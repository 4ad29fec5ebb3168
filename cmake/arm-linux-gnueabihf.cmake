# Cross build for 32-bit ARM Linux, hard-float (Debian armhf), with Debian's
# arm-linux-gnueabihf toolchain:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# Test binaries run under qemu user-mode emulation, which CTest uses through
# CMAKE_CROSSCOMPILING_EMULATOR (Debian: g++-arm-linux-gnueabihf qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(GRUNHALD_ARMHF_SYSROOT /usr/arm-linux-gnueabihf CACHE PATH
    "The armhf C library and loader, for the emulator")
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Debian's armhf baseline, whatever the compiler's default: ARMv7 with VFPv3-D16 and the
# hard-float calling convention. NEON is not required, so nothing may use it (NEON would also
# flush subnormals whatever the mode says); the vector code of dsp/ compiles to VFP scalars.
set(CMAKE_C_FLAGS_INIT "-march=armv7-a+fp -mfpu=vfpv3-d16 -mfloat-abi=hard")
# -Wno-psabi: GCC notes at every std::vector<uint64_t> that GCC 7.1 changed how such iterators
# are passed; everything here is built by one compiler, so the note only buries real warnings.
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a+fp -mfpu=vfpv3-d16 -mfloat-abi=hard -Wno-psabi")

# The loader comes from the sysroot (-L); the library path makes it take the C library of the
# same package, not /lib/arm-linux-gnueabihf of Debian's armhf libc6 (installed for the armhf
# lilv tools), whose mismatch with the sysroot's loader can hang threads.
find_program(GRUNHALD_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${GRUNHALD_QEMU_ARM} -L ${GRUNHALD_ARMHF_SYSROOT}
    -E LD_LIBRARY_PATH=${GRUNHALD_ARMHF_SYSROOT}/lib)

# Libraries and headers from the target's tree; programs (python3, lv2 tools) from this machine.
set(CMAKE_FIND_ROOT_PATH ${GRUNHALD_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
