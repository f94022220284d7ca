#include "server/cli/flag_set.h"

#include <gtest/gtest.h>

#include "server/base/debug.h"
#include "server/cli/options.h"

namespace quorvel {
namespace {

struct Flags {
  std::string text;
  std::string port;
  bool on = false;
  int64_t count = 0;
  FlagSet set{"test"};
  Flags() {
    set.String("text", &text, "default", "a text");
    set.Bool("on", &on, false, "a switch");
    set.Int("count", &count, 1, "a number");
    set.String("p", &port, "", "port");
    set.String("port", &port, "8080", "port");
  }
};

TEST(FlagSet, SyntaxForms) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool on;
    int64_t count;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "default", false, 1, {}},
      {{"-text", "x", "-on", "-count", "5"}, "x", true, 5, {}},
      {{"--text=y", "--on=false", "-count=0x10"}, "y", false, 16, {}},
      {{"-on=T", "-count", "-3", "start", "-text", "z"},
       "default",
       true,
       -3,
       {"start", "-text", "z"}},
      {{"-text", "-on"}, "-on", false, 1, {}},  // a value may look like an option
      {{"--", "-on"}, "default", false, 1, {"-on"}},
      {{"-", "-on"}, "default", false, 1, {"-", "-on"}},
      {{"a.json", "-count", "9"}, "default", false, 1, {"a.json", "-count", "9"}},
  };
  for (const Case& c : cases) {
    Flags f;
    auto rest = f.set.TryParse(c.args);
    ASSERT_TRUE(rest.has_value()) << c.args.size();
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.on, c.on);
    EXPECT_EQ(f.count, c.count);
    EXPECT_EQ(*rest, c.rest);
  }
}

TEST(FlagSet, SharedVariableTakesTheLaterOption) {
  Flags f;
  EXPECT_EQ(f.port, "8080");
  ASSERT_TRUE(f.set.TryParse({"-port", "1", "-p", "2"}));
  EXPECT_EQ(f.port, "2");
  ASSERT_TRUE(f.set.TryParse({"-p", "3", "-port", "4"}));
  EXPECT_EQ(f.port, "4");
}

TEST(FlagSet, ListOptionsCollectEveryValueInOrder) {
  std::vector<std::string> names = {"left over"};
  FlagSet set("test");
  set.StringList("name", &names, "a name");
  EXPECT_TRUE(names.empty());
  auto rest = set.TryParse({"-name", "a.test", "--name=::1", "-name", "a.test", "cert"});
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(names, (std::vector<std::string>{"a.test", "::1", "a.test"}));
  EXPECT_EQ(*rest, std::vector<std::string>{"cert"});
  EXPECT_FALSE(set.TryParse({"-name"}).has_value());
  EXPECT_EQ(set.Defaults(), "  -name string\n    \ta name\n");
}

TEST(FlagSet, ErrorsNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-nonsense"}, "flag provided but not defined: -nonsense"},
      {{"-count", "x"}, "invalid value \"x\" for flag -count: parse error"},
      {{"-count", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -count: value out of range"},
      {{"-count"}, "flag needs an argument: -count"},
      {{"-on=maybe"}, "invalid boolean value \"maybe\" for -on: parse error"},
      {{"---on"}, "bad flag syntax: ---on"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Flags f;
    auto rest = f.set.TryParse(c.args);
    ASSERT_FALSE(rest.has_value()) << c.error;
    EXPECT_EQ(rest.error().message, c.error);
  }
}

TEST(FlagSet, IntegerSyntax) {
  EXPECT_EQ(ParseOptionInt("0b101").value(), 5);
  EXPECT_EQ(ParseOptionInt("017").value(), 15);
  EXPECT_EQ(ParseOptionInt("0o17").value(), 15);
  EXPECT_EQ(ParseOptionInt("-9223372036854775808").value(), INT64_MIN);
  EXPECT_FALSE(ParseOptionInt("9223372036854775808").has_value());
  EXPECT_FALSE(ParseOptionInt("12a").has_value());
  EXPECT_FALSE(ParseOptionInt("").has_value());
  EXPECT_FALSE(ParseOptionInt("08").has_value());
}

TEST(Options, DefaultsAndGeneratedList) {
  FlagSet flags("quorvel");
  RegisterOptions(flags);
  EXPECT_EQ(gServerPort, "8080");
  EXPECT_TRUE(gDebug);
  EXPECT_EQ(gServerHost, "localhost");
  EXPECT_EQ(device_count, 1);
  EXPECT_TRUE(gDatabasePath.ends_with("/oska_simulator/"));
  const std::string list = flags.Defaults();
  EXPECT_NE(list.find("  -count int\n    \tThe number of devices to add or delete (default 1)\n"),
            std::string::npos);
  EXPECT_NE(list.find("  -port string\n    \tThe port of the http server (default \"8080\")\n"),
            std::string::npos);
  EXPECT_LT(list.find("-all"), list.find("-cert"));  // sorted by name
}

}  // namespace
}  // namespace quorvel
