# A plugin library that loads in any LV2 host on older systems: it needs only libc and libm,
# at glibc 2.27 or older, on every architecture.
#
# grunhald_plugin_code: link it PRIVATE to every target that compiles the plugin's sources. It
# compiles them without exceptions and RTTI, so that nothing refers to the C++ runtime (a C++
# runtime linked in statically still needs glibc 2.34/2.35 and the dynamic loader), and binds
# maths functions with a newer default symbol version to the old one (plugin/glibc_versions.h).
add_library(grunhald_plugin_code INTERFACE)
target_compile_options(grunhald_plugin_code INTERFACE
    -fno-exceptions -fno-rtti "SHELL:-include ${CMAKE_SOURCE_DIR}/plugin/glibc_versions.h")

# grunhald_portable_module(TARGET): the link of the plugin library itself. No C++ runtime at
# all (a use of it fails the link, with --no-undefined), libgcc's helpers (64-bit division on
# 32-bit ARM) from the static libgcc.a rather than libgcc_s, and only libc and libm besides.
# A sanitizer build keeps the default libraries: its runtime needs them.
function(grunhald_portable_module target)
    target_link_libraries(${target} PRIVATE grunhald_plugin_code)
    if(NOT GRUNHALD_SANITIZE)
        target_link_options(${target} PRIVATE -nodefaultlibs -Wl,--no-undefined)
        target_link_libraries(${target} PRIVATE m gcc c gcc)
    endif()
endfunction()
