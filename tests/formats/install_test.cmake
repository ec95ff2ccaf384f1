# The install rules put every product where Linux hosts and shells look for it: into the
# user's home folders when the prefix is the home, into the system's folders below any other
# prefix, with DESTDIR honoured. Each install goes to a staging folder of its own, and lists
# exactly the expected files; the system install is then found by lilv through LV2_PATH and
# loaded by the project's CLAP host (the installed renderer) from its folder.
#
# The desktop entry, the AppStream metadata and the manual pages pass their validators.
#
#   cmake -D BUILD_DIR=<build folder> -D STAGE=<folder to use> -D RENDERER=<0|1>
#         -D LV2INFO=<lv2info> -D VOCABULARIES=<LV2's own bundles> -D URI=<plug-in URI>
#         -D DESKTOPVALIDATE=<desktop-file-validate> -D APPSTREAMCLI=<appstreamcli> -D MAN=<man>
#         -D PRESETS=<factory presets folder> -P install_test.cmake

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/home")

# Installs with the environment given, and checks the files below `root` are exactly these.
function(installs what root)
    cmake_parse_arguments(ARG "" "" "ENV;ARGS;FILES" ${ARGN})
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env ${ARG_ENV} ${CMAKE_COMMAND} --install "${BUILD_DIR}" ${ARG_ARGS}
        OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what}: cmake --install failed:\n${log}")
    endif()
    file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
    list(SORT present)
    set(expected ${ARG_FILES})
    list(SORT expected)
    if(NOT present STREQUAL expected)
        list(JOIN present "\n  " p)
        list(JOIN expected "\n  " e)
        message(FATAL_ERROR "${what}: installed\n  ${p}\nexpected\n  ${e}")
    endif()
    message(STATUS "${what}: ${present}")
endfunction()

set(bundles
    "share/applications/com.quillmoss.Fernhollow.desktop"
    "share/icons/hicolor/128x128/apps/com.quillmoss.Fernhollow.png"
    "share/metainfo/com.quillmoss.Fernhollow.metainfo.xml"
    "share/man/man1/fernhollow.1.gz"
    "share/doc/fernhollow/copyright"
    "share/doc/fernhollow/changelog.gz"
    "Fernhollow.vst3/Contents/x86_64-linux/Fernhollow.so"
    "Fernhollow.lv2/manifest.ttl"
    "Fernhollow.lv2/dsp.ttl"
    "Fernhollow.lv2/ui.ttl"
    "Fernhollow.lv2/presets.ttl"
    "Fernhollow.lv2/libFernhollow.so")
# The factory presets, below the data folder.
file(GLOB presets RELATIVE "${PRESETS}" "${PRESETS}/*.fhpreset")
if(NOT presets)
    message(FATAL_ERROR "no factory presets in ${PRESETS}")
endif()
foreach(preset IN LISTS presets)
    list(APPEND bundles "share/fernhollow/presets/${preset}")
endforeach()

# The user's home: the prefix is $HOME.
set(home "${STAGE}/home")
set(homefiles ".clap/Fernhollow.clap" ".local/bin/fernhollow")
foreach(file IN LISTS bundles)
    string(REGEX REPLACE "^Fernhollow.vst3" ".vst3/Fernhollow.vst3" file "${file}")
    string(REGEX REPLACE "^Fernhollow.lv2" ".lv2/Fernhollow.lv2" file "${file}")
    string(REGEX REPLACE "^share/" ".local/share/" file "${file}")
    list(APPEND homefiles "${file}")
endforeach()
if(RENDERER)
    list(APPEND homefiles ".local/bin/fernhollow-render" ".local/share/man/man1/fernhollow-render.1.gz")
endif()
installs("home" "${home}" ENV "HOME=${home}" ARGS --prefix "${home}" FILES ${homefiles})

# The system: prefix /usr below DESTDIR, as a package build installs.
set(root "${STAGE}/root")
set(systemfiles "usr/lib/clap/Fernhollow.clap" "usr/bin/fernhollow" "usr/share/lintian/overrides/fernhollow")
foreach(file IN LISTS bundles)
    string(REGEX REPLACE "^Fernhollow.vst3" "usr/lib/vst3/Fernhollow.vst3" file "${file}")
    string(REGEX REPLACE "^Fernhollow.lv2" "usr/lib/lv2/Fernhollow.lv2" file "${file}")
    string(REGEX REPLACE "^share/" "usr/share/" file "${file}")
    list(APPEND systemfiles "${file}")
