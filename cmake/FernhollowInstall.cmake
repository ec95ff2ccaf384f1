# Where `cmake --install` puts the plug-ins and programs. The layout is chosen when installing,
# from the prefix given then:
# - the user's home (`cmake --install build --prefix "$HOME"`, what scripts/setup.sh does): the
#   per-user folders that Linux hosts scan, ~/.clap, ~/.vst3, ~/.lv2, and ~/.local/bin for
#   the standalone app and the renderer;
# - any other prefix (`--prefix /usr`, `/usr/local`, `/opt/...`, with or without DESTDIR): the
#   system's, <prefix>/lib/clap, <prefix>/lib/vst3, <prefix>/lib/lv2 (where hosts look, in
#   every distribution) and <prefix>/bin (GNUInstallDirs).
include(GNUInstallDirs)

set(FERNHOLLOW_INSTALL_CLAPDIR ".clap" CACHE STRING "CLAP plug-ins, relative to the user's home")
set(FERNHOLLOW_INSTALL_VST3DIR ".vst3" CACHE STRING "VST3 bundles, relative to the user's home")
set(FERNHOLLOW_INSTALL_LV2DIR ".lv2" CACHE STRING "LV2 bundles, relative to the user's home")
set(FERNHOLLOW_INSTALL_BINDIR ".local/bin" CACHE STRING "Programs, relative to the user's home")
set(FERNHOLLOW_SYSTEM_CLAPDIR "lib/clap" CACHE STRING "CLAP plug-ins, relative to a system prefix")
set(FERNHOLLOW_SYSTEM_VST3DIR "lib/vst3" CACHE STRING "VST3 bundles, relative to a system prefix")
set(FERNHOLLOW_SYSTEM_LV2DIR "lib/lv2" CACHE STRING "LV2 bundles, relative to a system prefix")
set(FERNHOLLOW_SYSTEM_BINDIR "${CMAKE_INSTALL_BINDIR}" CACHE STRING "Programs, relative to a system prefix")
set(FERNHOLLOW_INSTALL_DATADIR ".local/share" CACHE STRING "Desktop entry, metadata and manuals, relative to the user's home")
set(FERNHOLLOW_SYSTEM_DATADIR "${CMAKE_INSTALL_DATADIR}" CACHE STRING "Desktop entry, metadata and manuals, relative to a system prefix")

