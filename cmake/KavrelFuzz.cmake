# libFuzzer targets (Clang only), switched on with -DKAVREL_FUZZ=ON:
#   kavrel_fuzz_target(<name> SOURCES ... [DEPS ...] CORPUS <dir> [MAX_LEN n] [DICT file])
# With the option on, every target is compiled with coverage feedback (-fsanitize=fuzzer-no-link),
# so a fuzzer sees into the libraries it links; the fuzzer binary itself links libFuzzer's main
# (-fsanitize=fuzzer) and lands in <build>/fuzz/. Sanitizers come from KAVREL_SANITIZE as usual.
#
# Each fuzzer also becomes a short ctest (label "fuzz"): it replays the checked-in seed corpus
# (which also keeps every input that once crashed) and then mutates for a few seconds. The run works
# on a fresh copy of the seeds in the build folder, so neither ctest nor libFuzzer ever writes into
# the source tree. Longer runs with a corpus that grows between runs: scripts/fuzz.sh.
#
# This file doubles as the ctest driver: `cmake -DKAVREL_FUZZ_RUN=ON -DFUZZER=... -DSEEDS=...
# -DWORK=... [-DDICT=...] [-DMAX_LEN=n] -P KavrelFuzz.cmake`.

if(KAVREL_FUZZ_RUN)
  # Script mode: one bounded, reproducible run (fixed seed, run cap, time cap as a backstop).
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
  file(COPY "${SEEDS}/" DESTINATION "${WORK}/corpus")
  set(args -seed=1 -runs=${RUNS} -max_total_time=${SECONDS} -timeout=20 -rss_limit_mb=3072
      -print_final_stats=1 "-artifact_prefix=${WORK}/artifacts/")
  if(MAX_LEN)
    list(APPEND args -max_len=${MAX_LEN})
  endif()
  if(DICT)
    list(APPEND args "-dict=${DICT}")
  endif()
  execute_process(COMMAND "${FUZZER}" ${args} "${WORK}/corpus" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${rc}); the input that failed is in ${WORK}/artifacts/")
  endif()
  return()
endif()

option(KAVREL_FUZZ "Build the libFuzzer targets (needs Clang)" OFF)
set(KAVREL_FUZZ_CTEST_SECONDS 4 CACHE STRING "Time cap of each fuzz ctest, in seconds")
set(KAVREL_FUZZ_CTEST_RUNS 30000 CACHE STRING "Input cap of each fuzz ctest")

if(KAVREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KAVREL_FUZZ needs Clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Links the coverage callbacks into programs that are not fuzzers (tests, the programs).
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

set(KAVREL_FUZZ_DRIVER ${CMAKE_CURRENT_LIST_FILE})

function(kavrel_fuzz_target name)
  if(NOT KAVREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS;MAX_LEN;DICT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "kavrel_fuzz_target(${name}): CORPUS is required")
  endif()
  get_filename_component(seeds ${ARG_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(dict "")
  if(ARG_DICT)
    get_filename_component(dict ${ARG_DICT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  kavrel_product_code_options(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)

  # scripts/fuzz.sh finds every fuzzer and its seeds through this list.
  set_property(GLOBAL APPEND PROPERTY KAVREL_FUZZ_TARGETS "${name}|${seeds}|${ARG_MAX_LEN}|${dict}")
  get_property(all GLOBAL PROPERTY KAVREL_FUZZ_TARGETS)
  list(JOIN all "\n" lines)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz/targets.txt "${lines}\n")

  if(NOT KAVREL_TESTS)
    return()
  endif()
  set(dict_arg "")
  if(dict)
    set(dict_arg -DDICT=${dict})
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DKAVREL_FUZZ_RUN=ON -DFUZZER=$<TARGET_FILE:${name}> -DSEEDS=${seeds}
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${name}.ctest -DSECONDS=${KAVREL_FUZZ_CTEST_SECONDS}
            -DRUNS=${KAVREL_FUZZ_CTEST_RUNS} -DMAX_LEN=${ARG_MAX_LEN} ${dict_arg}
            -P ${KAVREL_FUZZ_DRIVER}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  math(EXPR timeout "${KAVREL_FUZZ_CTEST_SECONDS} + 56")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${timeout}
    ENVIRONMENT "KAVREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
