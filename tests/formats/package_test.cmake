# The Debian package, made as scripts/package.sh makes it: it holds exactly what a system
# install below /usr holds, with the runtime dependencies dpkg-shlibdeps found, every binary
# stripped but for its build id, and lintian reporting no error and no warning (the notes we
# keep are overridden in the package itself, each with its reason).
#
#   cmake -D BUILD_DIR=<build folder> -D STAGE=<folder to use> -D LINTIAN=<lintian>
#         -D PRESETS=<factory presets folder>
#         -P package_test.cmake

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")

function(run what)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}${err}")
    endif()
    set(out "${out}" PARENT_SCOPE)
endfunction()

run("cpack" cpack -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${STAGE}/package")
file(GLOB debs "${STAGE}/package/fernhollow_*_*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one fernhollow_<version>_<arch>.deb, found: ${debs}")
endif()
message(STATUS "made ${debs}")

# The package's files against a system install's.
run("install" ${CMAKE_COMMAND} -E env "DESTDIR=${STAGE}/root" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix /usr)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${STAGE}/root" "${STAGE}/root/*")
list(TRANSFORM installed PREPEND "/")
list(SORT installed)
run("dpkg-deb --contents" dpkg-deb --contents "${debs}")
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(packaged)
foreach(line IN LISTS lines)
    # "-rw-r--r-- root/root 1234 2026-12-15 10:00 ./usr/bin/x": files only, owned by root.
    if(line MATCHES "^-[^ ]+ +([^ ]+) +[0-9]+ +[^ ]+ +[^ ]+ +\\.(/.*)$")
        if(NOT CMAKE_MATCH_1 STREQUAL "root/root")
            message(FATAL_ERROR "not owned by root in the package: ${line}")
        endif()
        list(APPEND packaged "${CMAKE_MATCH_2}")
    elseif(NOT line MATCHES "^d")
        message(FATAL_ERROR "neither a file nor a folder in the package: ${line}")
    endif()
endforeach()
list(SORT packaged)
if(NOT packaged STREQUAL installed)
    list(JOIN packaged "\n  " p)
    list(JOIN installed "\n  " i)
    message(FATAL_ERROR "the package holds\n  ${p}\nbut a system install\n  ${i}")
endif()

# The factory presets are in it, below the data folder.
file(GLOB presets RELATIVE "${PRESETS}" "${PRESETS}/*.fhpreset")
foreach(preset IN LISTS presets)
    list(FIND packaged "/usr/share/fernhollow/presets/${preset}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the package lacks the factory preset ${preset}")
    endif()
endforeach()

# Dependencies worked out from the binaries: the C library and libsndfile the renderer reads
# and writes with, each with a version. FFTW is linked into each binary, private to it.
run("dpkg-deb --field" dpkg-deb --field "${debs}" Depends)
foreach(library libc6 libsndfile1 libasound2)
    if(NOT out MATCHES "(^|, )${library} \\(>= [^)]+\\)")
        message(FATAL_ERROR "Depends lacks ${library} with a version: ${out}")
    endif()
endforeach()
if(out MATCHES "libfftw3")
    message(FATAL_ERROR "Depends names the system's FFTW, which no binary should use: ${out}")
endif()
# And the X11 libraries JUCE opens with dlopen, which no tool can find.
foreach(library libx11-6 libxext6 libxrandr2 libxinerama1 libxcursor1 libxrender1)
    if(NOT out MATCHES "(^|, )${library}(,|$|\n)")
        message(FATAL_ERROR "Depends lacks ${library}: ${out}")
    endif()
endforeach()
message(STATUS "Depends: ${out}")

# Every binary stripped of its symbols and notes but its build id.
run("dpkg-deb --extract" dpkg-deb --extract "${debs}" "${STAGE}/extracted")
foreach(binary usr/bin/fernhollow usr/bin/fernhollow-render usr/lib/clap/Fernhollow.clap
        usr/lib/lv2/Fernhollow.lv2/libFernhollow.so usr/lib/vst3/Fernhollow.vst3/Contents/x86_64-linux/Fernhollow.so)
    run("readelf" readelf --sections --notes "${STAGE}/extracted/${binary}")
    if(out MATCHES "\\.symtab" OR out MATCHES "\\.comment" OR NOT out MATCHES "Build ID: [0-9a-f]+")
        message(FATAL_ERROR "${binary} is not stripped to its build id:\n${out}")
    endif()
endforeach()

if(NOT LINTIAN)
    message(FATAL_ERROR "lintian is not installed (scripts/deps.sh --tests installs it)")
endif()
run("lintian" "${LINTIAN}" --fail-on error,warning --pedantic "${debs}")
message(STATUS "lintian: no error, no warning\n${out}")
