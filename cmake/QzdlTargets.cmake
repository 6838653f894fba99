# Helpers that keep each subsystem's build in its own folder: a subsystem is a static library of the
# sources in its folder, and a test suite is one GoogleTest executable per folder of tests.

# Warnings as errors on our own code only; clang also checks the lock annotations of common/mutex.h.
set(QZDL_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QZDL_WARNINGS -Wthread-safety -Wthread-safety-beta)
endif()

# qzdl_subsystem(NAME [LIBS ...]): static library qzdl_NAME from src/NAME/*.cpp.
function(qzdl_subsystem name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(qzdl_${name} STATIC ${sources})
  target_include_directories(qzdl_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(qzdl_${name} PRIVATE ${QZDL_WARNINGS})
  target_link_libraries(qzdl_${name} PUBLIC ${ARG_LIBS})
endfunction()

# qzdl_test_suite(NAME DIR [LIBS ...]): executable NAME from DIR/*_test.cpp, each test registered with CTest.
function(qzdl_test_suite name dir)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${QZDL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QZDL_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared"
    QZDL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QZDL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
