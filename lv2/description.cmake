# Corrects the description JUCE 7.0.5 writes into an LV2 bundle (dsp.ttl, ui.ttl):
# - numbers that stand for floats (the parameters' lv2:default, lv2:minimum and lv2:maximum,
#   scale point values) written as floats: JUCE writes "1", which Turtle reads as an integer;
# - the plug-in's class CLASS (an lv2core class name such as GatePlugin) besides lv2:Plugin;
# - doap:license LICENSE;
# - the maintainer's foaf:mbox as mailto:EMAIL, or none when EMAIL is empty (JUCE writes
#   the company e-mail as it is, an empty <> when there is none).
# Running it again on a corrected bundle changes nothing.
#
#   cmake -D BUNDLE=<bundle> -D CLASS=<class> -D LICENSE=<uri> [-D EMAIL=<address>] -P description.cmake

foreach(var BUNDLE CLASS LICENSE)
    if(NOT ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

function(floats text out)
    string(REGEX REPLACE "(\t(lv2:default|lv2:minimum|lv2:maximum|rdf:value) -?[0-9]+)([ \t]*[;.]?\n)" "\\1.0\\3"
        text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(rewrite file text)
    file(READ "${file}" old)
    if(NOT old STREQUAL text)
        file(WRITE "${file}" "${text}")
    endif()
endfunction()

file(READ "${BUNDLE}/dsp.ttl" dsp)
floats("${dsp}" dsp)

string(REPLACE "\ta lv2:Plugin ;\n" "\ta lv2:Plugin , lv2:${CLASS} ;\n" dsp "${dsp}")
string(FIND "${dsp}" "\ta lv2:Plugin , lv2:${CLASS} ;\n" at)
if(at EQUAL -1)
    message(FATAL_ERROR "dsp.ttl: no plug-in class line to add lv2:${CLASS} to")
endif()
string(FIND "${dsp}" "\tdoap:license " licensed)
if(licensed EQUAL -1)
    string(REPLACE "\ta lv2:Plugin , lv2:${CLASS} ;\n" "\ta lv2:Plugin , lv2:${CLASS} ;\n\tdoap:license <${LICENSE}> ;\n"
        dsp "${dsp}")
endif()

if(EMAIL)
    string(REGEX REPLACE "\t\tfoaf:mbox <[^>]*> ;\n" "\t\tfoaf:mbox <mailto:${EMAIL}> ;\n" dsp "${dsp}")
    string(REPLACE "<mailto:mailto:" "<mailto:" dsp "${dsp}")
else()
    string(REGEX REPLACE "\t\tfoaf:mbox <[^>]*> ;\n" "" dsp "${dsp}")
endif()

rewrite("${BUNDLE}/dsp.ttl" "${dsp}")

if(EXISTS "${BUNDLE}/ui.ttl")
    file(READ "${BUNDLE}/ui.ttl" ui)
    floats("${ui}" ui)
    rewrite("${BUNDLE}/ui.ttl" "${ui}")
endif()
