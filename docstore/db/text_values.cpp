#include "docstore/db/text_values.h"

#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "common/json/number_text.h"
#include "common/json/reader.h"

namespace docstore::db {
namespace {

using boost::json::error_code;
using boost::json::string_view;
using Mask = std::uint64_t;

// Follows up to 64 paths through the parser's events. Every container on
// the way is a frame; an object frame knows which paths its keys may still
// lead along (`live`: its own position matches their first `depth`
// segments) and which of them its current member continues (`current`).
// Anything the fast reading cannot answer exactly sets `declined` and stops
// the parser.
class Follower {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  Follower(std::span<const Path* const> paths, std::vector<TextValue>& out)
      : paths_(paths), out_(out) {}

  bool declined() const { return declined_; }
  // True once the document turned out to be an object.
  bool sawObject() const { return sawObject_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (frames_.empty()) {
      // The document itself: every path starts here.
      sawObject_ = true;
      const Mask all = paths_.size() == 64 ? ~Mask{0} : (Mask{1} << paths_.size()) - 1;
      frames_.push_back(Frame{all, 0, 0, 0, false});
      markParents(all, 0);
      return true;
    }
    const Mask here = position();
    const std::size_t depth = frames_.back().depth + 1;
    // An object as the value of a path has a text form of its own (map[...]).
    if (endsAt(here, depth)) return decline(ec);
    frames_.push_back(Frame{here, 0, 0, depth, false});
    markParents(here, depth);
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_array_begin(error_code& ec) {
    // A list on a path is searched element by element, or gives its
    // elements: left to the full reading.
    if (frames_.empty() || position() != 0) return decline(ec);
    frames_.push_back(Frame{0, 0, 0, frames_.back().depth + 1, true});
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    frames_.pop_back();
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (frames_.back().live != 0) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    Frame& frame = frames_.back();
    frame.current = 0;
    if (frame.live == 0) return true;
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) {
      key_.append(s.data(), s.size());
      key = key_;
    }
    for (Mask rest = frame.live; rest != 0; rest &= rest - 1) {
      const int p = std::countr_zero(rest);
      if ((*paths_[p])[frame.depth] == key) frame.current |= Mask{1} << p;
    }
    key_.clear();
    // A repeated key keeps its last value: left to the full reading.
    if ((frame.current & frame.seen) != 0) return decline(ec);
    frame.seen |= frame.current;
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (position() != 0) string_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    const Mask here = position();
    if (here == 0) return true;
    if (string_.empty()) {
      scalar(here, std::string_view(s.data(), s.size()));
    } else {
      string_.append(s.data(), s.size());
      scalar(here, string_);
      string_.clear();
    }
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // Numbers take the double the reader would give them (reader.cpp), and
  // their text form is that double's.
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    const bool negativeZero = i == 0 && literal(s).starts_with('-');
    number_.clear();
    return number(negativeZero ? -0.0 : static_cast<double>(i));
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    number_.clear();
    return number(static_cast<double>(u));
  }
  bool on_double(double d, string_view s, error_code& ec) {
    const std::string_view text = literal(s);
    double exact = d;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
    number_.clear();
    if (err == std::errc::result_out_of_range) {
      // The reader refuses overflow and takes the parser's value for
      // underflow; either way the full reading decides.
      return decline(ec);
    }
    if (err != std::errc() || end != text.data() + text.size()) exact = d;
    return number(exact);
  }
  bool on_bool(bool b, error_code&) {
    if (const Mask here = position(); here != 0) scalar(here, b ? "true" : "false");
    return true;
  }
  bool on_null(error_code&) {
    const Mask here = position();
    for (Mask rest = here; rest != 0; rest &= rest - 1) {
      const int p = std::countr_zero(rest);
      if (paths_[p]->size() == frames_.back().depth + 1) {
        out_[p].kind = TextValue::kNull;
        out_[p].text.clear();
      }
    }
    return true;
  }

 private:
  struct Frame {
    Mask live;     // paths whose first `depth` segments lead here
    Mask current;  // the paths the current member continues
    Mask seen;     // the paths some earlier member of this object continued
    std::size_t depth;
    bool array;
  };

  bool decline(error_code& ec) {
    declined_ = true;
    ec = boost::json::error::syntax;  // any error stops the parser
    return false;
  }

  // The paths the next value continues: those of the current member of the
  // innermost object (none inside a list, which never holds a path).
  Mask position() const {
    if (frames_.empty()) return 0;
    const Frame& frame = frames_.back();
    return frame.array ? 0 : frame.current;
  }

  // Paths among `mask` whose last segment a value at `depth` is.
  Mask endsAt(Mask mask, std::size_t depth) const {
    Mask ends = 0;
    for (Mask rest = mask; rest != 0; rest &= rest - 1) {
      const int p = std::countr_zero(rest);
      if (paths_[p]->size() == depth) ends |= Mask{1} << p;
    }
    return ends;
  }

  // An object at `depth` holds the last member of the paths one segment
  // longer: until that member shows up, they hold null (a missing member).
  void markParents(Mask mask, std::size_t depth) {
    for (Mask rest = endsAt(mask, depth + 1); rest != 0; rest &= rest - 1) {
      out_[std::countr_zero(rest)].kind = TextValue::kNull;
    }
  }

  void scalar(Mask here, std::string_view text) {
    // A scalar before the last segment gives nothing: the path's value
    // stays kNothing, as its parent object was never reached.
    for (Mask rest = endsAt(here, frames_.back().depth + 1); rest != 0; rest &= rest - 1) {
      TextValue& value = out_[std::countr_zero(rest)];
      value.kind = TextValue::kScalar;
      value.text.assign(text);
    }
  }

  bool number(double value) {
    const Mask here = position();
    if (here == 0) return true;
    numberText_.clear();
    common::json::AppendNumberText(numberText_, value);
    scalar(here, numberText_);
    return true;
  }

  std::string_view literal(string_view last) {
    if (number_.empty()) return std::string_view(last.data(), last.size());
    number_.append(last.data(), last.size());
    return number_;
  }

  std::span<const Path* const> paths_;
  std::vector<TextValue>& out_;
  std::vector<Frame> frames_;
  std::string key_;  // the parts of a key split by the parser
  std::string string_;
  std::string number_;
  std::string numberText_;
  bool declined_ = false;
  bool sawObject_ = false;
};

}  // namespace

bool ReadTextValues(std::string_view text, std::span<const Path* const> paths,
                    std::vector<TextValue>& out) {
  if (paths.size() > kMaxTextPaths) return false;
  for (const Path* path : paths) {
    if (path->empty()) return false;  // the document itself: never indexed
  }
  out.resize(paths.size());
  for (TextValue& value : out) {
    value.kind = TextValue::kNothing;
    value.text.clear();
  }
  boost::json::parse_options options;
  options.max_depth = common::json::kMaxDepth;
  boost::json::basic_parser<Follower> parser(options, paths, out);
  error_code ec;
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  // A document that is not an object is the full reading's error to give.
  return !ec && consumed == text.size() && !parser.handler().declined() &&
         parser.handler().sawObject();
}

}  // namespace docstore::db
