// Runs a piece of a test with the process's file-size limit (ulimit -f)
// lowered, so that a write past it fails part-way with EFBIG, as it would on
// a full disk. SIGXFSZ is ignored for good: the failure comes as an error.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

namespace testsupport {

template <class Body>
auto WithFileSizeLimit(rlim_t bytes, const Body& body) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = body();
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  return result;
}

}  // namespace testsupport
