// Command-line option parsing with single-dash options:
//   -name value   -name=value   --name value   --name=value
//   -flag         (boolean on)  -flag=false    (boolean with a value)
// Parsing stops at the first argument that is not an option ("-" alone is
// not an option) or after a lone "--", which is consumed.
//
// Options write straight into the variables they were registered with;
// registering an option stores its default there at once, so two names may
// share one variable and the later registration's default stands.
//
// Thread safety: used on the main thread at start-up only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

namespace quorvel {

class FlagSet {
 public:
  explicit FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

  void String(const std::string& name, std::string* target, std::string default_value,
              std::string usage);
  void Bool(const std::string& name, bool* target, bool default_value, std::string usage);
  void Int(const std::string& name, int64_t* target, int64_t default_value, std::string usage);
  // An option that may be given many times: each value is appended, in the
  // order given; the default is the empty list.
  void StringList(const std::string& name, std::vector<std::string>* target, std::string usage);

  // Parses `args` and returns the arguments left after the options. The error
  // names the offending option, e.g. "flag provided but not defined: -x".
  common::Result<std::vector<std::string>> TryParse(const std::vector<std::string>& args);

  // TryParse, but on an error writes the error and a usage text to standard
  // error (the generated option list, or what SetUsage installed) and ends
  // the process with status 2.
  std::vector<std::string> Parse(const std::vector<std::string>& args);

  // Replaces the usage text that Parse prints after an option error.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // The generated list of all options, sorted by name, with usage texts and
  // non-empty defaults.
  std::string Defaults() const;

 private:
  using Target = std::variant<std::string*, bool*, int64_t*, std::vector<std::string>*>;
  struct Option {
    std::string name;
    Target target;
    std::string default_text;  // as shown in the generated list; empty: not shown
    std::string usage;
  };

  Option* find(const std::string& name);
  void add(Option option);

  std::string program_name_;
  std::vector<Option> options_;  // in registration order
  std::function<void()> usage_;
};

// Integer syntax of options: optional sign, then decimal, 0x hex, 0o or 0
// octal, 0b binary. Errors are "parse error" or "value out of range".
common::Result<int64_t> ParseOptionInt(const std::string& text);
// Boolean syntax of options: 1 t T TRUE true True / 0 f F FALSE false False.
common::Result<bool> ParseOptionBool(const std::string& text);

}  // namespace quorvel
