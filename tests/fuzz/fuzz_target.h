// The interface every fuzz target implements: one function that takes any
// bytes and must neither crash, hang, leak nor trip a sanitizer, whatever the
// bytes are. The same target is linked two ways (tests/fuzz/CMakeLists.txt):
// with AFL++'s driver for coverage-guided fuzzing, and with replay_main.cpp,
// which runs the seed corpus and every saved crash input as a regression test.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
