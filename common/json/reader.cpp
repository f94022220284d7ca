/*
 * Turns JSON text into Value trees by driving Boost.JSON's basic_parser with Handler, which builds
 * values on a value_stack. ParseWith feeds the whole text in one write_some call, counts bytes
 * left after the top-level value as extra data, and on failure builds a "json:" message in
 * DescribeError, which prefers any range message the handler recorded. Parse builds in heap
 * storage with every number a double, while ScratchDocument::Parse builds in its arena and keeps
 * integer kinds. ToGeneric then copies such a tree to the heap and turns its integers into
 * doubles.
 */
#include "common/json/reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace common::json {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// kAllDouble stores integer literals as doubles; kKeepIntegers keeps them as int64/uint64, so
// integer fields can tell 1 from 1.0.
enum class NumberKinds { kAllDouble, kKeepIntegers };

// Builds the value tree from parser events. Differs from Boost's own handler
// in its numbers: doubles are re-read from their literal with std::from_chars
// (the parser's fast path can be one unit in the last place off), a literal
// beyond the double range is an error instead of an infinity, and in
// kAllDouble mode integer literals are stored as doubles too.
class Handler {
 public:
  // The parser reads these limits from the handler type; they are Boost's own container maxima, so
  // the handler adds no size limit of its own.
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  // temp_ and the constructor's storage back the stack's working memory; reset chooses the storage
  // that the built values use, and it runs before any event is pushed.
  Handler(boost::json::storage_ptr storage, NumberKinds kinds)
      : stack_(storage, temp_, sizeof temp_), kinds_(kinds) {
    stack_.reset(std::move(storage));
  }

