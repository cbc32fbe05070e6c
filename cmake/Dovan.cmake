# Build helpers shared by every module.
#
#   dovan_library(name SOURCES a.cc b.cc DEPS other_module ...)
#   dovan_test(name LABELS unit SOURCES x_test.cc DEPS name ...)
#   dovan_bench(name SOURCES x_bench.cc DEPS ...)

set(DOVAN_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# GCC 12 at -O2/-O3 reports -Wrestrict on std::string appends inlined from
# libstdc++ (GCC bug 105329); the code it points at is not ours.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND DOVAN_WARNINGS -Wno-restrict)
endif()
# Shadowed names and polymorphic classes without a virtual destructor: to be on
# in dev and ci once the tree builds clean with them.
if(DOVAN_STRICT_WARNINGS)
  list(APPEND DOVAN_WARNINGS -Wshadow -Wnon-virtual-dtor)
endif()
if(DOVAN_WERROR)
  list(APPEND DOVAN_WARNINGS -Werror)
endif()

add_library(dovan_options INTERFACE)
target_compile_options(dovan_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${DOVAN_WARNINGS}>)
target_include_directories(dovan_options INTERFACE ${PROJECT_SOURCE_DIR})
if(DOVAN_SANITIZE)
  # GCC's maybe-uninitialized analysis gives false alarms on instrumented
  # code (std::regex, std::function); the optimised build keeps the check.
  target_compile_options(dovan_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -Wno-maybe-uninitialized)
  target_link_options(dovan_options INTERFACE -fsanitize=address,undefined)
endif()
if(DOVAN_TSAN)
  # ThreadSanitizer keeps its own shadow memory and cannot share a process
  # with AddressSanitizer.
  if(DOVAN_SANITIZE)
    message(FATAL_ERROR "DOVAN_TSAN and DOVAN_SANITIZE cannot be combined: choose one")
  endif()
  # The instrumented code gives the same maybe-uninitialized false alarms as
  # above; -Wtsan reports the fences inside libstdc++ and Boost.Asio headers,
  # which ThreadSanitizer does not model (not ours to change).
  target_compile_options(dovan_options INTERFACE
    -fsanitize=thread -fno-omit-frame-pointer -Wno-maybe-uninitialized -Wno-tsan)
  target_link_options(dovan_options INTERFACE -fsanitize=thread)
endif()
# Bounds and precondition checks in libstdc++ (operator[], front(), back(),
# iterators of the containers, std::optional's operator*).
if(DOVAN_STRICT)
  target_compile_definitions(dovan_options INTERFACE _GLIBCXX_ASSERTIONS)
endif()

function(dovan_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC dovan_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Every test runs in its own process (gtest_discover_tests) and carries one of
# the labels unit, integration, netns, interop, slow (several where they apply).
function(dovan_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    message(FATAL_ERROR "dovan_test(${name}) needs LABELS")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE dovan_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(extra_properties)
  if(ARG_RESOURCE_LOCK)
    # Tests that share something outside their own files (a fixed path of a
    # preloaded library, say) take the same lock and never run side by side.
    set(extra_properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${extra_properties})
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    # gtest_discover_tests splits a list of labels into separate properties;
    # a script run after its own sets them again as one list.
    set(TARGET ${name})
    set(DIR ${CMAKE_CURRENT_BINARY_DIR})
    set(LABELS "${ARG_LABELS}")
    set(TIMEOUT ${ARG_TIMEOUT})
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/test_labels.cmake.in "${script}" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

function(dovan_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE dovan_options ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
