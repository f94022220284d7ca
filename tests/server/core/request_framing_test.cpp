#include "server/core/request_framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel {
namespace {

namespace http = boost::beast::http;

// The status a Transfer-Encoding list gets; 0 when the request may be read.
unsigned verdictOn(std::optional<std::string_view> codings) {
  const auto fault = CheckTransferCodings(codings);
  return fault ? static_cast<unsigned>(fault->status) : 0;
}

TEST(TransferCodings, OnlyAFinalChunkedFramesABody) {
  struct Case {
    std::optional<std::string_view> codings;
    unsigned status;
  };
  const Case cases[] = {
      {std::nullopt, 0},  // no coding: Content-Length (or nothing) frames the body
      {"chunked", 0},
      {"Chunked", 0},        // coding names ignore case
      {" chunked ", 0},      // optional white space around elements
      {"chunked;x=1", 400},  // chunked takes no parameters
      {", chunked,", 0},     // empty list elements are allowed and skipped
      {"xchunked", 400},     // not "chunked": the body's end is unknown
      {"chunkedx", 400},
      {"chunked, gzip", 400},  // chunked not last
      {"gzip", 400},
      {"identity", 400},
      {"", 400},  // a field without a coding
      {" , ", 400},
      {"chunked, chunked", 400},  // chunked applied twice
      {"chu nked", 400},          // not a token
      {"chunked\"", 400},
      {";x=1, chunked", 400},  // parameters without a name
      {"gzip, chunked", 501},  // well framed, but gzip is not decoded here
      {"xchunked, chunked", 501},
      {"deflate,chunked", 501},
      {"gzip;q=1, chunked", 501},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdictOn(c.codings), c.status) << (c.codings ? *c.codings : "(none)");
  }
}

Request requestWith(std::initializer_list<std::pair<http::field, std::string_view>> fields) {
  Request request{http::verb::post, "/devices", 11};
  for (const auto& [name, value] : fields)
    request.insert(name, value);
  return request;
}

TEST(RequestFraming, JoinsEveryTransferEncodingFieldAndCountsHosts) {
  struct Case {
    Request request;
    unsigned status;
    const char* what;
  };
  const Case cases[] = {
      {requestWith({{http::field::host, "a"}}), 0, "one Host"},
      {requestWith({{http::field::host, ""}}), 0, "an empty Host"},
      {requestWith({{http::field::host, "a"}, {http::field::host, "a"}}), 400, "two Hosts"},
      {requestWith({{http::field::host, "a"}, {http::field::host, "b"}}), 400, "two Hosts"},
      {requestWith(
           {{http::field::transfer_encoding, "gzip"}, {http::field::transfer_encoding, "chunked"}}),
       501, "gzip, chunked over two fields"},
      {requestWith(
           {{http::field::transfer_encoding, "chunked"}, {http::field::transfer_encoding, "gzip"}}),
       400, "chunked, gzip over two fields"},
      {requestWith({{http::field::transfer_encoding, "chunked"}}), 0, "chunked"},
  };
  for (const Case& c : cases) {
    const auto fault = CheckRequestFraming(c.request, true);
    EXPECT_EQ(fault ? static_cast<unsigned>(fault->status) : 0, c.status) << c.what;
  }
}

TEST(RequestFraming, AChunkedListThatTheParserDidNotReadAsChunkedIsRefused) {
  // Whatever the list's reading here, the body must be read the same way:
  // a list taken for chunked that the parser read otherwise is refused.
  const Request chunked = requestWith({{http::field::transfer_encoding, "chunked"}});
  EXPECT_FALSE(CheckRequestFraming(chunked, true));
  const auto fault = CheckRequestFraming(chunked, false);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, http::status::bad_request);
  // Without a coding there is nothing to disagree on.
  EXPECT_FALSE(CheckRequestFraming(requestWith({}), false));
}

}  // namespace
}  // namespace quorvel