endforeach()
if(RENDERER)
    list(APPEND systemfiles "usr/bin/fernhollow-render" "usr/share/man/man1/fernhollow-render.1.gz")
endif()
installs("system" "${root}" ENV "HOME=${home}" "DESTDIR=${root}" ARGS --prefix /usr FILES ${systemfiles})

foreach(program "${home}/.local/bin/fernhollow" "${root}/usr/bin/fernhollow")
    execute_process(COMMAND test -x "${program}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${program} is not executable")
    endif()
endforeach()

# lilv finds the system install's bundle where LV2_PATH points.
if(LV2INFO)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env "LV2_PATH=${root}/usr/lib/lv2:${VOCABULARIES}" "${LV2INFO}" "${URI}"
        OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT out MATCHES "Fernhollow")
        message(FATAL_ERROR "lv2info did not find ${URI} below ${root}/usr/lib/lv2:\n${out}${err}")
    endif()
endif()

# The project's CLAP host, the installed renderer, finds and loads the CLAP in the system
# folder beside it, for a user who has none of their own.
if(RENDERER)
    file(MAKE_DIRECTORY "${STAGE}/nobody")
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env --unset=CLAP_PATH "HOME=${STAGE}/nobody" "${root}/usr/bin/fernhollow-render"
            --describe
        OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT out MATCHES "Threshold" OR NOT out MATCHES "${root}/usr/bin/../lib/clap/Fernhollow.clap")
        message(FATAL_ERROR "the installed CLAP was not found or did not load:\n${out}${err}")
    endif()
endif()

# The installed CLAP module and renderer find the factory presets below their own layout's data
# folder: the home's and the system's.
if(RENDERER)
    list(GET presets 0 first)
    file(STRINGS "${PRESETS}/${first}" name REGEX "^name: ")
    string(REGEX REPLACE "^name: " "" name "${name}")
    foreach(layout "home;${home}/.clap/Fernhollow.clap;${home}/.local/share/fernhollow/presets"
                   "system;${root}/usr/lib/clap/Fernhollow.clap;${root}/usr/share/fernhollow/presets")
        list(GET layout 0 what)
        list(GET layout 1 plugin)
        list(GET layout 2 folder)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env "HOME=${STAGE}/nobody" "${root}/usr/bin/fernhollow-render"
                --plugin "${plugin}" --list-presets
            OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
        string(FIND "${out}" "Factory presets (${folder})\n  " at)
        string(FIND "${out}" "\n  ${name}  [" named)
        if(NOT rc EQUAL 0 OR at EQUAL -1 OR named EQUAL -1)
            message(FATAL_ERROR "the ${what} install's factory presets were not found in ${folder}:\n${out}${err}")
        endif()
    endforeach()
endif()

# The desktop entry, the software centres' metadata and the manual pages, as installed.
function(validates what)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} does not validate:\n${out}${err}")
    endif()
    message(STATUS "${what}: valid")
endfunction()
set(share "${root}/usr/share")
if(DESKTOPVALIDATE)
    validates("desktop entry" "${DESKTOPVALIDATE}" "${share}/applications/com.quillmoss.Fernhollow.desktop")
endif()
if(APPSTREAMCLI)
    validates("AppStream metadata" "${APPSTREAMCLI}" validate --no-net
        "${share}/metainfo/com.quillmoss.Fernhollow.metainfo.xml")
endif()
if(MAN)
    set(pages fernhollow)
    if(RENDERER)
        list(APPEND pages fernhollow-render)
    endif()
    foreach(page IN LISTS pages)
        # Rendered without a warning from groff, under its own name.
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 "${MAN}" --warnings -l "${share}/man/man1/${page}.1.gz"
            OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
        string(TOUPPER "${page}" title)
        if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT out MATCHES "^${title}\\(1\\)" OR NOT out MATCHES "NAME")
            message(FATAL_ERROR "man ${page}: status ${rc}\n${err}${out}")
        endif()
        message(STATUS "man ${page}: rendered")
    endforeach()
endif()
