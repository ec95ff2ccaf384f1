# The LV2 bundle as an LV2 host reads it: lilv finds the plug-in under its URI, with its class,
# licence, maintainer, audio ports, the four control ports in their units with their ranges and
# defaults, the latency port, the UI and the presets; floats are written as floats.
#
#   cmake -D BUNDLE=<path to Fernhollow.lv2> -D URI=<plug-in URI> [-D EMAIL=<address>]
#         [-D VOCABULARIES=<folder of LV2's own bundles>] [-D PRESETS=<factory presets folder>]
#         -P lv2info_test.cmake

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

file(READ "${BUNDLE}/dsp.ttl" dsp)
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
        "Has latency:       yes, reported by port 8\n"
        "Bundle:            file://${bundle_real}/\n"
        "Binary:            file://${bundle_real}/libFernhollow.so\n"
        "Symbol:      audio_in_1\n"
        "Symbol:      audio_in_2\n"
        "Symbol:      audio_out_1\n"
        "Symbol:      audio_out_2\n"
        "Symbol:      latency\n"
        "Designation: http://lv2plug.in/ns/lv2core#latency\n"
        "UIs:\n\t\t${URI}#ui\n"
        "Class:  http://lv2plug.in/ns/extensions/ui#X11UI\n"
        "Symbol:      threshold\n\t\tName:        Threshold\n\t\tMinimum:     -96.000000\n\t\tMaximum:     21.600000\n\t\tDefault:     -96.000000\n"
        "Symbol:      release\n\t\tName:        Release\n\t\tMinimum:     0.000000\n\t\tMaximum:     1500.000000\n\t\tDefault:     0.000000\n"
        "Symbol:      transients\n\t\tName:        Transients\n\t\tMinimum:     -96.000000\n\t\tMaximum:     0.000000\n\t\tDefault:     0.000000\n"
        "Symbol:      rest\n\t\tName:        The rest\n\t\tMinimum:     -96.000000\n\t\tMaximum:     0.000000\n\t\tDefault:     -96.000000\n"
        "         Default\n")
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
string(FIND "${info}" "Port 12:" at)
if(NOT (at EQUAL -1))
    fail("lv2info shows more than the twelve ports expected")
endif()

# The key: two side-chain inputs a host may leave unconnected, in a group of their own, and
# the switch that reads them, off by default.
foreach(port 9 10)
    math(EXPR channel "${port} - 8")
    string(FIND "${info}" "\tPort ${port}:\n" start)
    set(block "")
    if(NOT (start EQUAL -1))
        string(SUBSTRING "${info}" ${start} 600 block)
        string(FIND "${block}" "\n\n" end)
        string(SUBSTRING "${block}" 0 ${end} block)
    endif()
    foreach(expected
            "http://lv2plug.in/ns/lv2core#AudioPort"
            "http://lv2plug.in/ns/lv2core#InputPort"
            "Symbol:      key_in_${channel}"
            "http://lv2plug.in/ns/lv2core#isSideChain"
            "http://lv2plug.in/ns/lv2core#connectionOptional"
            "Group:       ${URI}#key")
        string(FIND "${block}" "${expected}" at)
        if(at EQUAL -1)
            fail("port ${port} does not show '${expected}'")
        endif()
    endforeach()
endforeach()
string(FIND "${info}" "Symbol:      key\n\t\tName:        Key\n\t\tMinimum:     0.000000\n\t\tMaximum:     1.000000\n\t\tDefault:     0.000000\n\t\tProperties:  http://lv2plug.in/ns/lv2core#toggled" at)
if(at EQUAL -1)
    fail("lv2info does not show the Key switch, a toggle off by default")
endif()
string(FIND "${dsp}" "pg:sideChainOf <${URI}#input>" at)
if(at EQUAL -1)
    fail("dsp.ttl does not make the key group the main input's side chain")
endif()

# Hosts' generic controls show units: decibels, milliseconds, and Off at the gains' floor.
foreach(expected
        "\t\tunits:unit units:db ;\n"
        "\t\tunits:unit units:ms ;\n"
        "\t\t\trdfs:label \"Off\" ;\n\t\t\trdf:value -96.0 ;\n")
    string(FIND "${dsp}" "${expected}" at)
    if(at EQUAL -1)
        string(STRIP "${expected}" shown)
        fail("dsp.ttl does not say '${shown}'")
    endif()
