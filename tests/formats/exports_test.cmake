# What each format's binary exports, as the dynamic linker (and a validator) sees it: the
# plug-ins exactly their format's entry points, the standalone app nothing of its own (what it
# shows are copies of the C++ library's data that it uses, each with that library's version).
#
#   cmake -D CLAP=<.clap> -D VST3=<.so in the bundle> -D LV2=<.so in the bundle>
#         -D STANDALONE=<program> -P exports_test.cmake

foreach(var CLAP VST3 LV2 STANDALONE)
    if(NOT ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

cmake_minimum_required(VERSION 3.22)
find_program(NM nm REQUIRED)

set(failures 0)

# The names of the symbols `binary` defines in its dynamic symbol table, sorted.
function(exported binary out)
    execute_process(COMMAND ${NM} -D --defined-only "${binary}"
        OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "nm -D --defined-only ${binary} failed: ${errors}")
    endif()
    string(REGEX MATCHALL "[^\n]+" lines "${listing}")
    set(names "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
        list(APPEND names "${name}")
    endforeach()
    list(SORT names)
    set(${out} "${names}" PARENT_SCOPE)
endfunction()

foreach(format CLAP VST3 LV2)
    exported("${${format}}" names)
    if(format STREQUAL "CLAP")
        set(expected clap_entry)
    elseif(format STREQUAL "VST3")
        set(expected GetPluginFactory ModuleEntry ModuleExit)
    else()
        set(expected lv2_descriptor lv2ui_descriptor)
    endif()
    if(NOT names STREQUAL expected)
        message(SEND_ERROR "${format} exports '${names}', not exactly '${expected}'")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()

exported("${STANDALONE}" names)
foreach(name IN LISTS names)
    if(NOT name MATCHES "@(GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+$")
        message(SEND_ERROR "the standalone app exports ${name}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} check(s) failed")
endif()
