# Conventions shared by every folder (its sub-folders included):
#   foo.cpp            library source
#   foo_test.cpp       GoogleTest unit test, built into one test binary per folder
#   foo_fuzz.cpp       libFuzzer target (only with ASX_FUZZ)
#   *_main.cpp         program entry, never part of the library
# A sub-folder with a CMakeLists.txt of its own is a target of its own and is
# left out of its parent's globs.

# _asx_glob(OUT PATTERN): the files of this folder and its sub-folders that
# match PATTERN, without those of sub-folders that have their own CMakeLists.txt.
function(_asx_glob out pattern)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(kept)
  foreach(f ${files})
    set(own TRUE)
    foreach(l ${lists})
      get_filename_component(d ${l} DIRECTORY)
      string(FIND "${f}" "${d}/" at)
      if(at EQUAL 0)
        set(own FALSE)
      endif()
    endforeach()
    if(own)
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# asx_library(NAME DEPS...): library from every non-test, non-fuzz, non-main source of this folder.
function(asx_library name)
  _asx_glob(srcs "*.cpp")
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
  _asx_glob(tests "*_test.cpp")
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
  _asx_glob(fuzzers "*_fuzz.cpp")
  foreach(f ${fuzzers})
    get_filename_component(n ${f} NAME_WE)
    add_executable(${n} ${f})
    target_link_libraries(${n} PRIVATE ${ARGN})
    target_link_options(${n} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY ASX_FUZZERS ${n})
  endforeach()
endfunction()
