// dpanic outside a request: in debug mode it writes what must go out (the
// exit flush, then standard output) and ends the process with status 2 at
// once; outside debug mode it does nothing.
#include "server/base/debug.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace quorvel {
namespace {

TEST(DpanicDeathTest, OutsideARequestFlushesThenEndsWithStatusTwo) {
  EXPECT_EXIT(
      {
        gDebug = true;
        SetExitFlush([] { std::fputs("flushed log\n", stderr); });
        dpanic(common::Error{"store gone"});
        std::fputs("not reached\n", stderr);
      },
      ::testing::ExitedWithCode(2), "store gone\nflushed log");
}

TEST(DpanicTest, InsideARequestAbandonsItAndOutsideDebugModeDoesNothing) {
  const bool saved = gDebug;
  gDebug = true;
  {
    RequestScope scope;
    EXPECT_THROW(dpanic(common::Error{"abandon"}), RequestAbandoned);
  }
  gDebug = false;
  dpanic(common::Error{"ignored"});
  gDebug = saved;
}

}  // namespace
}  // namespace quorvel
