# Shared helpers for the per-area CMake files.

# Two precompiled header sets: one for the product's libraries, one (the same
# plus GoogleTest) for the stand-ins and tests, which compile with their own
# sanitizer set. Each is built once by a carrier target and reused by every
# target of its side. Asio's coroutine and timer headers are in both: nearly
# every file includes them, and parsing them cost each unit seconds.
set(TLVN_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <thread> <variant> <vector>
  <nlohmann/json.hpp> <fmt/format.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/experimental/concurrent_channel.hpp>)
# What the carrier links, and so what every user of its header must link too:
# a header compiled with other definitions than the unit's is refused.
set(TLVN_PCH_DEPS nlohmann_json::nlohmann_json fmt::fmt Boost::headers Threads::Threads)

# tlvn_pch_carrier(<name> HEADERS ... DEPS ...): the target that builds one set.
function(tlvn_pch_carrier name)
  cmake_parse_arguments(A "" "" "HEADERS;DEPS" ${ARGN})
  if(NOT TLVN_PCH)
    return()
  endif()
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_precompile_headers(${name} PRIVATE ${A_HEADERS})
  set_target_properties(${name} PROPERTIES TLVN_PCH_DEPS "${A_DEPS}")
endfunction()

# tlvn_area(<target> [DEPS ...] [EXCLUDE regex...] [ONLY regex]): a static
# library made of every .cpp below the current folder (recursively), public
# include root at src/; ONLY keeps the files it matches (an area in layers).
function(tlvn_area target)
  cmake_parse_arguments(A "" "ONLY" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(A_ONLY)
    list(FILTER srcs INCLUDE REGEX "${A_ONLY}")
  endif()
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
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} heavy REGEX "#include <boost/beast/")
    if(heavy)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# tlvn_use_pch(<target>): the target reuses the header set of its side (the
# folder's TLVN_PCH_CARRIER, the product's by default).
function(tlvn_use_pch target)
  if(NOT TLVN_PCH)
    return()
  endif()
  set(carrier tlvn_pch)
  if(TLVN_PCH_CARRIER)
    set(carrier ${TLVN_PCH_CARRIER})
  endif()
  if(NOT TARGET ${carrier})
    return()
  endif()
  get_target_property(deps ${carrier} TLVN_PCH_DEPS)
  target_link_libraries(${target} PRIVATE ${deps})
  target_precompile_headers(${target} REUSE_FROM ${carrier})
endfunction()

# tlvn_tests(<name> [OWN_NETWORK] [DIRS folder ...] DEPS ... [PROPERTIES name value ...]
#            [LOCKED_TESTS pattern lock] [HEAVY_TESTS pattern processors]):
# one gtest executable of every *_test.cpp in the current folder and in the subfolders DIRS names
# (the tests of several small parts that share one executable, each in the folder of its part);
# each test case becomes its own ctest entry so ctest -j spreads them. OWN_NETWORK runs each test
# process in a network namespace of its own (testing/ns/ns-run --net). LOCKED_TESTS gives the tests
# that a gtest filter pattern selects a RESOURCE_LOCK of their own, leaving the others free.
# HEAVY_TESTS tells ctest how many cores the tests that a pattern selects keep busy (several
# sanitized workers at once), so that -j does not start more of them than the machine can run.
function(tlvn_tests name)
  cmake_parse_arguments(A "OWN_NETWORK" "" "DIRS;DEPS;PROPERTIES;LOCKED_TESTS;HEAVY_TESTS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(A_DIRS)
    foreach(dir IN LISTS A_DIRS)
      file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
      list(APPEND srcs ${more})
    endforeach()
    # In file-name order whatever the folder, so that the unity batches hold
    # the same files wherever a part's tests sit.
    list(TRANSFORM srcs REPLACE "^(.*/)([^/]*)$" "\\2|\\1\\2")
    list(SORT srcs)
    list(TRANSFORM srcs REPLACE "^[^|]*\\|" "")
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_DEPS} tlvn_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  tlvn_use_pch(${name})
  tlvn_unity(${name} 4 ${srcs})
  # g++ 12 at -O2 and above warns of overlapping copies in std::string's own
  # code wherever a test joins a literal and a string (its bug 105651), a
  # false report that buries the ones that matter.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict>)
  endif()
  # Each test process runs with fresh, private node folders (/run/lock,
  # /run/tolvane, /etc/tolvane, /var/lib/tolvane), so code that falls back to
  # the daemon's fixed paths changes nothing on the machine running the suite,
  # and in a PID namespace of its own, so that nothing it starts outlives it.
  set(emulator ${PROJECT_SOURCE_DIR}/testing/ns/ns-run)
  if(A_OWN_NETWORK)
    list(APPEND emulator --net)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  set(environment "TLVN_BUILD_DIR=${PROJECT_BINARY_DIR};TLVN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # The tests apart from the locked and heavy ones, then each set with its own property.
  set(rest "")
  set(locked "")
  set(heavy "")
  if(A_LOCKED_TESTS)
    list(GET A_LOCKED_TESTS 0 locked)
    list(GET A_LOCKED_TESTS 1 lock)
    string(APPEND rest ":${locked}")
  endif()
  if(A_HEAVY_TESTS)
    list(GET A_HEAVY_TESTS 0 heavy)
    list(GET A_HEAVY_TESTS 1 processors)
    string(APPEND rest ":${heavy}")
  endif()
  if(rest)
    string(SUBSTRING "${rest}" 1 -1 rest)
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60 TEST_FILTER "-${rest}"
      PROPERTIES ${A_PROPERTIES} ENVIRONMENT "${environment}")
  else()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${A_PROPERTIES} ENVIRONMENT "${environment}")
  endif()
  if(locked)
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60 TEST_FILTER "${locked}"
      PROPERTIES ${A_PROPERTIES} RESOURCE_LOCK ${lock} ENVIRONMENT "${environment}")
  endif()
  if(heavy)
    # A test that both patterns select is one of the locked ones.
    set(filter "${heavy}")
    if(locked)
      string(APPEND filter "-${locked}")
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
      PROPERTIES ${A_PROPERTIES} PROCESSORS ${processors} ENVIRONMENT "${environment}")
  endif()
endfunction()
