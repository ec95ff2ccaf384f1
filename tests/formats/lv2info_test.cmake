# The LV2 bundle as an LV2 host reads it: lilv finds the plug-in under its URI (not under
# its name, which is what Debian's JUCE writes unless the URI is given to the build), with
# its class, maintainer, ports, latency and the four parameters; the build's corrections of
# JUCE's description are in place (floats, licence, class, e-mail).
#
#   cmake -D BUNDLE=<path to Fernhollow.lv2> -D URI=<plug-in URI> [-D EMAIL=<address>]
#         [-D VOCABULARIES=<folder of LV2's own bundles>] -P lv2info_test.cmake

foreach(var BUNDLE URI)
    if(NOT ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

cmake_minimum_required(VERSION 3.22)

set(failures 0)
macro(fail what)
    message(SEND_ERROR "${what}")
    math(EXPR failures "${failures} + 1")
endmacro()

find_program(LV2INFO lv2info REQUIRED)
find_program(LV2LS lv2ls REQUIRED)

# The description files name the plug-in by its URI.
file(READ "${BUNDLE}/manifest.ttl" manifest)
string(FIND "${manifest}" "<${URI}>\n\ta lv2:Plugin ;" at)
if(NOT (NOT at EQUAL -1))
    fail("manifest.ttl does not describe <${URI}> as the plug-in")
endif()
string(FIND "${manifest}" "<Fernhollow>" at)
if(NOT (at EQUAL -1))
    fail("manifest.ttl names the plug-in <Fernhollow> instead of its URI")
endif()

file(READ "${BUNDLE}/dsp.ttl" dsp)
string(FIND "${dsp}" "@prefix plug:  <${URI}:> ." at)
if(NOT (NOT at EQUAL -1))
    fail("dsp.ttl does not put the parameters under the URI")
endif()
string(FIND "${dsp}" "<${URI}>\n" at)
if(NOT (NOT at EQUAL -1))
    fail("dsp.ttl has no description of <${URI}>")
endif()

# lilv, through the LV2 search path as every host sets it.
get_filename_component(parent "${BUNDLE}" DIRECTORY)
set(ENV{LV2_PATH} "${parent}")

execute_process(COMMAND ${LV2LS} OUTPUT_VARIABLE listed RESULT_VARIABLE rc)
if(NOT (rc EQUAL 0))
    fail("lv2ls failed")
endif()
string(STRIP "${listed}" listed)
if(NOT (listed STREQUAL URI))
    fail("lv2ls lists '${listed}', not exactly ${URI}")
endif()

# Hosts also see LV2's own vocabulary bundles, which name the plug-in classes.
if(VOCABULARIES)
    set(ENV{LV2_PATH} "${parent}:${VOCABULARIES}")
endif()
execute_process(COMMAND ${LV2INFO} "${URI}" OUTPUT_VARIABLE info ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT (rc EQUAL 0))
    fail("lv2info ${URI} failed: ${errors}")
endif()
message(STATUS "lv2info ${URI}:\n${info}")

get_filename_component(bundle_real "${BUNDLE}" REALPATH)
string(FIND "${info}" "${URI}\n" at)
if(NOT (at EQUAL 0))
    fail("lv2info does not describe the plug-in under ${URI}")
endif()
foreach(expected
        "Name:              Fernhollow\n"
        "Author:            quillmoss\n"
        "Has latency:       yes, reported by port 6\n"
        "Bundle:            file://${bundle_real}/\n"
        "Binary:            file://${bundle_real}/libFernhollow.so\n"
        "Symbol:      audio_in_1\n"
        "Symbol:      audio_in_2\n"
        "Symbol:      audio_out_1\n"
        "Symbol:      audio_out_2\n"
        "Symbol:      latency\n"
        "Designation: http://lv2plug.in/ns/lv2core#latency\n")
    string(FIND "${info}" "${expected}" at)
    string(STRIP "${expected}" shown)
    if(NOT (NOT at EQUAL -1))
        fail("lv2info does not show '${shown}'")
    endif()
endforeach()
if(VOCABULARIES)
    string(FIND "${info}" "\tClass:             Gate Plugin\n" at)
    if(at EQUAL -1)
        fail("lv2info does not show the plug-in's class as Gate Plugin")
    endif()
endif()
string(FIND "${info}" "Author Email:" at)
if(EMAIL)
    string(FIND "${info}" "\tAuthor Email:      mailto:${EMAIL}\n" at)
    if(at EQUAL -1)
        fail("lv2info does not show the author's e-mail as mailto:${EMAIL}")
    endif()
elseif(NOT (at EQUAL -1))
    fail("lv2info shows an author's e-mail although the build sets none")
endif()
string(FIND "${info}" "Port 9:" at)
if(NOT (at EQUAL -1))
    fail("lv2info shows more than the nine ports expected")
endif()

# lv2info lists no lv2:Parameter entries, so read those from the description: each of the
# four, under the URI's prefix, with its label, range and default, writable by the host.
foreach(parameter
        "thresh|Threshold|0.0"
        "release|Release|0.0"
        "transients|Transients|1.0"
        "rest|The rest|0.0")
    string(REPLACE "|" ";" fields "${parameter}")
    list(GET fields 0 symbol)
    list(GET fields 1 label)
    list(GET fields 2 default)
    string(FIND "${dsp}"
        "plug:${symbol}\n\ta lv2:Parameter ;\n\trdfs:label \"${label}\" ;\n\trdfs:range atom:Float ;\n\tlv2:default ${default} ;\n\tlv2:minimum 0.0 ;\n\tlv2:maximum 1.0 ."
        at)
    if(NOT (NOT at EQUAL -1))
        fail("dsp.ttl does not describe parameter ${symbol} (\"${label}\", default ${default}, 0..1)")
    endif()
endforeach()
string(REGEX MATCHALL "\n\ta lv2:Parameter " declared "${dsp}")
list(LENGTH declared count)
if(NOT (count EQUAL 4))
    fail("dsp.ttl declares ${count} parameters, not 4")
endif()
string(FIND "${dsp}" "patch:writable\n\t\tplug:thresh ,\n\t\tplug:release ,\n\t\tplug:transients ,\n\t\tplug:rest ;" at)
if(NOT (NOT at EQUAL -1))
    fail("the four parameters are not all writable by the host")
endif()

# Numbers that stand for floats are written as floats: a bare "1" is an integer in Turtle.
file(READ "${BUNDLE}/ui.ttl" ui)
foreach(file dsp ui)
    string(REGEX MATCH "\t(lv2:default|lv2:minimum|lv2:maximum|rdf:value) -?[0-9]+[ \t]*[;.]?\n" integer "${${file}}")
    if(integer)
        string(STRIP "${integer}" integer)
        fail("${file}.ttl writes an integer where a float belongs: '${integer}'")
    endif()
endforeach()

# The plug-in's class, besides lv2:Plugin, and its licence.
string(FIND "${dsp}" "<${URI}>\n\tui:ui <${URI}:UI> ;\n\ta lv2:Plugin , lv2:GatePlugin ;\n\tdoap:license <https://spdx.org/licenses/GPL-3.0-or-later> ;\n" at)
if(at EQUAL -1)
    fail("dsp.ttl does not class the plug-in as lv2:GatePlugin under GPL-3.0-or-later")
endif()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} check(s) failed")
endif()
