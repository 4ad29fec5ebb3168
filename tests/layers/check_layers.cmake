# Which folder of the signal path may include which: each layer reaches only those below it,
# and only the LV2 shell sees an LV2 header.
#   cmake -DSOURCE_DIR=<top of the tree> -P check_layers.cmake
# Fails with the offending lines.
cmake_minimum_required(VERSION 3.18)

set(allowed_filters filters)
set(allowed_tonestack tonestack filters)
set(allowed_dsp dsp tonestack filters)
set(allowed_plugin plugin dsp tonestack filters)
set(ours filters tonestack dsp plugin)

set(problems "")
foreach(layer filters tonestack dsp plugin)
    file(GLOB_RECURSE files ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp)
    foreach(file ${files})
        file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include")
        foreach(line ${includes})
            if(line MATCHES "[<\"]lv2/" AND NOT layer STREQUAL "plugin")
                string(APPEND problems "${file}: ${line} (only plugin/ sees LV2)\n")
            endif()
            if(line MATCHES "\"([a-z]+)/")
                set(target ${CMAKE_MATCH_1})
                list(FIND ours ${target} is_ours)
                list(FIND allowed_${layer} ${target} is_allowed)
                if(is_ours GREATER -1 AND is_allowed EQUAL -1)
                    string(APPEND problems "${file}: ${line} (${layer}/ may not reach ${target}/)\n")
                endif()
            endif()
        endforeach()
    endforeach()
endforeach()

if(problems)
    message(FATAL_ERROR "Includes across the layers:\n${problems}")
endif()
message(STATUS "filters/ < tonestack/ < dsp/ < plugin/: every include points down")
