# Runs the fuzzer for a bounded time on a copy of the corpus, so the kept corpus only
# changes when someone chooses to add to it. Fails on any crash or broken invariant.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
file(GLOB kept ${CORPUS}/*)
file(COPY ${kept} DESTINATION ${WORK}/corpus)

execute_process(
    COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=4096
            -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/
            -dict=${CORPUS}/../dictionary.txt ${WORK}/corpus
    RESULT_VARIABLE result)

file(GLOB found ${WORK}/corpus/*)
list(LENGTH kept before)
list(LENGTH found after)
message(STATUS "corpus: ${before} inputs kept, ${after} after the run")
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the fuzzer failed (${result}); the input is in ${WORK}/artifacts")
endif()