endforeach()

# The twenty programs as presets, each with the control values and its program index, and
# the factory presets, each by the name its file gives, with its description.
file(READ "${BUNDLE}/presets.ttl" presets)
string(REGEX MATCHALL "\n\ta pset:Preset " listed "${presets}")
list(LENGTH listed count)
set(factory_names)
if(PRESETS)
    file(GLOB factory_files "${PRESETS}/*.fhpreset")
    foreach(file IN LISTS factory_files)
        file(STRINGS "${file}" name REGEX "^name: ")
        file(STRINGS "${file}" description REGEX "^description: ")
        string(REGEX REPLACE "^name: " "" name "${name}")
        string(REGEX REPLACE "^description: " "" description "${description}")
        # file(STRINGS) keeps a semicolon of the text escaped, as in a list.
        string(REPLACE "\\;" ";" description "${description}")
        list(APPEND factory_names "${name}")
        string(FIND "${info}" "\n\t         ${name}\n" at)
        if(at EQUAL -1)
            fail("lv2info does not list the factory preset '${name}'")
        endif()
        string(FIND "${presets}" "\trdfs:label \"${name}\" ;\n\trdfs:comment \"${description}\" ;\n" at)
        if(at EQUAL -1)
            fail("presets.ttl does not describe the factory preset '${name}' with its description")
        endif()
    endforeach()
endif()
list(LENGTH factory_names factory_count)
math(EXPR expected "20 + ${factory_count}")
if(NOT (count EQUAL expected))
    fail("presets.ttl lists ${count} presets, not the 20 programs and ${factory_count} factory presets")
endif()
string(FIND "${presets}" "<${URI}:preset1>\n\ta pset:Preset ;\n\tlv2:appliesTo <${URI}> ;\n\trdfs:label \"Default\" ;\n\tlv2:port [\n\t\tlv2:symbol \"threshold\" ;\n\t\tpset:value -96.0 ;\n" at)
if(at EQUAL -1)
    fail("presets.ttl does not describe the first preset with its port values")
endif()

# Each preset names its own program, so that loading it makes that program current.
foreach(n RANGE 1 20)
    math(EXPR program "${n} - 1")
    string(FIND "${presets}" "<${URI}:preset${n}>\n" start)
    set(block "")
    if(NOT (start EQUAL -1))
        string(SUBSTRING "${presets}" ${start} -1 block)
        string(FIND "${block}" " .\n" end)
        string(SUBSTRING "${block}" 0 ${end} block)
    endif()
    string(FIND "${block}" "state:state [\n\t\t<${URI}:Program> \"${program}\"^^xsd:int ;\n\t]" at)
    if(at EQUAL -1)
        fail("preset ${n} does not name program ${program} in its state")
    endif()
endforeach()

# Numbers that stand for floats are written as floats: a bare "1" is an integer in Turtle.
file(READ "${BUNDLE}/ui.ttl" ui)
foreach(file dsp ui presets)
    string(REGEX MATCH "\t(lv2:default|lv2:minimum|lv2:maximum|rdf:value|pset:value) -?[0-9]+[ \t]*[;.]?\n" integer "${${file}}")
    if(integer)
        string(STRIP "${integer}" integer)
        fail("${file}.ttl writes an integer where a float belongs: '${integer}'")
    endif()
endforeach()

# The plug-in's class, besides lv2:Plugin, and its licence.
string(FIND "${dsp}" "<${URI}>\n\ta lv2:Plugin , lv2:GatePlugin ;\n\tui:ui <${URI}#ui> ;\n\tdoap:name \"Fernhollow\" ;\n\tdoap:license <https://spdx.org/licenses/GPL-3.0-or-later> ;\n" at)
if(at EQUAL -1)
    fail("dsp.ttl does not class the plug-in as lv2:GatePlugin under GPL-3.0-or-later")
endif()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} check(s) failed")
endif()
