# Where `cmake --install` puts the plug-ins and programs, relative to the install prefix.
# With the prefix set to the user's home (`cmake --install build --prefix "$HOME"`) these are
# the per-user folders that Linux hosts scan: ~/.clap, ~/.vst3, ~/.lv2, and ~/.local/bin
# for the standalone app and the renderer.
set(FERNHOLLOW_INSTALL_CLAPDIR ".clap" CACHE STRING "CLAP plug-ins, relative to the install prefix")
set(FERNHOLLOW_INSTALL_VST3DIR ".vst3" CACHE STRING "VST3 bundles, relative to the install prefix")
set(FERNHOLLOW_INSTALL_LV2DIR ".lv2" CACHE STRING "LV2 bundles, relative to the install prefix")
set(FERNHOLLOW_INSTALL_BINDIR ".local/bin" CACHE STRING "Programs, relative to the install prefix")

if(TARGET Fernhollow_CLAP)
    install(TARGETS Fernhollow_CLAP
        LIBRARY DESTINATION "${FERNHOLLOW_INSTALL_CLAPDIR}")
endif()

# The VST3 and LV2 bundles are folders built by JUCE; they are copied whole.
if(TARGET Fernhollow_VST3)
    install(DIRECTORY "$<GENEX_EVAL:$<TARGET_PROPERTY:Fernhollow_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>"
        DESTINATION "${FERNHOLLOW_INSTALL_VST3DIR}"
        USE_SOURCE_PERMISSIONS)
endif()
if(TARGET Fernhollow_LV2)
    install(DIRECTORY "$<TARGET_FILE_DIR:Fernhollow_LV2>"
        DESTINATION "${FERNHOLLOW_INSTALL_LV2DIR}"
        USE_SOURCE_PERMISSIONS)
endif()

# Commands are lower case on Linux: the standalone app installs as `fernhollow`.
if(TARGET Fernhollow_Standalone)
    install(PROGRAMS "$<TARGET_FILE:Fernhollow_Standalone>"
        DESTINATION "${FERNHOLLOW_INSTALL_BINDIR}"
        RENAME fernhollow)
endif()
if(TARGET fernhollow-render)
    install(TARGETS fernhollow-render RUNTIME DESTINATION "${FERNHOLLOW_INSTALL_BINDIR}")
endif()