# Run first at install time: the folders below for the prefix of this install. The rules
# name them escaped, so the install script reads them then.
install(CODE "
get_filename_component(fernhollow_prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
set(fernhollow_home \"\")
if(DEFINED ENV{HOME} AND NOT \"\$ENV{HOME}\" STREQUAL \"\")
    get_filename_component(fernhollow_home \"\$ENV{HOME}\" ABSOLUTE)
endif()
if(fernhollow_home AND fernhollow_prefix STREQUAL fernhollow_home)
    set(fernhollow_clapdir \"${FERNHOLLOW_INSTALL_CLAPDIR}\")
    set(fernhollow_vst3dir \"${FERNHOLLOW_INSTALL_VST3DIR}\")
    set(fernhollow_lv2dir \"${FERNHOLLOW_INSTALL_LV2DIR}\")
    set(fernhollow_bindir \"${FERNHOLLOW_INSTALL_BINDIR}\")
    set(fernhollow_datadir \"${FERNHOLLOW_INSTALL_DATADIR}\")
else()
    set(fernhollow_clapdir \"${FERNHOLLOW_SYSTEM_CLAPDIR}\")
    set(fernhollow_vst3dir \"${FERNHOLLOW_SYSTEM_VST3DIR}\")
    set(fernhollow_lv2dir \"${FERNHOLLOW_SYSTEM_LV2DIR}\")
    set(fernhollow_bindir \"${FERNHOLLOW_SYSTEM_BINDIR}\")
    set(fernhollow_datadir \"${FERNHOLLOW_SYSTEM_DATADIR}\")
endif()
")

if(TARGET Fernhollow_CLAP)
    install(TARGETS Fernhollow_CLAP
        LIBRARY DESTINATION "\${fernhollow_clapdir}")
endif()

# The VST3 and LV2 bundles are folders built by JUCE and by us; they are copied whole.
if(TARGET Fernhollow_VST3)
    install(DIRECTORY "$<GENEX_EVAL:$<TARGET_PROPERTY:Fernhollow_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>"
        DESTINATION "\${fernhollow_vst3dir}"
        USE_SOURCE_PERMISSIONS)
endif()
if(TARGET Fernhollow_LV2)
    install(DIRECTORY "$<TARGET_FILE_DIR:Fernhollow_LV2>"
        DESTINATION "\${fernhollow_lv2dir}"
        USE_SOURCE_PERMISSIONS)
endif()

# Commands are lower case on Linux: the standalone app installs as `fernhollow`.
if(TARGET Fernhollow_Standalone)
    install(PROGRAMS "$<TARGET_FILE:Fernhollow_Standalone>"
        DESTINATION "\${fernhollow_bindir}"
        RENAME fernhollow)
endif()
if(TARGET fernhollow-render)
    install(TARGETS fernhollow-render RUNTIME DESTINATION "\${fernhollow_bindir}")
endif()

# The standalone app on the desktop: its entry and the metadata software centres read; the
# manual pages of both programs.
set(fernhollow_share "${PROJECT_BINARY_DIR}/share")
configure_file(${PROJECT_SOURCE_DIR}/resources/desktop/com.quillmoss.Fernhollow.metainfo.xml
    "${fernhollow_share}/metainfo/com.quillmoss.Fernhollow.metainfo.xml" @ONLY)
# Manual pages and the changelog are installed compressed, as man and dpkg expect them, with
# no name or time stamp in the gzip header, so the same sources give the same bytes.
find_program(GZIP gzip REQUIRED)
set(fernhollow_compressed)
foreach(page fernhollow fernhollow-render)
    configure_file(${PROJECT_SOURCE_DIR}/resources/man/${page}.1 "${fernhollow_share}/man/man1/${page}.1" @ONLY)
    list(APPEND fernhollow_compressed "${fernhollow_share}/man/man1/${page}.1")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/resources/package/copyright "${fernhollow_share}/doc/copyright" @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/resources/package/changelog "${fernhollow_share}/doc/changelog" @ONLY)
list(APPEND fernhollow_compressed "${fernhollow_share}/doc/changelog")
foreach(file IN LISTS fernhollow_compressed)
    add_custom_command(OUTPUT "${file}.gz"
        COMMAND "${GZIP}" -9nkf "${file}"
        DEPENDS "${file}"
        VERBATIM)
    list(APPEND fernhollow_gzipped "${file}.gz")
endforeach()
add_custom_target(fernhollow_compressed ALL DEPENDS ${fernhollow_gzipped})
if(TARGET Fernhollow_Standalone)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/com.quillmoss.Fernhollow.desktop
        DESTINATION "\${fernhollow_datadir}/applications")
    # Drawn by fernhollow-makeassets in the editor's colours, like the editor's other images.
    install(FILES ${PROJECT_SOURCE_DIR}/resources/icon.png
        DESTINATION "\${fernhollow_datadir}/icons/hicolor/128x128/apps"
        RENAME com.quillmoss.Fernhollow.png)
    install(FILES "${fernhollow_share}/metainfo/com.quillmoss.Fernhollow.metainfo.xml"
        DESTINATION "\${fernhollow_datadir}/metainfo")
    install(FILES "${fernhollow_share}/man/man1/fernhollow.1.gz" DESTINATION "\${fernhollow_datadir}/man/man1")
endif()
if(TARGET fernhollow-render)
    install(FILES "${fernhollow_share}/man/man1/fernhollow-render.1.gz" DESTINATION "\${fernhollow_datadir}/man/man1")
endif()

# The factory presets, read by the CLAP module and the renderer from the data folder of their
# own layout.
install(FILES ${FERNHOLLOW_FACTORY_PRESETS} DESTINATION "\${fernhollow_datadir}/fernhollow/presets")

# The licence, in Debian's machine-readable format, and the history, where distributions keep
# a package's.
install(FILES "${fernhollow_share}/doc/copyright" "${fernhollow_share}/doc/changelog.gz"
    DESTINATION "\${fernhollow_datadir}/doc/fernhollow")
# lintian's notes on the package that are understood and kept, each with its reason: a
# system install only, which is what packages are made of.
install(CODE "
if(NOT fernhollow_datadir STREQUAL \"${FERNHOLLOW_INSTALL_DATADIR}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${fernhollow_datadir}/lintian/overrides\" TYPE FILE
        RENAME fernhollow FILES \"${PROJECT_SOURCE_DIR}/resources/package/lintian-overrides\")
endif()
")

# `cmake --install --strip` and packaging strip what install(TARGETS) installs, leaving the
# compiler's notes; the bundles and the standalone app are copied as files. So every binary
# is stripped here, notes and all, keeping only its build id (which crash reports and debug
# symbols are matched by).
install(CODE "
if(CMAKE_INSTALL_DO_STRIP)
    set(fernhollow_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    file(GLOB fernhollow_binaries
        \"\${fernhollow_root}/\${fernhollow_vst3dir}/Fernhollow.vst3/Contents/*-linux/Fernhollow.so\"
        \"\${fernhollow_root}/\${fernhollow_lv2dir}/Fernhollow.lv2/*.so\"
        \"\${fernhollow_root}/\${fernhollow_clapdir}/Fernhollow.clap\"
        \"\${fernhollow_root}/\${fernhollow_bindir}/fernhollow\"
        \"\${fernhollow_root}/\${fernhollow_bindir}/fernhollow-render\")
    foreach(binary IN LISTS fernhollow_binaries)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment \"\${binary}\"
            RESULT_VARIABLE fernhollow_stripped)
        if(NOT fernhollow_stripped EQUAL 0)
            message(FATAL_ERROR \"could not strip \${binary}\")
        endif()
    endforeach()
endif()
")

# Everything the rules above install, built by the scripts that build only what they install
# (scripts/setup.sh, scripts/package.sh): a rule whose file no target makes fails the install.
add_custom_target(fernhollow_installable)
add_dependencies(fernhollow_installable fernhollow_compressed)
foreach(target Fernhollow_All fernhollow-render)
    if(TARGET ${target})
        add_dependencies(fernhollow_installable ${target})
    endif()
endforeach()
