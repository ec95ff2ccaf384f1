# The install rules put every product where Linux hosts and shells look for it, relative
# to the prefix: a staging folder here, the user's home for real.
#
#   cmake -D BUILD_DIR=<build folder> -D STAGE=<empty folder to use> -D RENDERER=<0|1>
#         -P install_test.cmake

file(REMOVE_RECURSE "${STAGE}")
execute_process(
    COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${STAGE}"
    OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed:\n${log}")
endif()

set(expected
    ".clap/Fernhollow.clap"
    ".vst3/Fernhollow.vst3/Contents/x86_64-linux/Fernhollow.so"
    ".lv2/Fernhollow.lv2/manifest.ttl"
    ".lv2/Fernhollow.lv2/dsp.ttl"
    ".lv2/Fernhollow.lv2/libFernhollow.so"
    ".local/bin/fernhollow")
if(RENDERER)
    list(APPEND expected ".local/bin/fernhollow-render")
endif()

set(missing "")
foreach(path IN LISTS expected)
    if(NOT EXISTS "${STAGE}/${path}")
        list(APPEND missing "${path}")
    endif()
endforeach()
if(missing)
    file(GLOB_RECURSE present RELATIVE "${STAGE}" "${STAGE}/*")
    message(FATAL_ERROR "not installed: ${missing}\ninstalled: ${present}")
endif()

foreach(program ".local/bin/fernhollow" ".local/bin/fernhollow-render")
    if(EXISTS "${STAGE}/${program}")
        execute_process(COMMAND test -x "${STAGE}/${program}" RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "${program} is not executable")
        endif()
    endif()
endforeach()
message(STATUS "installed: ${expected}")
