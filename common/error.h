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

// Codes of Error::code, for the failures that a caller must tell from the
// rest. 0 means "no code": the failure is one nobody tells apart. A failed
// system call (file and mapping operations) carries its errno value, which
// is positive; the codes named here are negative, so that they never meet
// an errno value (a file operation refused with EPERM, 1, must never read
// as "not found").
//
// kNotFound: the thing asked for is not there. The document store gives it
// to a read, update or delete of a document ID it holds no document under
// (never stored, or deleted), and to nothing else: a document that is there
// but cannot be read back (damaged bytes, a closed collection, a file that
// could not be mapped) fails with another code, so that it is never taken
// for a document that is gone.
inline constexpr int kNotFound = -1;

struct Error {
  // The text shown to people; for store errors it is the store's own message.
  std::string message;
  // Lets callers tell errors apart where they must: a code named above, an
  // errno value, or 0 when nobody needs to.
  int code = 0;

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

// A value or the error that stopped it. [[nodiscard]]: a failure dropped
// without a look is a failure reported as success, so the compiler refuses to
// let a call's result go unread; where ignoring it is right, say so with
// (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const std::expected<T, Error>&>(a) ==
           static_cast<const std::expected<T, Error>&>(b);
  }
};

// Success, or the error that prevented it; [[nodiscard]] as Result.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(std::expected<void, Error> other) : std::expected<void, Error>(std::move(other)) {}
  friend bool operator==(const Status& a, const Status& b) {
    return static_cast<const std::expected<void, Error>&>(a) ==
           static_cast<const std::expected<void, Error>&>(b);
  }
};

// Shorthand for `return Fail("...")` in functions returning Result/Status.
inline std::unexpected<Error> Fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error{std::move(message), code});
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

inline Status Ok() {
  return {};
}

}  // namespace common
