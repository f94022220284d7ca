// Reading JSON text into generic values.
//
// Parsing is Boost.JSON's; this unit adds the conventions every caller relies
// on: numbers read as correctly rounded doubles, one document per text with
// nothing but whitespace after it, the last of repeated keys kept, and error
// messages that say what went wrong and where ("json: ...").
//
// Thread safety: Parse is reentrant. A ScratchDocument belongs to one thread.
#pragma once

#include <boost/json/monotonic_resource.hpp>
#include <string_view>

#include "common/error.h"
#include "common/json/value.h"

namespace common::json {

// Nesting deeper than this is rejected; it bounds the recursion of every
// reader and writer of the layer.
inline constexpr size_t kMaxDepth = 1000;

// Parses one JSON document. Every number becomes a double (kind double),
// whatever its literal. Empty input, or anything but whitespace after the
// top-level value, is an error; so is a number too large for a double.
// A repeated key keeps its last value.
Result<Value> Parse(std::string_view text);

// A document parsed for decoding into typed values and then thrown away. Its
// memory comes from one arena released at once, and its numbers keep the kind
// of their literal (int64/uint64 for integer literals that fit, double for
// everything else) so that integer fields can refuse 1.5 or 1e3.
// The tree lives as long as this object; copy parts out with ToGeneric.
class ScratchDocument {
 public:
  ScratchDocument();
  ScratchDocument(const ScratchDocument&) = delete;
  ScratchDocument& operator=(const ScratchDocument&) = delete;

  // Same document rules and messages as Parse.
  Status Parse(std::string_view text);
  const Value& root() const { return root_; }

 private:
  alignas(std::max_align_t) unsigned char initial_[2048];
  boost::json::monotonic_resource arena_;  // must outlive root_
  Value root_;
};

// A deep copy of value in ordinary (heap) storage with every number turned
// into a double: the generic form of a value taken from a ScratchDocument.
Value ToGeneric(const Value& value);

}  // namespace common::json
