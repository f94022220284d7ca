/*
 * Parses command-line options into caller-owned variables. Each typed registration stores its
 * default in the variable and records one Option entry. TryParse walks the arguments, matches
 * names against those entries and writes the converted values through the variant target. Parse
 * wraps TryParse and ends the process on an error, and Defaults renders the entries as usage text.
 */
#include "server/cli/flag_set.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/text_format.h"

namespace quorvel {

// The sign is stripped before the base prefix is read, so "-0x10" becomes negative, base 16,
// digits "10", which gives -16.
common::Result<int64_t> ParseOptionInt(const std::string& text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal because at least two characters are needed. "017" is read as octal
  // 15, and "08" fails because digit 8 is not below base 8.
  if (rest.size() > 1 && rest[0] == '0') {
    // OR-ing with 0x20 folds an ASCII uppercase letter to lowercase, so "0X1f" and "0x1f" are read
    // alike.
    switch (rest[1] | 0x20) {
      case 'x':
        base = 16;
        rest.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        rest.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        rest.remove_prefix(2);
        break;
      default:
        base = 8;
        rest.remove_prefix(1);
        break;
    }
  }
  // A bare "0x", "-" or empty text leaves no digits and fails here.
  if (rest.empty()) return common::Fail("parse error");
  // Wide enough that no 64-bit value overflows it; larger inputs saturate.
  const unsigned __int128 saturation = static_cast<unsigned __int128>(1) << 64;
  unsigned __int128 magnitude = 0;
  for (char c : rest) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'z')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      digit = c - 'A' + 10;
    else
      return common::Fail("parse error");
    if (digit >= base) return common::Fail("parse error");
    magnitude = magnitude * base + digit;
    // Clamping at 2^64 keeps the 128-bit value from wrapping however many digits follow. Any
    // clamped value then exceeds the limit below.
    if (magnitude > saturation) magnitude = saturation;
  }
  // A negative value may reach INT64_MAX+1, so "-9223372036854775808" parses to INT64_MIN while
  // the same magnitude with no sign is out of range.
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
  if (magnitude > limit) return common::Fail("value out of range");
  if (negative) return static_cast<int64_t>(-static_cast<__int128>(magnitude));
  return static_cast<int64_t>(magnitude);
}

// Only the listed spellings match, so "tRue" or "yes" is a parse error.
common::Result<bool> ParseOptionBool(const std::string& text) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* word : kTrue)
    if (text == word) return true;
  for (const char* word : kFalse)
    if (text == word) return false;
  return common::Fail("parse error");
}

// Registering a name again replaces the entry in place, which keeps its first position in
// options_.
void FlagSet::add(Option option) {
  if (Option* existing = find(option.name)) {
    *existing = std::move(option);
    return;
  }
  options_.push_back(std::move(option));
}

FlagSet::Option* FlagSet::find(const std::string& name) {
  for (Option& option : options_)
    if (option.name == name) return &option;
  return nullptr;
}

void FlagSet::String(const std::string& name, std::string* target, std::string default_value,
                     std::string usage) {
  *target = default_value;
  // An empty string default gets no "(default ...)" in the usage text, just as a false Bool or a
  // zero Int does.
  add({name, target, default_value.empty() ? "" : common::Quote(default_value), std::move(usage)});
}

void FlagSet::Bool(const std::string& name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  add({name, target, default_value ? "true" : "", std::move(usage)});
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t default_value,
                  std::string usage) {
  *target = default_value;
  add({name, target, default_value == 0 ? "" : std::to_string(default_value), std::move(usage)});
}

void FlagSet::StringList(const std::string& name, std::vector<std::string>* target,
                         std::string usage) {
  target->clear();
  add({name, target, "", std::move(usage)});
}

common::Result<std::vector<std::string>> FlagSet::TryParse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A single "-" or any word without a leading dash ends the options and stays in the returned
    // rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: the options end here
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // a lone "--" ends the options and is dropped
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // Names such as "---x" or "-=v" are rejected rather than looked up.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return common::Fail("bad flag syntax: " + arg);
    ++i;

    bool has_value = false;
    std::string value;
    // Only the first '=' splits, so "-a=b=c" sets a to "b=c", and "-s=" sets an empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Option* option = find(name);
    if (!option) return common::Fail("flag provided but not defined: -" + name);

    // A boolean never takes the next argument. "-v false" sets v to true, and "false" then ends
    // the options as a positional word.
    if (auto* flag = std::get_if<bool*>(&option->target)) {
      if (!has_value) {
        **flag = true;
        continue;
      }
      auto parsed = ParseOptionBool(value);
      if (!parsed)
        return common::Fail(common::Sprintf("invalid boolean value %q for -%s: %s", value, name,
                                            parsed.error().message));
      **flag = *parsed;
      continue;
    }
    if (!has_value) {
      // A value option at the very end of the arguments has nothing to take.
      if (i >= args.size()) return common::Fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (auto* text = std::get_if<std::string*>(&option->target)) {
      **text = value;
    } else if (auto* list = std::get_if<std::vector<std::string>*>(&option->target)) {
      (*list)->push_back(value);
    } else {
      auto parsed = ParseOptionInt(value);
      if (!parsed)
        return common::Fail(common::Sprintf("invalid value %q for flag -%s: %s", value, name,
                                            parsed.error().message));
      **std::get_if<int64_t*>(&option->target) = *parsed;
    }
  }
  // i is just past the last consumed option, or past a lone "--".
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

// This never returns after an error: std::exit(2) follows the message and usage text.
std::vector<std::string> FlagSet::Parse(const std::vector<std::string>& args) {
  auto rest = TryParse(args);
  if (rest) return *rest;
  std::cerr << rest.error().message << "\n";
  std::cerr.flush();
  if (usage_) {
    usage_();
  } else {
    std::cerr << "Usage of " << program_name_ << ":\n" << Defaults();
  }
  std::cout.flush();
  std::cerr.flush();
  std::exit(2);
}

// The sort works on pointers, so options_ keeps its registration order. A list option prints as "
// string", and a boolean prints with no type word.
std::string FlagSet::Defaults() const {
  std::vector<const Option*> sorted;
  for (const Option& option : options_)
    sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out;
  for (const Option* option : sorted) {
    out += "  -" + option->name;
    if (std::holds_alternative<std::string*>(option->target)) out += " string";
    if (std::holds_alternative<std::vector<std::string>*>(option->target)) out += " string";
    if (std::holds_alternative<int64_t*>(option->target)) out += " int";
    out += "\n    \t" + option->usage;
    if (!option->default_text.empty()) out += " (default " + option->default_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace quorvel
