# lv2/description.cmake on a small description written the way JUCE 7.0.5 writes one: a
# continuous parameter with a negative range, a stepped one with scale points, the plug-in's
# block and a control port. Integers that stand for floats become floats and the others (port
# index, version, buffer size) stay; the class and licence are added; the maintainer's e-mail
# becomes a mailto: address, or goes when none is set. A second run changes nothing.
#
#   cmake -D SCRIPT=<lv2/description.cmake> -D WORK=<scratch folder> -P lv2description_test.cmake

foreach(var SCRIPT WORK)
    if(NOT ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

cmake_minimum_required(VERSION 3.22)

set(failures 0)

set(written [=[plug:gain
	a lv2:Parameter ;
	rdfs:label "Gain" ;
	rdfs:range atom:Float ;
	lv2:default 0 ;
	lv2:minimum -24 ;
	lv2:maximum 12 .

plug:mode
	a lv2:Parameter ;
	rdfs:label "Mode" ;
	rdfs:range atom:Float ;
	lv2:default 0.25 ;
	lv2:minimum 0 ;
	lv2:maximum 1	 ;
	lv2:portProperty lv2:enumeration ;
	lv2:scalePoint [
		rdfs:label "A" ;
		rdf:value 0 ;
	], [
		rdfs:label "B" ;
		rdf:value 0.5 ;
	], [
		rdfs:label "C" ;
		rdf:value 1 ;
	] .

<https://example.org/plug>
	a lv2:Plugin ;
	doap:name "Plug" ;
	lv2:minorVersion 0 ;
	lv2:microVersion 1 ;
	doap:maintainer [
		a foaf:Person ;
		foaf:name "maker" ;
		foaf:homepage <https://example.org> ;
		foaf:mbox <> ;
	] ;
	lv2:port [
		rsz:minimumSize 8480 ;
		lv2:index 4 ;
	] , [
		lv2:default 1.0 ;
		lv2:minimum 0.0 ;
		lv2:maximum 1.0 ;
		lv2:index 8 ;
	] .
]=])

set(floats [=[plug:gain
	a lv2:Parameter ;
	rdfs:label "Gain" ;
	rdfs:range atom:Float ;
	lv2:default 0.0 ;
	lv2:minimum -24.0 ;
	lv2:maximum 12.0 .

plug:mode
	a lv2:Parameter ;
	rdfs:label "Mode" ;
	rdfs:range atom:Float ;
	lv2:default 0.25 ;
	lv2:minimum 0.0 ;
	lv2:maximum 1.0	 ;
	lv2:portProperty lv2:enumeration ;
	lv2:scalePoint [
		rdfs:label "A" ;
		rdf:value 0.0 ;
	], [
		rdfs:label "B" ;
		rdf:value 0.5 ;
	], [
		rdfs:label "C" ;
		rdf:value 1.0 ;
	] .

<https://example.org/plug>
	a lv2:Plugin , lv2:GatePlugin ;
	doap:license <https://spdx.org/licenses/GPL-3.0-or-later> ;
	doap:name "Plug" ;
	lv2:minorVersion 0 ;
	lv2:microVersion 1 ;
	doap:maintainer [
		a foaf:Person ;
		foaf:name "maker" ;
		foaf:homepage <https://example.org> ;
MBOX	] ;
	lv2:port [
		rsz:minimumSize 8480 ;
		lv2:index 4 ;
	] , [
		lv2:default 1.0 ;
		lv2:minimum 0.0 ;
		lv2:maximum 1.0 ;
		lv2:index 8 ;
	] .
]=])

string(REPLACE "MBOX" "\t\tfoaf:mbox <mailto:help@example.org> ;\n" withmail "${floats}")
string(REPLACE "MBOX" "" withoutmail "${floats}")

foreach(case "help@example.org|withmail" "|withoutmail")
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 email)
    list(GET fields 1 expected)
    set(bundle "${WORK}/${expected}.lv2")
    file(REMOVE_RECURSE "${bundle}")
    file(WRITE "${bundle}/dsp.ttl" "${written}")

    foreach(pass first second)
        execute_process(COMMAND ${CMAKE_COMMAND}
                -D "BUNDLE=${bundle}" -D "CLASS=GatePlugin"
                -D "LICENSE=https://spdx.org/licenses/GPL-3.0-or-later" -D "EMAIL=${email}"
                -P "${SCRIPT}"
            RESULT_VARIABLE rc ERROR_VARIABLE errors)
        file(READ "${bundle}/dsp.ttl" result)
        if(NOT rc EQUAL 0)
            message(SEND_ERROR "e-mail '${email}', ${pass} run: the script failed: ${errors}")
            math(EXPR failures "${failures} + 1")
        elseif(NOT result STREQUAL "${${expected}}")
            message(SEND_ERROR "e-mail '${email}', ${pass} run: dsp.ttl reads\n${result}\ninstead of\n${${expected}}")
            math(EXPR failures "${failures} + 1")
        endif()
    endforeach()
endforeach()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} check(s) failed")
endif()
