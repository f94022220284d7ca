# The AFL++ side of the fuzz targets (tests/fuzz/CMakeLists.txt).
#
# AFL++ instruments g++ builds in its assembler mode (afl-g++): its GCC plugin
# (afl-g++-fast) refuses Debian's g++ 12 as a different build of 12.2.0, and
# its clang modes need a clang that can compile libstdc++ 12's <expected>,
# which Debian's clang 14 cannot. The targets are instrumented, built with
# AddressSanitizer and UBSan, and driven in persistent mode by AFL++'s
# libFuzzer-compatible driver.
if(QUORVEL_FUZZ_BUILD)
  # Inside the sub-build: the driver and the runtime behind its persistent
  # loop. afl-g++ drops a link argument named afl-compiler-rt*.o (it expects
  # to add that runtime itself, which its assembler mode does not), so the
  # runtime is linked from a copy under another name.
  set(QUORVEL_AFL_DRIVER /usr/lib/afl/libAFLDriver.a CACHE FILEPATH "AFL++'s libFuzzer-compatible driver")
  configure_file(/usr/lib/afl/afl-compiler-rt-64.o ${CMAKE_BINARY_DIR}/afl-runtime.o COPYONLY)
  # afl_fork_server_start.cpp says why it is compiled without instrumentation.
  find_program(QUORVEL_PLAIN_CXX g++ REQUIRED)
  set(fork_server_start ${CMAKE_BINARY_DIR}/afl-fork-server-start.o)
  add_custom_command(OUTPUT ${fork_server_start}
    COMMAND ${QUORVEL_PLAIN_CXX} -O1 -c ${PROJECT_SOURCE_DIR}/tests/fuzz/afl_fork_server_start.cpp
            -o ${fork_server_start}
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/afl_fork_server_start.cpp)
  add_custom_target(afl_fork_server_start DEPENDS ${fork_server_start})
  set(QUORVEL_AFL_RUNTIME ${fork_server_start} ${CMAKE_BINARY_DIR}/afl-runtime.o)
  return()
endif()

find_program(QUORVEL_AFL_CXX afl-g++)
if(NOT QUORVEL_AFL_CXX OR NOT EXISTS /usr/lib/afl/libAFLDriver.a)
  message(WARNING "AFL++ (Debian package afl++) is missing: the fuzz targets only replay their corpora")
  set(QUORVEL_FUZZ OFF)
  return()
endif()

include(ExternalProject)
set(QUORVEL_FUZZ_BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz-afl)
# AFL_DONT_OPTIMIZE keeps the flags below instead of afl-g++'s -O3; -O1
# without NDEBUG keeps the assertions. AFL_QUIET drops afl-g++'s banner.
set(quorvel_afl_env ${CMAKE_COMMAND} -E env AFL_QUIET=1 AFL_DONT_OPTIMIZE=1)
ExternalProject_Add(fuzz_afl
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${QUORVEL_FUZZ_BINARY_DIR}
  CMAKE_COMMAND ${quorvel_afl_env} ${CMAKE_COMMAND}
  CMAKE_ARGS
    -DCMAKE_CXX_COMPILER=${QUORVEL_AFL_CXX}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
    -DQUORVEL_FUZZ_BUILD=ON
    -DQUORVEL_SANITIZE=address
    -DQUORVEL_BUILD_BENCHMARKS=OFF
  BUILD_COMMAND ${quorvel_afl_env} ${CMAKE_COMMAND} --build ${QUORVEL_FUZZ_BINARY_DIR} --target fuzz_targets
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)
