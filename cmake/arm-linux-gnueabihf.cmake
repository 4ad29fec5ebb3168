# Cross build for 32-bit ARM Linux, hard-float (Debian armhf), with Debian's
# arm-linux-gnueabihf toolchain, tested under qemu (Debian: g++-arm-linux-gnueabihf qemu-user):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(GRUNHALD_CROSS_TRIPLET arm-linux-gnueabihf)
set(GRUNHALD_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)

# Debian's armhf baseline, whatever the compiler's default: ARMv7 with VFPv3-D16 and the
# hard-float calling convention. NEON is not required, so nothing may use it (NEON would also
# flush subnormals whatever the mode says); the vector code of dsp/ compiles to VFP scalars.
set(CMAKE_C_FLAGS_INIT "-march=armv7-a+fp -mfpu=vfpv3-d16 -mfloat-abi=hard")
# -Wno-psabi: GCC notes at every std::vector<uint64_t> that GCC 7.1 changed how such iterators
# are passed; everything here is built by one compiler, so the note only buries real warnings.
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a+fp -mfpu=vfpv3-d16 -mfloat-abi=hard -Wno-psabi")
