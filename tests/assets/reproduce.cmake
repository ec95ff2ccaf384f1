# Runs fernhollow-makeassets into OUT and compares what it draws with the committed images.
# Arguments: GENERATOR, FONTS, COMMITTED (resources/ in the source tree), OUT.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${GENERATOR}" "${FONTS}" "${OUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "fernhollow-makeassets failed: ${result}")
endif()
set(stale)
foreach(name text.png coolfont.png banner.png icon.png)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${OUT}/${name}" "${COMMITTED}/${name}"
        RESULT_VARIABLE differs)
    if(NOT differs EQUAL 0)
        list(APPEND stale ${name})
    endif()
endforeach()
if(stale)
    message(FATAL_ERROR "resources/ differs from what the generator draws now: ${stale}\n"
        "(if the generator changed on purpose, build fernhollow-reassets and commit the images)")
endif()
