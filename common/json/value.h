// The generic JSON value types and the two layouts of written JSON.
//
// A generic value is a Boost.JSON value. Values produced by this layer's
// reader hold every number as a double (kind double), whatever its literal;
// values built by hand may also hold int64/uint64 kinds, which the writer
// prints as plain integers.
//
// Thread safety: plain types; a value may be read from many threads at once,
// but a value being changed must not be shared.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace common::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

enum class Layout {
  kCompact,   // no whitespace at all
  kIndented,  // one member or element per line, two spaces per level
};

}  // namespace common::json
