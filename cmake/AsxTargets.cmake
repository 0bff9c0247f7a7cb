# Conventions shared by every folder (its sub-folders included):
#   foo.cpp            library source
#   foo_test.cpp       GoogleTest unit test, built into one test binary per folder
#   foo_fuzz.cpp       libFuzzer target (only with ASX_FUZZ)
#   *_main.cpp         program entry, never part of the library

# asx_library(NAME DEPS...): library from every non-test, non-fuzz, non-main source of this folder.
function(asx_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_main)\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# asx_unit_tests(NAME DEPS...): one GoogleTest binary from every *_test.cpp of this folder.
function(asx_unit_tests name)
  if(ASX_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${ARGN} asx_testsupport GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ASX_SOURCE_DIR=${CMAKE_SOURCE_DIR}" TIMEOUT 300)
endfunction()

# asx_fuzz_targets(DEPS...): one libFuzzer binary per *_fuzz.cpp of this folder.
function(asx_fuzz_targets)
  if(NOT ASX_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(f ${fuzzers})
    get_filename_component(n ${f} NAME_WE)
    add_executable(${n} ${f})
    target_link_libraries(${n} PRIVATE ${ARGN})
    target_link_options(${n} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY ASX_FUZZERS ${n})
  endforeach()
endfunction()
