# Shared helpers for the per-area CMake files.

# One precompiled header set, built once and reused by every area library and
# test executable that compiles with the same flags.
set(TLVN_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <string> <string_view> <variant> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)

# tlvn_area(<target> [DEPS ...]): a static library made of every .cpp below the
# current folder (recursively), public include root at src/.
function(tlvn_area target)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT srcs)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${A_DEPS})
  tlvn_use_pch(${target})
  tlvn_unity(${target} 8 ${srcs})
endfunction()

# tlvn_unity(<target> <batch> <sources...>): compiles the target's sources in
# batches of <batch> files per unit, so the templates they share (GoogleTest,
# JSON, fmt, Asio's coroutine machinery, the stand-ins' interfaces) are
# instantiated and compiled once a batch instead of once a file: a test folder
# builds in about half the time. A file that instantiates Beast's streams is a
# heavy unit on its own and stays out of the batches. Files of one batch share
# one anonymous namespace, so their file-local names must differ.
function(tlvn_unity target batch)
  if(NOT TLVN_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  # A batch includes its files, so g++ takes each for a header and warns on
  # every header template instantiated with a file-local type.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} heavy REGEX "#include <boost/beast/")
    if(heavy)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(tlvn_use_pch target)
  if(NOT TLVN_PCH)
    return()
  endif()
  if(NOT TARGET tlvn_pch)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM tlvn_pch)
endfunction()

# tlvn_tests(<name> DEPS ...): one gtest executable of every *_test.cpp in the
# current folder; each test case becomes its own ctest entry so ctest -j spreads them.
function(tlvn_tests name)
  cmake_parse_arguments(A "" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_DEPS} tlvn_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  tlvn_use_pch(${name})
  tlvn_unity(${name} 4 ${srcs})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TLVN_BUILD_DIR=${PROJECT_BINARY_DIR};TLVN_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${A_PROPERTIES})
endfunction()
