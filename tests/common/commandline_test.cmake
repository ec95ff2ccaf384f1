# Every program answers --help with its usage on standard output and exit status 0, and an
# argument it does not know with one line on standard error and exit status 2.
#
#   cmake -D "PROGRAMS=<path>|<path>|..." -P commandline_test.cmake
string(REPLACE "|" ";" programs "${PROGRAMS}")
set(failures "")
foreach(program IN LISTS programs)
    get_filename_component(name "${program}" NAME)

    execute_process(COMMAND "${program}" --help
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
    if(NOT status EQUAL 0)
        list(APPEND failures "${name} --help: exit status ${status}: ${err}")
    elseif(NOT out MATCHES "[Uu]sage|--")
        list(APPEND failures "${name} --help: no usage on standard output")
    endif()

    execute_process(COMMAND "${program}" --no-such-option
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
    string(STRIP "${err}" err)
    if(NOT status EQUAL 2)
        list(APPEND failures "${name} --no-such-option: exit status ${status}, not 2")
    elseif(err STREQUAL "" OR err MATCHES "\n")
        list(APPEND failures "${name} --no-such-option: not one line of error: '${err}'")
    else()
        message(STATUS "${name}: ${err}")
    endif()
endforeach()

if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "commands that do not answer as they should:\n  ${text}")
endif()
list(LENGTH programs count)
message(STATUS "${count} programs answer --help and refuse an unknown option")
