# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu toolchain, tested under qemu
# (Debian: g++-aarch64-linux-gnu qemu-user):
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(GRUNHALD_CROSS_TRIPLET aarch64-linux-gnu)
set(GRUNHALD_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
