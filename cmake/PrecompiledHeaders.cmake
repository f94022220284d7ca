# Precompiled headers: the standard library, Boost.JSON and Beast's HTTP
# headers cost seconds per source file to parse, and nearly every source
# includes some of them (server/core/server.h brings in Beast's HTTP types),
# so each build parses them once. There are two precompiled headers: one for
# the libraries and executables, one for the test programs, which add
# GoogleTest's headers and are compiled with flags of their own.
#
# g++ uses a precompiled header only when a source is compiled with the flags
# the header was built with. Every library here is compiled with the same
# flags (the same Boost, OpenSSL and thread settings reach each one through
# quorvel_json and quorvel_common), and so is every test program; a source
# that differed would only lose the speed-up, as g++ then reads the headers
# as usual. QUORVEL_PRECOMPILED_HEADERS=OFF builds without them, which is
# what the AFL++ sub-build does (its compiler is a wrapper of its own).
option(QUORVEL_PRECOMPILED_HEADERS "Parse the commonly included headers once per build" ON)

set(QUORVEL_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <expected> <filesystem> <functional> <limits> <map> <memory>
  <mutex> <optional> <set> <span> <string> <string_view> <system_error> <thread> <utility>
  <vector>
  <boost/json/array.hpp> <boost/json/object.hpp> <boost/json/value.hpp>
  <boost/beast/http.hpp>)
set(QUORVEL_TEST_PCH_HEADERS ${QUORVEL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Test programs are compiled at -Og: they exercise the libraries, which keep
# the build type's optimisation, and a test source at -O3 takes half as long
# again to compile for no gain in what the test shows.
set(QUORVEL_TEST_COMPILE_OPTIONS -Og)

if(QUORVEL_PRECOMPILED_HEADERS AND NOT QUORVEL_FUZZ_BUILD)
  # The targets that own the two precompiled headers: empty libraries linked
  # like the targets that reuse their headers, so that they are compiled with
  # the same flags.
  add_library(quorvel_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled_anchor.cpp)
  target_link_libraries(quorvel_pch PRIVATE Boost::json Threads::Threads)
  target_precompile_headers(quorvel_pch PRIVATE ${QUORVEL_PCH_HEADERS})
endif()

# quorvel_use_precompiled_headers(TARGET): TARGET's sources start from the
# libraries' precompiled header.
function(quorvel_use_precompiled_headers target)
  if(TARGET quorvel_pch)
    target_precompile_headers(${target} REUSE_FROM quorvel_pch)
  endif()
endfunction()

# quorvel_test_compile_settings(TARGET): a test program's optimisation level
# and precompiled header (the test one, made on first use once GoogleTest has
# been found).
function(quorvel_test_compile_settings target)
  target_compile_options(${target} PRIVATE ${QUORVEL_TEST_COMPILE_OPTIONS})
  if(NOT QUORVEL_PRECOMPILED_HEADERS OR QUORVEL_FUZZ_BUILD)
    return()
  endif()
  if(NOT TARGET quorvel_test_pch)
    add_library(quorvel_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled_anchor.cpp)
    target_link_libraries(quorvel_test_pch PRIVATE Boost::json Threads::Threads GTest::gtest GTest::gmock)
    target_compile_options(quorvel_test_pch PRIVATE ${QUORVEL_TEST_COMPILE_OPTIONS})
    target_precompile_headers(quorvel_test_pch PRIVATE ${QUORVEL_TEST_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM quorvel_test_pch)
endfunction()

# quorvel_use_precompiled_headers_in(DIR ...): every library and executable
# defined in DIR and below it, except the test programs (which have their
# own), shares the libraries' precompiled header.
function(quorvel_use_precompiled_headers_in)
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(own_pch ${target} PRECOMPILE_HEADERS_REUSE_FROM)
      if(type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" AND NOT own_pch)
        quorvel_use_precompiled_headers(${target})
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    if(subdirs)
      quorvel_use_precompiled_headers_in(${subdirs})
    endif()
  endforeach()
endfunction()
