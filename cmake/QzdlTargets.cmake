# Helpers that keep each subsystem's build in its own folder: a subsystem is a static library of the
# sources listed in its folder, and a test suite is one GoogleTest executable of the tests listed in its
# folder.

# Warnings as errors on our own code only; clang also checks the lock annotations of common/mutex.h.
set(QZDL_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QZDL_WARNINGS -Wthread-safety -Wthread-safety-beta)
endif()

# qzdl_subsystem(NAME SOURCES ... [LIBS ...]): static library qzdl_NAME of the listed sources (paths
# relative to the calling folder), linking what it builds on. A listed file that is missing stops the
# configure step; a new file must be listed to be built.
function(qzdl_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qzdl_subsystem(${name}): list its sources after SOURCES (unparsed: ${ARG_UNPARSED_ARGUMENTS})")
  endif()
  add_library(qzdl_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qzdl_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(qzdl_${name} PRIVATE ${QZDL_WARNINGS})
  target_link_libraries(qzdl_${name} PUBLIC ${ARG_LIBS})
endfunction()

# qzdl_test_suite(NAME SOURCES ... [LIBS ...] [TIMEOUT SECONDS]): executable NAME of the listed sources
# (tests and their helpers, relative to the calling folder), each test registered with CTest.
function(qzdl_test_suite name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qzdl_test_suite(${name}): list its sources after SOURCES (unparsed: ${ARG_UNPARSED_ARGUMENTS})")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QZDL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QZDL_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared"
    QZDL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QZDL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
