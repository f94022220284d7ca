// The one error type of the project, shared by the document store and the
// simulator. Failures travel as values: a function that can fail returns
// Result<T> (or Status when there is nothing else to return).
//
// Thread safety: plain values; safe to copy between threads.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace common {

struct Error {
  // The text shown to people; for store errors it is the store's own message.
  std::string message;
  // Lets callers tell errors apart where they must; 0 when nobody needs to.
  int code = 0;

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for `return Fail("...")` in functions returning Result/Status.
inline std::unexpected<Error> Fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error{std::move(message), code});
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

inline Status Ok() { return {}; }

}  // namespace common
