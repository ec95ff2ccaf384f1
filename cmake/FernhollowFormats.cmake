# One call adds every format of a plug-in from one list of sources: the JUCE formats
# (VST3, LV2, Standalone) through juce_add_plugin, and CLAP through our own boundary in clap/.
#
#   fernhollow_add_plugin(<target>
#       SOURCES <files...>
#       FORMATS <VST3 LV2 Standalone CLAP ...>
#       CLAP_ID <id> CLAP_FEATURES <features...> CLAP_DESCRIPTION <text>
#       <any other juce_add_plugin argument>)
#
# <target> is the shared code (a static library with the processor and the JUCE modules,
# compiled once); <target>_CLAP is the .clap module. <target>_core is an interface target
# that tests and tools link to reach the processor with the same JUCE configuration.
function(fernhollow_add_plugin target)
    set(one_value CLAP_ID CLAP_DESCRIPTION)
    set(multi_value SOURCES FORMATS CLAP_FEATURES)
    cmake_parse_arguments(ARG "" "${one_value}" "${multi_value}" ${ARGN})

    set(juce_formats ${ARG_FORMATS})
    list(REMOVE_ITEM juce_formats CLAP)

    juce_add_plugin(${target} FORMATS ${juce_formats} ${ARG_UNPARSED_ARGUMENTS})
    target_sources(${target} PRIVATE ${ARG_SOURCES})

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
endfunction()

# The CLAP module: our own boundary (clap/) linked with the plug-in's shared code. The
# descriptor values come from the shared code's JucePlugin_* definitions and the arguments.
function(fernhollow_add_clap target)
    cmake_parse_arguments(ARG "" "ID;DESCRIPTION" "FEATURES" ${ARGN})

    set(clap_target ${target}_CLAP)
    add_library(${clap_target} MODULE
        ${PROJECT_SOURCE_DIR}/clap/entry.cpp
        ${PROJECT_SOURCE_DIR}/clap/eventloop.cpp
        ${PROJECT_SOURCE_DIR}/clap/gui.cpp
        ${PROJECT_SOURCE_DIR}/clap/instance.cpp
        ${PROJECT_SOURCE_DIR}/clap/layouts.cpp)

    string(REPLACE ";" "\",\"" feature_list "${ARG_FEATURES}")
    target_compile_definitions(${clap_target} PRIVATE
        "FERNHOLLOW_CLAP_ID=\"${ARG_ID}\""
        "FERNHOLLOW_CLAP_DESCRIPTION=\"${ARG_DESCRIPTION}\""
        "FERNHOLLOW_CLAP_FEATURES=\"${feature_list}\"")
    target_link_libraries(${clap_target} PRIVATE ${target}_core fernhollow_clap_headers)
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
