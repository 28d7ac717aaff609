# Helpers that give every package the same shape:
#   kavrel_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   kavrel_program(<name> SOURCES ... [DEPS ...])
#   kavrel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK ...]
#               [FIXED_PORTS])
# Include paths are rooted at the repository, so headers are included as
# "appserver/pkg/configs/config_store.h".
#
# Precompiled headers: the third-party headers that most files include (Abseil's status, nlohmann
# JSON, gtest and gmock) cost several seconds in every file under the sanitizers. Two shared
# precompiled headers, one for product code and one for test code, are built once each and reused by
# every target of that kind (REUSE_FROM), so both kinds compile with one set of flags each. Headers
# whose content depends on a target's own definitions (httplib, spdlog, fmt) stay out of them.

option(KAVREL_PCH "Reuse shared precompiled headers of heavy third-party headers" ON)

set(KAVREL_PCH_COMMON_HEADERS
    <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
    <thread> <utility> <vector>
    <absl/status/status.h> <absl/status/statusor.h> <nlohmann/json.hpp>)

# Creates the target that holds one shared precompiled header, on first use.
function(kavrel_pch_target pch_target)
  if(TARGET ${pch_target})
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/kavrel_pch/${pch_target}.cc)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Holds the precompiled header that the other targets reuse.\n")
  endif()
  add_library(${pch_target} OBJECT ${source})
  target_link_libraries(${pch_target} PRIVATE absl::status absl::statusor
                        nlohmann_json::nlohmann_json)
  target_compile_options(${pch_target} PRIVATE -pthread)
  set(headers ${KAVREL_PCH_COMMON_HEADERS})
  if(pch_target STREQUAL "kavrel_test_pch")
    kavrel_test_code_flags(${pch_target})
    target_link_libraries(${pch_target} PRIVATE GTest::gmock GTest::gtest)
    list(APPEND headers <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  target_precompile_headers(${pch_target} PRIVATE ${headers})
endfunction()

# Product code (libraries, programs, fuzzers, benchmarks) reuses the product precompiled header.
function(kavrel_product_code_options target)
  if(KAVREL_PCH)
    # Every user of a shared precompiled header compiles with -pthread, as the header was.
    target_compile_options(${target} PRIVATE -pthread)
    kavrel_pch_target(kavrel_product_pch)
    target_precompile_headers(${target} REUSE_FROM kavrel_product_pch)
  endif()
endfunction()

function(kavrel_add_packages)
  foreach(root IN LISTS ARGN)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
    list(SORT lists)
    foreach(list_file IN LISTS lists)
      get_filename_component(dir ${list_file} DIRECTORY)
      add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
    endforeach()
  endforeach()
endfunction()

function(kavrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kavrel_product_code_options(${name})
endfunction()

function(kavrel_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  kavrel_product_code_options(${name})
endfunction()

# Test code is checked by AddressSanitizer and most of UndefinedBehaviorSanitizer like the rest,
# but not by the null, alignment, vptr and pointer-overflow checks: in gtest/gmock-heavy code they
# double the compile time, while the product libraries a test links keep every check. Nor does it
# carry libFuzzer's coverage instrumentation: no fuzzer links test code, and the instrumentation
# costs a quarter of a test file's compile time and of its object's size.
function(kavrel_test_code_flags target)
  if(KAVREL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment,vptr,pointer-overflow)
  endif()
  if(KAVREL_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

function(kavrel_test_code_options target)
  kavrel_test_code_flags(${target})
  if(KAVREL_PCH)
    target_compile_options(${target} PRIVATE -pthread)
    kavrel_pch_target(kavrel_test_pch)
    target_precompile_headers(${target} REUSE_FROM kavrel_test_pch)
  endif()
endfunction()

# Tests of the local edition start programs on its fixed ports. Where this machine gives a test a
# network namespace of its own (scripts/own-network.sh), each runs in one and they run side by side;
# elsewhere they hold the lock kavrel_local_service_ports and run one at a time.
if(NOT DEFINED KAVREL_OWN_NETWORK)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/own-network.sh true
                  RESULT_VARIABLE own_network_status OUTPUT_QUIET ERROR_QUIET)
  if(own_network_status EQUAL 0)
    set(own_network ON)
  else()
    set(own_network OFF)
  endif()
  set(KAVREL_OWN_NETWORK ${own_network} CACHE BOOL
      "Run the tests that use the local edition's fixed ports each in a network namespace of its own")
endif()
if(KAVREL_OWN_NETWORK)
  set(KAVREL_FIXED_PORTS_LAUNCHER ${PROJECT_SOURCE_DIR}/scripts/own-network.sh)
else()
  set(KAVREL_FIXED_PORTS_LAUNCHER "")
endif()

# kavrel_fixed_ports(<target> <properties-var>): the test executable <target> uses the fixed
# ports. Its cases run through the launcher, or the lock joins the test properties in the variable.
function(kavrel_fixed_ports target properties_var)
  if(KAVREL_OWN_NETWORK)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${KAVREL_FIXED_PORTS_LAUNCHER})
  else()
    set(${properties_var} ${${properties_var}} RESOURCE_LOCK kavrel_local_service_ports PARENT_SCOPE)
  endif()
endfunction()

# kavrel_fixed_ports_test(<test>): the same for a test added with add_test, whose command starts
# with ${KAVREL_FIXED_PORTS_LAUNCHER}.
function(kavrel_fixed_ports_test test)
  if(NOT KAVREL_OWN_NETWORK)
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK kavrel_local_service_ports)
  endif()
endfunction()

# Tests that talk to MongoDB carry the label "db"; scripts/test.sh starts one MongoDB stand-in for
# the whole run and hands its address over in KAVREL_TEST_MONGODB_URI. Everything a test target
# needs goes through these arguments: without KAVREL_TESTS the target does not exist, and a
# package's own call on it would stop the configure of every build but the test build.
function(kavrel_test name)
  if(NOT KAVREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "FIXED_PORTS" "TIMEOUT" "SOURCES;DEPS;DEFINITIONS;LABELS;RESOURCE_LOCK"
                        ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  kavrel_test_code_options(${name})
  # gtest_discover_tests splits list values, so each variable travels in a property of its own.
  # A fresh build folder has no measured test times; ctest then starts the tests of highest COST
  # first, and a test's limit stands for its length, so the long runs of the whole system do not
  # start last and leave the other cores idle while they finish.
  set(properties TIMEOUT ${ARG_TIMEOUT} COST ${ARG_TIMEOUT}
      ENVIRONMENT "KAVREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "KAVREL_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_FIXED_PORTS)
    kavrel_fixed_ports(${name} properties)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES ${properties})
endfunction()

function(kavrel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  kavrel_product_code_options(${name})
endfunction()
