# One call adds every format of a plug-in from one list of sources: the JUCE formats
# (VST3, Standalone) through juce_add_plugin, and CLAP and LV2 through our own boundaries in
# clap/ and lv2/.
#
#   fernhollow_add_plugin(<target>
#       SOURCES <files...>
#       FORMATS <VST3 LV2 Standalone CLAP ...>
#       CLAP_ID <id> CLAP_FEATURES <features...> CLAP_DESCRIPTION <text>
#       LV2_CLASS <class> LV2_LICENSE <uri> LV2_EMAIL <address>
#       <any other juce_add_plugin argument>)
#
# <target> is the shared code (a static library with the processor and the JUCE modules,
# compiled once); <target>_CLAP is the .clap module and <target>_LV2 the LV2 bundle's binary.
# <target>_core is an interface target that tests and tools link to reach the processor with
# the same JUCE configuration.
#
# Each binary exports only its format's entry points. The LV2 bundle's description is written
# by the build (lv2/description.cpp): LV2_CLASS is the plug-in's class besides lv2:Plugin
# (GatePlugin, ...), LV2_LICENSE the licence's URI, LV2_EMAIL the maintainer's address (none
# if empty).
function(fernhollow_add_plugin target)
    set(one_value CLAP_ID CLAP_DESCRIPTION LV2_CLASS LV2_LICENSE LV2_EMAIL)
    set(multi_value SOURCES FORMATS CLAP_FEATURES)
    cmake_parse_arguments(ARG "" "${one_value}" "${multi_value}" ${ARGN})

    set(juce_formats ${ARG_FORMATS})
    list(REMOVE_ITEM juce_formats CLAP LV2)

    juce_add_plugin(${target} FORMATS ${juce_formats} ${ARG_UNPARSED_ARGUMENTS})
    target_sources(${target} PRIVATE ${ARG_SOURCES})

    if(TARGET ${target}_VST3)
        # What a Linux VST3 host looks up (JUCE defines InitDll/ExitDll on Windows only).
        fernhollow_export_only(${target}_VST3 GetPluginFactory ModuleEntry ModuleExit)
    endif()
    if(TARGET ${target}_Standalone)
        fernhollow_export_only(${target}_Standalone)
    endif()
    # Everything that compiles against the processor must see the same JUCE configuration.
    add_library(${target}_core INTERFACE)
    target_link_libraries(${target}_core INTERFACE ${target})
    target_include_directories(${target}_core INTERFACE
        "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
    target_compile_definitions(${target}_core INTERFACE
        "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")

    if("CLAP" IN_LIST ARG_FORMATS)
        fernhollow_add_clap(${target}
            ID "${ARG_CLAP_ID}"
            DESCRIPTION "${ARG_CLAP_DESCRIPTION}"
            FEATURES ${ARG_CLAP_FEATURES})
    endif()
    if("LV2" IN_LIST ARG_FORMATS)
        fernhollow_add_lv2(${target}
            CLASS "${ARG_LV2_CLASS}" LICENSE "${ARG_LV2_LICENSE}" EMAIL "${ARG_LV2_EMAIL}")
    endif()
endfunction()

# The CLAP module: our own boundary (clap/) linked with the plug-in's shared code. The
# descriptor values come from the shared code's JucePlugin_* definitions and the arguments.
function(fernhollow_add_clap target)
    cmake_parse_arguments(ARG "" "ID;DESCRIPTION" "FEATURES" ${ARGN})

    set(clap_target ${target}_CLAP)
    add_library(${clap_target} MODULE
        ${PROJECT_SOURCE_DIR}/clap/entry.cpp
        ${PROJECT_SOURCE_DIR}/clap/eventloop.cpp
        ${PROJECT_SOURCE_DIR}/clap/extras.cpp
        ${PROJECT_SOURCE_DIR}/clap/gui.cpp
        ${PROJECT_SOURCE_DIR}/clap/instance.cpp
        ${PROJECT_SOURCE_DIR}/clap/keyport.cpp
        ${PROJECT_SOURCE_DIR}/clap/layouts.cpp
        ${PROJECT_SOURCE_DIR}/clap/presets.cpp)

    string(REPLACE ";" "\",\"" feature_list "${ARG_FEATURES}")
    target_compile_definitions(${clap_target} PRIVATE
        "FERNHOLLOW_CLAP_ID=\"${ARG_ID}\""
        "FERNHOLLOW_CLAP_DESCRIPTION=\"${ARG_DESCRIPTION}\""
        "FERNHOLLOW_CLAP_FEATURES=\"${feature_list}\"")
    target_link_libraries(${clap_target} PRIVATE ${target}_core fernhollow_clap_headers fernhollow_presetfiles)
    target_link_options(${clap_target} PRIVATE
        # Only the entry point leaves the module; our copy of JUCE stays private to it.
        "-Wl,--version-script=${PROJECT_SOURCE_DIR}/clap/exports.map"
        "-Wl,--exclude-libs,ALL"
        "-Wl,-Bsymbolic"
        "-Wl,--no-undefined")
    set_target_properties(${clap_target} PROPERTIES
        PREFIX ""
        SUFFIX ".clap"
        OUTPUT_NAME "$<TARGET_PROPERTY:${target},JUCE_PRODUCT_NAME>"
        LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${target}_artefacts/$<CONFIG>/CLAP"
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN TRUE)
    add_dependencies(${target}_All ${clap_target})
endfunction()

# Lets only the given symbols leave the target's binary (none for a program): a version script,
# and the symbols of the static libraries linked in (JUCE, the shared code) kept inside.
function(fernhollow_export_only target)
    if(ARGN)
        list(JOIN ARGN ";\n    " names)
        set(script "{\n  global:\n    ${names};\n  local: *;\n};\n")
    else()
        set(script "{\n  local: *;\n};\n")
    endif()
    set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports")
    # Written only when it changes, so that reconfiguring does not relink.
    file(CONFIGURE OUTPUT "${map}" CONTENT "${script}")
    target_link_options(${target} PRIVATE "-Wl,--version-script=${map}" "-Wl,--exclude-libs,ALL")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
endfunction()

# The LV2 bundle: our own boundary (lv2/) linked with the plug-in's shared code, in
# <target>_artefacts/<config>/LV2/<product>.lv2, and its description written at each build by
# a small program that reads the port table, the processor's names and programs, and the
# factory preset files.
function(fernhollow_add_lv2 target)
    cmake_parse_arguments(ARG "" "CLASS;LICENSE;EMAIL" "" ${ARGN})
    set(lv2_target ${target}_LV2)
    pkg_check_modules(LV2 REQUIRED IMPORTED_TARGET lv2)

    set(definitions
        "FERNHOLLOW_LV2_CLASS=\"${ARG_CLASS}\""
        "FERNHOLLOW_LV2_LICENSE=\"${ARG_LICENSE}\""
        "FERNHOLLOW_LV2_EMAIL=\"${ARG_EMAIL}\"")

    add_library(${lv2_target} MODULE
        ${PROJECT_SOURCE_DIR}/lv2/plugin.cpp
        ${PROJECT_SOURCE_DIR}/lv2/ports.cpp
        ${PROJECT_SOURCE_DIR}/lv2/ui.cpp
        ${PROJECT_SOURCE_DIR}/lv2/uris.cpp)
    target_link_libraries(${lv2_target} PRIVATE ${target}_core PkgConfig::LV2)
    fernhollow_export_only(${lv2_target} lv2_descriptor lv2ui_descriptor)
    target_link_options(${lv2_target} PRIVATE "-Wl,-Bsymbolic" "-Wl,--no-undefined")
    set(bundle "${CMAKE_CURRENT_BINARY_DIR}/${target}_artefacts/$<CONFIG>/LV2/$<TARGET_PROPERTY:${target},JUCE_PRODUCT_NAME>.lv2")
    set_target_properties(${lv2_target} PROPERTIES
        OUTPUT_NAME "$<TARGET_PROPERTY:${target},JUCE_PRODUCT_NAME>"
        LIBRARY_OUTPUT_DIRECTORY "${bundle}"
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN TRUE)

    add_executable(${target}_LV2_description
        ${PROJECT_SOURCE_DIR}/lv2/description.cpp
        ${PROJECT_SOURCE_DIR}/lv2/ports.cpp
        ${PROJECT_SOURCE_DIR}/lv2/uris.cpp)
    target_link_libraries(${target}_LV2_description PRIVATE ${target}_core PkgConfig::LV2 fernhollow_presetfiles)
    target_compile_definitions(${target}_LV2_description PRIVATE ${definitions})

    # Run at every build (it rewrites only files whose text changes), so that a change of the
    # writer or of the processor's names reaches the bundle without a new link.
    add_custom_target(${target}_LV2_ttl
        COMMAND ${CMAKE_COMMAND} -E make_directory "${bundle}"
        COMMAND ${target}_LV2_description "${bundle}" "$<TARGET_FILE_NAME:${lv2_target}>" "${FERNHOLLOW_FACTORY_PRESETS_DIR}"
        VERBATIM)
    add_dependencies(${lv2_target} ${target}_LV2_ttl)
    add_dependencies(${target}_All ${lv2_target})
endfunction()
