/*
 * Checks Sprintf's verbs: %v, %d, %s, %q and %#v, which quotes and escapes strings and Error
 * values. It also checks that %% gives a percent sign, that a missing argument shows as
 * %!v(MISSING) and extra ones as %!(EXTRA ...), and that a lone trailing % is kept.
 */
#include "common/text_format.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("Method (%v) not allowed", "PATCH"), "Method (PATCH) not allowed");
  EXPECT_EQ(Sprintf("%d-%d", 1700000000, 25), "1700000000-25");
  EXPECT_EQ(Sprintf("%#v", std::string("a\"b\n")), "\"a\\\"b\\n\"");
  EXPECT_EQ(Sprintf("%q and %s", "x", "y"), "\"x\" and y");
  EXPECT_EQ(Sprintf("100%% %v %v", true, 2.5), "100% true 2.5");
  // %v gives a float in its shortest form, so one million prints in exponent form.
  EXPECT_EQ(Sprintf("%v", 1000000.0), "1e+06");
  EXPECT_EQ(Sprintf("Error: %#v", Error{"boom"}), "Error: \"boom\"");
}

TEST(Sprintf, MissingAndExtraArgumentsAreShown) {
  EXPECT_EQ(Sprintf("%v and %v", 1), "1 and %!v(MISSING)");
  EXPECT_EQ(Sprintf("plain", 1, "x"), "plain%!(EXTRA 1 x)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %");
}

}  // namespace
}  // namespace common