  // Called only after a successful parse, when the stack holds exactly the finished root.
  Value Release() { return stack_.release(); }
  const std::string& number_error() const { return number_error_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(size_t n, error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(size_t n, error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, size_t, error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(string_view s, size_t, error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, size_t, error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(string_view s, size_t, error_code&) {
    stack_.push_string(s);
    return true;
  }
  // A literal split across writes arrives in parts; they collect in number_ until the final number
  // event, which clears it.
  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, string_view s, error_code&) {
    // The literal "-0" arrives as int64 0, so its sign is read from the text; in kAllDouble mode
    // it becomes -0.0, not +0.0.
    const bool negative_zero = i == 0 && Literal(s).starts_with('-');
    number_.clear();
    if (kinds_ == NumberKinds::kKeepIntegers) {
      stack_.push_int64(i);
    } else {
      stack_.push_double(negative_zero ? -0.0 : static_cast<double>(i));
    }
    return true;
  }
  bool on_uint64(uint64_t u, string_view, error_code&) {
    number_.clear();
    if (kinds_ == NumberKinds::kKeepIntegers) {
      stack_.push_uint64(u);
    } else {
      stack_.push_double(static_cast<double>(u));
    }
    return true;
  }
  bool on_double(double d, string_view s, error_code& ec) {
    const std::string_view literal = Literal(s);
    double exact = d;
    // exact starts as the parser's value, so every branch below that gives up on from_chars falls
    // back to it.
    const auto [end, err] = std::from_chars(literal.data(), literal.data() + literal.size(), exact);
    number_.clear();
    // "1e-400" underflows: d is zero or subnormal and is kept. "1e400" gives an infinite d, so the
    // message is recorded and the parse stops with exponent_overflow.
    if (err == std::errc::result_out_of_range) {
      // Underflow reads as the parser's (zero or subnormal) value; overflow
      // has no double to stand for it.
      if (!std::isinf(d) && std::abs(d) <= 1.0) {
        exact = d;
      } else {
        number_error_ = "json: number ";
        number_error_.append(literal);
        number_error_ += " is out of range";
        ec = boost::json::error::exponent_overflow;
        return false;
      }
    } else if (err != std::errc() || end != literal.data() + literal.size()) {
      exact = d;
    }
    stack_.push_double(exact);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // The whole literal of the current number: the parts seen so far (only when
  // a literal was split between writes) followed by the last part.
  std::string_view Literal(string_view last) {
    // An unsplit literal is viewed in place, with no copy.
    if (number_.empty()) return std::string_view(last.data(), last.size());
    number_.append(last.data(), last.size());
    return number_;
  }

  // Declared before stack_, which keeps a pointer into it.
  unsigned char temp_[1024];  // first scratch space of stack_
  boost::json::value_stack stack_;
  NumberKinds kinds_;
  std::string number_;
  std::string number_error_;
};

// The parser reports a bad true/false/null at the literal's first byte;
// point at the byte that actually differs.
size_t FirstBadByte(std::string_view text, size_t offset) {
  if (offset >= text.size()) return offset;
  std::string_view literal;
  switch (text[offset]) {
    case 't':
      literal = "true";
      break;
    case 'f':
      literal = "false";
      break;
    case 'n':
      literal = "null";
      break;
    default:
      return offset;
  }
  // For "trux" at offset 0, "tru" matches, i ends at 3 and the offset of 'x' is returned; a full
  // match keeps the original offset.
  size_t i = 0;
  while (i < literal.size() && offset + i < text.size() && text[offset + i] == literal[i])
    ++i;
  return i < literal.size() ? offset + i : offset;
}

std::string DescribeError(std::string_view text, size_t offset, const error_code& ec,
                          const std::string& number_error) {
  // The handler's message wins because the parser's code for it, exponent_overflow, names no
  // literal.
  if (!number_error.empty()) return number_error;
  if (ec == boost::json::error::incomplete) return "json: unexpected end of input";
  if (ec == boost::json::error::extra_data) return "json: unexpected data after top-level value";
  char buf[96];
  if (ec == boost::json::error::syntax) offset = FirstBadByte(text, offset);
  // A corrected offset at or past the end means the literal was cut short, so it reads as
  // truncated input.
  if (ec == boost::json::error::syntax && offset >= text.size()) {
    return "json: unexpected end of input";
  }
  if (ec == boost::json::error::syntax) {
    const unsigned char c = static_cast<unsigned char>(text[offset]);
    // Printable ASCII is quoted as a character; other bytes are shown in hex.
    if (c >= 0x20 && c < 0x7f) {
      std::snprintf(buf, sizeof buf, "json: invalid character '%c' at offset %zu", c, offset);
    } else {
      std::snprintf(buf, sizeof buf, "json: invalid byte 0x%02x at offset %zu", c, offset);
    }
    return buf;
  }
  if (ec == boost::json::error::too_deep) {
    std::snprintf(buf, sizeof buf, "json: nesting deeper than %zu levels at offset %zu", kMaxDepth,
                  offset);
    return buf;
  }
  // Other codes fall back to Boost's own message text with the offset appended.
  std::snprintf(buf, sizeof buf, " at offset %zu", offset);
  return "json: " + ec.message() + buf;
}

Result<Value> ParseWith(std::string_view text, boost::json::storage_ptr storage,
                        NumberKinds kinds) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<Handler> parser(options, std::move(storage), kinds);
  error_code ec;
  // With more set to false the text is the whole input; consumed short of text.size() means bytes
  // follow the value.
  const size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && consumed != text.size()) ec = boost::json::error::extra_data;
  if (ec) return Fail(DescribeError(text, consumed, ec, parser.handler().number_error()));
  return parser.handler().Release();
}

// Recursion depth is bounded by kMaxDepth, since the tree came from the parser; integers above
// 2^53 round to the nearest double.
void NumbersToDouble(Value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      value = static_cast<double>(value.get_int64());
      break;
    case boost::json::kind::uint64:
      value = static_cast<double>(value.get_uint64());
      break;
    case boost::json::kind::array:
      for (Value& element : value.get_array())
        NumbersToDouble(element);
      break;
    case boost::json::kind::object:
      for (auto& member : value.get_object())
        NumbersToDouble(member.value());
      break;
    default:
      break;
  }
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  return ParseWith(text, boost::json::storage_ptr(), NumberKinds::kAllDouble);
}

ScratchDocument::ScratchDocument()
    : arena_(initial_, sizeof initial_), root_(boost::json::storage_ptr(&arena_)) {}

Status ScratchDocument::Parse(std::string_view text) {
  // Each call adds to the same monotonic arena, which releases nothing until the document is
  // destroyed, so earlier roots still hold their memory.
  auto parsed = ParseWith(text, boost::json::storage_ptr(&arena_), NumberKinds::kKeepIntegers);
  if (!parsed) return Fail(std::move(parsed.error()));
  root_ = std::move(*parsed);  // same arena: a move, not a copy
  return Ok();
}

Value ToGeneric(const Value& value) {
  // Copied into default heap storage so the result outlives the scratch arena it came from.
  Value copy(value, boost::json::storage_ptr());
  NumbersToDouble(copy);
  return copy;
}

}  // namespace common::json
