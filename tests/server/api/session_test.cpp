#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <thread>
#include <tuple>
#include <vector>

#include "server/api/account_handler.h"
#include "server/api/api_routes.h"
#include "server/api/session_handler.h"
#include "server/base/debug.h"
#include "server/base/utility.h"
#include "server/core/pipeline.h"
#include "server/store/database.h"
#include "tests/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// A directory holding one test's store.
class TempDir : public testsupport::TempDir {
 public:
  std::string store() const { return File("store"); }
};

// Failures are fed on purpose: dpanic must not end the test process.
class QuietDebug : public ::testing::Test {
 protected:
  QuietDebug() { gDebug = false; }
};

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class StoreTest : public QuietDebug {
 protected:
  void SetUp() override {
    auto opened = Database::OpenDatabase(dir_.store());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db_ = std::move(*opened);
  }

  // The (nonce, timestamp) pairs stored in "nonces", sorted.
  std::vector<std::pair<std::string, int64_t>> storedNonces() {
    std::vector<std::pair<std::string, int64_t>> found;
    db_->db().Use("nonces")->ForEachDoc([&](int64_t, const std::string& bytes) {
      auto document = common::json::Parse(bytes);
      Nonce nonce;
      EXPECT_TRUE(document && ConvertMapToType(document->as_object(), nonce)) << bytes;
      found.emplace_back(nonce.Nonce_value, nonce.Timestamp);
      return true;
    });
    std::sort(found.begin(), found.end());
    return found;
  }

  int64_t countDocuments(const std::string& collection) {
    int64_t count = 0;
    db_->db().Use(collection)->ForEachDoc([&](int64_t, const std::string&) {
      ++count;
      return true;
    });
    return count;
  }

  TempDir dir_;
  std::unique_ptr<Database> db_;
};

// "last_timestamp" holds one record that each update overwrites; a wipe
// empties it. A record written with 0 holds no "timestamp" key (left out when
// empty), so it is found no more and the next update adds a record.
TEST_F(StoreTest, LastTimestampRecord) {
  enum Op { kUpdate, kWipe };
  struct Step {
    Op op;
    int64_t value;
    int64_t read;
    int64_t documents;
  };
  const Step steps[] = {
      {kUpdate, 1700000000, 1700000000, 1},
      {kUpdate, 5, 5, 1},
      {kUpdate, 4102444800, 4102444800, 1},
      {kWipe, 0, 0, 0},
      {kUpdate, 9, 9, 1},
      {kUpdate, 10, 10, 1},
      {kUpdate, 0, 0, 1},
      {kUpdate, 11, 11, 2},
      {kUpdate, 12, 12, 2},
  };
  auto initial = db_->GetLastTimestamp();
  ASSERT_TRUE(initial.has_value());
  EXPECT_EQ(*initial, 0);
  int index = 0;
  for (const Step& step : steps) {
    if (step.op == kUpdate) {
      ASSERT_TRUE(db_->UpdateLastTimestamp(step.value).has_value());
    } else {
      db_->DeleteAllInCol("last_timestamp");
    }
    auto read = db_->GetLastTimestamp();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, step.read) << "step " << index;
    EXPECT_EQ(countDocuments("last_timestamp"), step.documents) << "step " << index;
    ++index;
  }
}

TEST_F(StoreTest, ServerTokenByExactConsumerKey) {
  const ServerToken token{"CK_a", "CS", "AT", "AS", "2036-01-01T00:00:00Z"};
  ASSERT_TRUE(db_->SetServerToken(token).has_value());
  auto found = db_->GetServerToken("CK_a");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Access_secret, "AS");
  for (const char* other : {"ck_a", "CK_a ", "CK_", ""}) {
    auto missing = db_->GetServerToken(other);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value()) << other;
  }
}

TEST_F(StoreTest, SessionsByToken) {
  const AuthConsumer a{std::string(128, 'A'), "CK_a", "2036-01-01T00:00:00Z"};
  const AuthConsumer b{std::string(128, 'B'), "CK_b", "2020-01-01T00:00:00Z"};
  ASSERT_TRUE(db_->InsertAuthConsumer(a).has_value());
  ASSERT_TRUE(db_->InsertAuthConsumer(b).has_value());
  auto found = db_->GetAuthConsumerForSession(b.Auth_session_token);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->Consumer_key, "CK_b");
  EXPECT_EQ((*found)->Auth_token_expiry, "2020-01-01T00:00:00Z");
  for (std::string other : {std::string(128, 'a'), std::string(127, 'A'), std::string()}) {
    auto missing = db_->GetAuthConsumerForSession(other);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value()) << other;
  }
}

// A session a thread has looked up is answered again only while the
// sessions are unchanged: every write of them is seen by the next look-up,
// on this thread and on another, also of a token that was missing before.
TEST_F(StoreTest, SessionLookupsSeeEveryWriteOfTheSessions) {
  const AuthConsumer a{std::string(128, 'A'), "CK_a", "2036-01-01T00:00:00Z"};
  const AuthConsumer b{std::string(128, 'B'), "CK_b", "2036-01-01T00:00:00Z"};
  const auto found = [&](const AuthConsumer& session) {
    auto consumer = db_->GetAuthConsumerForSession(session.Auth_session_token);
    EXPECT_TRUE(consumer.has_value());
    return consumer && consumer->has_value();
  };
  const auto foundElsewhere = [&](const AuthConsumer& session) {
    bool result = false;
    std::thread([&] { result = found(session); }).join();
    return result;
  };
  EXPECT_FALSE(found(a));
  ASSERT_TRUE(db_->InsertAuthConsumer(a).has_value());
  EXPECT_TRUE(found(a));
  EXPECT_TRUE(found(a));  // asked again, unchanged
  EXPECT_TRUE(foundElsewhere(a));
  db_->Wipe(/*preserve_session=*/true);
  EXPECT_TRUE(found(a));
  db_->Wipe(/*preserve_session=*/false);
  EXPECT_FALSE(found(a));
  EXPECT_FALSE(foundElsewhere(a));
  ASSERT_TRUE(db_->InsertAuthConsumer(b).has_value());
  EXPECT_TRUE(found(b));
  EXPECT_FALSE(found(a));
  db_->DeleteAllInCol("auth");
  EXPECT_FALSE(found(b));
  // A store opened afresh (perhaps where this one was) has its own sessions.
  ASSERT_TRUE(db_->InsertAuthConsumer(b).has_value());
  EXPECT_TRUE(found(b));
  db_.reset();
  std::filesystem::remove_all(dir_.store());
  auto reopened = Database::OpenDatabase(dir_.store());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  db_ = std::move(*reopened);
  EXPECT_FALSE(found(b));
}

// The rules at the NonceMaxAge boundary, and for the nonce being presented.
TEST_F(StoreTest, NonceRules) {
  const int64_t now = 1700100000;
  struct Stored {
    const char* nonce;
    int64_t age;  // seconds before now
    bool kept;    // after a check that presents "p"
  };
  const Stored stored[] = {
      {"fresh", 0, true},
      {"almost", NonceMaxAge - 1, true},
      {"exact", NonceMaxAge, false},
      {"old", NonceMaxAge + 1, false},
      {"ancient", now - 1, false},
      {"future", -3600, true},
      {"p", NonceMaxAge * 3, true},   // old, but it is the one presented
      {"P", NonceMaxAge * 3, false},  // nonces are compared exactly
  };
  for (const Stored& s : stored)
    ASSERT_TRUE(db_->InsertNonce(Nonce{s.nonce, now - s.age}).has_value());

  Database::NonceCheck check = db_->UpdateAndCheckNonce(now, "p");
  ASSERT_TRUE(check.error.has_value()) << check.error.error().message;
  EXPECT_TRUE(check.used);

  std::vector<std::pair<std::string, int64_t>> expected;
  for (const Stored& s : stored)
    if (s.kept) expected.emplace_back(s.nonce, now - s.age);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(storedNonces(), expected);

  // "p" is forgotten once another nonce is presented.
  check = db_->UpdateAndCheckNonce(now, "q");
  EXPECT_FALSE(check.used);
  expected.erase(std::find(expected.begin(), expected.end(),
                           std::pair<std::string, int64_t>("p", now - NonceMaxAge * 3)));
  EXPECT_EQ(storedNonces(), expected);
}

TEST_F(StoreTest, UnreadableNonceDocumentIsReported) {
  const common::json::Object bad[] = {
      {{"nonce", 7.0}, {"timestamp", "5"}},
      {{"nonce", "x"}, {"timestamp", 5.0}},  // a bare number where digits in quotes belong
  };
  for (const auto& document : bad) {
    db_->DeleteAllInCol("nonces");
    ASSERT_TRUE(db_->db().Use("nonces")->Insert(document).has_value());
    Database::NonceCheck check = db_->UpdateAndCheckNonce(1700000000, "n");
    EXPECT_FALSE(check.error.has_value()) << common::json::Write(document).value_or("");
    EXPECT_FALSE(check.used);
  }
}

// A random sequence of recordings, checks and wipes, compared after every
// check with a plain list that follows the rules literally.
TEST_F(StoreTest, NonceChecksFollowTheRulesOverTime) {
  struct Model {
    std::vector<std::pair<std::string, int64_t>> nonces;
    bool check(int64_t now, const std::string& nonce) {
      bool used = false;
      std::vector<std::pair<std::string, int64_t>> kept;
      for (const auto& stored : nonces) {
        if (stored.first == nonce) {
          used = true;
          kept.push_back(stored);
        } else if (now - stored.second < NonceMaxAge) {
          kept.push_back(stored);
        }
      }
      nonces = std::move(kept);
      std::sort(nonces.begin(), nonces.end());
      return used;
    }
  } model;

  std::mt19937_64 random(20240305);
  auto pick = [&](int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random);
  };
  int64_t now = 1700000000;
  for (int step = 0; step < 1500; ++step) {
    const std::string nonce = "n" + std::to_string(pick(0, 60));
    const int64_t action = pick(0, 99);
    if (action < 45) {
      const int64_t timestamp = now + pick(-3 * NonceMaxAge, 3600);
      ASSERT_TRUE(db_->InsertNonce(Nonce{nonce, timestamp}).has_value());
      model.nonces.emplace_back(nonce, timestamp);
      std::sort(model.nonces.begin(), model.nonces.end());
    } else if (action < 98) {
      // Time mostly moves on by seconds, sometimes by hours or days, and
      // sometimes a check comes with an earlier clock.
      const int64_t move = pick(0, 9);
      now += move < 6   ? pick(0, 5)
             : move < 8 ? pick(0, 20000)
             : move < 9 ? 2 * NonceMaxAge
                        : -pick(0, 90000);
      Database::NonceCheck check = db_->UpdateAndCheckNonce(now, nonce);
      ASSERT_TRUE(check.error.has_value()) << check.error.error().message;
      ASSERT_EQ(check.used, model.check(now, nonce)) << "step " << step;
      ASSERT_EQ(storedNonces(), model.nonces) << "step " << step;
    } else {
      db_->DeleteAllInCol("nonces");
      model.nonces.clear();
    }
  }
}

TEST_F(QuietDebug, IsExpired) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string expiry;
    bool expired;
  };
  const std::vector<Case> cases = {
      {FormatTime(now + std::chrono::hours(24)), false},
      {FormatTime(now + std::chrono::seconds(30)), false},
      {FormatTime(now - std::chrono::seconds(30)), true},
      {"2020-01-01T00:00:00Z", true},
      {"2099-01-01T00:00:00+05:00", false},
      {"", true},
      {"tomorrow", true},
      {"2099-01-01 00:00:00", true},  // not the time format
  };
  for (const Case& c : cases)
    EXPECT_EQ((AuthConsumer{"T", "CK", c.expiry}.isExpired()), c.expired) << c.expiry;
}

// --- The handler and the pipeline on a real server ---------------------------

// Headers signed by an independent OAuth 1.0 client (python3-oauthlib) for
// GET http://quorvel.test/session with the credentials of kUnitToken. The
// timestamps lie far ahead, so that no stored nonce grows old during a test.
constexpr int64_t kT = 4102444800;
std::string header(const char* nonce, const std::string& timestamp, const char* signature) {
  return std::string("OAuth oauth_nonce=\"") + nonce + "\", oauth_timestamp=\"" + timestamp +
         "\", oauth_version=\"1.0\", oauth_signature_method=\"HMAC-SHA1\", "
         "oauth_consumer_key=\"CK_unit\", oauth_token=\"AT_unit\", oauth_signature=\"" +
         signature + "\"";
}
std::string header(const char* nonce, int64_t timestamp, const char* signature) {
  return header(nonce, std::to_string(timestamp), signature);
}
const std::string kN1 = header("n1", kT, "%2BghLFllFsoqupHK1Wsn2A2ihirY%3D");
const std::string kN2 = header("n2", kT, "5%2FBAdV%2FsaVsan%2B%2BKT7cDAuMlz%2Fk%3D");
const std::string kN3Earlier = header("n3", kT - 1, "cpUKpQnUciTCtS0N%2BB0nVCbQfI8%3D");
const std::string kN1Later = header("n1", kT + 5, "y1jn9M4x%2BBhHKpA%2FT0xHTCFNU1g%3D");
const std::string kSpaced = header("a%20b", kT + 10, "qWwkg3924eZNcjFd4cR%2F6yLYXec%3D");
const std::string kN4 = header("n4", kT + 10, "fnquyN0RhM38CL0zATtQanwA%2B5M%3D");
// Correctly signed, with timestamps that are not positive integers.
const std::string kBadTimestamps[] = {
    header("z1", "0", "WhO%2FInSYCba9UhPhusYwSMtEafQ%3D"),
    header("z2", "abc", "P6E8E977HVdxSESp6YeVNxQvpOM%3D"),
    header("z3", "-5", "FHwz8i4ks1klZUPa82Gi8lUKC10%3D"),
};

const ServerToken kUnitToken{"CK_unit", "CS_unit secret", "AT_unit", "AS_unit/secret",
                             "2036-01-01T00:00:00Z"};

Request sessionRequest(const std::string& authorization, const std::string& host = "quorvel.test") {
  Request request{http::verb::get, "/session", 11};
  request.set(http::field::host, host);
  request.set(http::field::authorization, authorization);
  return request;
}

class ServerTest : public QuietDebug {
 protected:
  void SetUp() override { start(kUnitToken); }

  void start(const ServerToken& token) {
    server_.reset();
    auto created = Server::NewServer(
        ServerSettings{.store_path = dir_.store(), .output_path = "", .disable_auth = false});
    ASSERT_TRUE(created.has_value()) << created.error().message;
    server_ = std::move(*created);
    auto configuration = std::make_shared<Configuration>(NewConfiguration());
    configuration->Server_token = token;
    ASSERT_TRUE(server_->SetConfiguration(configuration).has_value());
  }

  HandlerResult sessionResult(const std::string& authorization,
                              const std::string& host = "quorvel.test") {
    Request request = sessionRequest(authorization, host);
    return handleSession(*server_, request);
  }
  // The answer, with a failure shown as the 500 the pipeline sends for it.
  HandlerAnswer session(const std::string& authorization,
                        const std::string& host = "quorvel.test") {
    HandlerResult result = sessionResult(authorization, host);
    return result ? std::move(*result) : HandlerAnswer{.status = 500};
  }

  // The issued token, after checking the answer's form.
  std::string expectIssued(const HandlerAnswer& result) {
    EXPECT_EQ(result.status, 0);
    const auto* answer = result.body.get<Auth_session_token>();
    if (answer == nullptr) {
      ADD_FAILURE() << "no Auth_session_token in the answer";
      return "";
    }
    EXPECT_TRUE(std::regex_match(answer->Auth_session_token, std::regex("[0-9A-F]{128}")))
        << answer->Auth_session_token;
    return answer->Auth_session_token;
  }

  int64_t lastTimestamp() { return server_->db().GetLastTimestamp().value_or(-1); }

  TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, IssuesAStoredSessionOfTwentyFourHours) {
  const int64_t before = nowSeconds();
  const std::string token = expectIssued(session(kN1));
  const int64_t after = nowSeconds();
  auto consumer = server_->db().GetAuthConsumerForSession(token);
  ASSERT_TRUE(consumer.has_value() && consumer->has_value());
  EXPECT_EQ((*consumer)->Consumer_key, "CK_unit");
  auto expiry = ParseTimeString((*consumer)->Auth_token_expiry);
  ASSERT_TRUE(expiry.has_value()) << (*consumer)->Auth_token_expiry;
  const int64_t expires = std::chrono::system_clock::to_time_t(*expiry);
  EXPECT_GE(expires, before + 86400);
  EXPECT_LE(expires, after + 86400);
  EXPECT_FALSE((*consumer)->isExpired());
  EXPECT_EQ(lastTimestamp(), kT);

  // The body is the record {"auth_session_token": ...}.
  auto encoded = session(kN2).body.Encode();
  ASSERT_TRUE(encoded.has_value());
  EXPECT_TRUE(std::regex_match(*encoded, std::regex(R"(\{"auth_session_token":"[0-9A-F]{128}"\})")))
      << *encoded;
}

TEST_F(ServerTest, TimestampAndNonceRules) {
  expectIssued(session(kN1));
  // Same timestamp, another nonce: accepted. Letter case of the signature
  // does not count.
  std::string lower = kN2;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  lower.replace(lower.find("hmac-sha1"), 9, "HMAC-SHA1");
  lower.replace(lower.find("ck_unit"), 7, "CK_unit");
  lower.replace(lower.find("at_unit"), 7, "AT_unit");
  expectIssued(session(lower));

  // One second earlier: refused, whatever the nonce.
  EXPECT_EQ(session(kN3Earlier).status, 401);
  EXPECT_EQ(lastTimestamp(), kT);

  // A used nonce with a later timestamp: refused, but the timestamp moves.
  EXPECT_EQ(session(kN1Later).status, 401);
  EXPECT_EQ(lastTimestamp(), kT + 5);

  // A nonce the client had to encode verifies; written literally it is the
  // same nonce, so the same request is refused.
  expectIssued(session(kSpaced));
  std::string literal = kSpaced;
  literal.replace(literal.find("a%20b"), 5, "a b");
  EXPECT_EQ(session(literal).status, 401);
}

TEST_F(ServerTest, RefusalsInCheckOrder) {
  struct Case {
    std::string name;
    std::string authorization;
    std::string host;
    int status;
  };
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<Case> cases = {
      {"parse failure", "OAuth nonsense", "quorvel.test", 400},
      {"method", replace(kN1, "HMAC-SHA1", "hmac-sha1"), "quorvel.test", 400},
      {"method", replace(kN1, "HMAC-SHA1", "PLAINTEXT"), "quorvel.test", 400},
      {"consumer key", replace(kN1, "CK_unit", "CK_other"), "quorvel.test", 401},
      {"consumer key case", replace(kN1, "CK_unit", "ck_unit"), "quorvel.test", 401},
      {"access token", replace(kN1, "AT_unit", "AT_other"), "quorvel.test", 401},
      {"signature", replace(kN1, "%2Bgh", "%2Bgi"), "quorvel.test", 401},
      {"host with port", kN1, "quorvel.test:80", 401},
      {"timestamp 0", kBadTimestamps[0], "quorvel.test", 401},
      {"timestamp abc", kBadTimestamps[1], "quorvel.test", 401},
      {"timestamp -5", kBadTimestamps[2], "quorvel.test", 401},
  };
  for (const Case& c : cases) {
    HandlerAnswer result = session(c.authorization, c.host);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_FALSE(result.body.has_value()) << c.name;
  }
  // Access tokens compare without regard to letter case; the signature then
  // fails, since the client signed the other spelling.
  EXPECT_EQ(session(replace(kN1, "AT_unit", "at_UNIT")).status, 401);
  EXPECT_EQ(lastTimestamp(), 0);  // nothing got as far as the timestamp
  expectIssued(session(kN1));
}

TEST_F(ServerTest, ConfiguredTokenExpiry) {
  ServerToken expired = kUnitToken;
  expired.Access_token_expiry = "2020-01-01T00:00:00Z";
  start(expired);
  EXPECT_EQ(session(kN1).status, 401);

  ServerToken unreadable = kUnitToken;
  unreadable.Access_token_expiry = "soon";
  start(unreadable);
  // A failure of ours (the configured expiry cannot be read), not an answer.
  EXPECT_FALSE(sessionResult(kN1).has_value());
}

// A store that cannot tell whether the request is acceptable, or cannot
// record what accepting it needs (the nonce, the session), makes the handler
// fail: never a session it did not store, never a nonce it did not record,
// never a timestamp check against a last timestamp it could not read.
TEST_F(ServerTest, StoreFailuresFailTheSessionRequest) {
  for (const std::string collection : {"consumers", "last_timestamp", "nonces", "auth"}) {
    SCOPED_TRACE(collection + " dropped");
    start(kUnitToken);
    ASSERT_TRUE(server_->db().db().Drop(collection).has_value());
    HandlerResult result = sessionResult(kN1);
    EXPECT_FALSE(result.has_value()) << result->status;
  }
}

TEST_F(ServerTest, OneNonceOpensOneSessionUnderConcurrency) {
  for (int round = 0; round < 5; ++round) {
    if (round > 0) start(kUnitToken);
    constexpr int kThreads = 8;
    std::atomic<int> accepted{0}, refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        while (!go)
          std::this_thread::yield();
        HandlerAnswer result = session(kN4);
        (result.status == 0 ? accepted : refused)++;
      });
    }
    go = true;
    for (std::thread& thread : threads)
      thread.join();
    EXPECT_EQ(accepted, 1) << "round " << round;
    EXPECT_EQ(refused, kThreads - 1);
  }
}

// The route descriptor of GET /account, as the server registers it.
const RequestHandler& accountRoute() {
  for (const ApiRoute& route : ApiRoutes()) {
    if (route.path == "/account") return route.descriptor;
  }
  std::abort();
}

// The pipeline's session step on GET /account.
TEST_F(ServerTest, PipelineSessionStep) {
  const RequestHandler& account = accountRoute();
  const std::string valid = expectIssued(session(kN1));
  const std::string expired(128, 'E'), unreadable(128, 'F');
  ASSERT_TRUE(
      server_->db().InsertAuthConsumer({expired, "CK_unit", "2020-01-01T00:00:00Z"}).has_value());
  ASSERT_TRUE(server_->db().InsertAuthConsumer({unreadable, "CK_unit", "never"}).has_value());

  struct Case {
    std::string token;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {valid, 200, ""},
      {expired, 401, "\"UNAUTHORIZED\""},
      {unreadable, 401, "\"UNAUTHORIZED\""},
      {std::string(128, '0'), 403, "\"FORBIDDEN\""},
      {"", 403, "\"FORBIDDEN\""},
  };
  for (const Case& c : cases) {
    Request request{http::verb::get, "/account", 11};
    request.set("X-Server-Protocol-Version", "3");
    request.set(http::field::user_agent, "test");
    if (!c.token.empty()) request.set("X-QLX-Auth-Session", c.token);
    ResponseWriter response;
    runPipeline(*server_, account, "/account", request, response);
    EXPECT_EQ(response.result_int(), c.status) << c.token;
    if (c.status == 200) {
      EXPECT_EQ(response["X-QLX-Auth-Session"], c.token);
    } else {
      EXPECT_EQ(response.body(), c.body);
      EXPECT_EQ(response.count("X-QLX-Auth-Session"), 0u);
    }
  }
}

// A store that cannot answer the session lookup. Outside debug mode the
// client gets 500 with body null, with the usual headers and log entry; in
// debug mode the request is abandoned (no answer), and the log still has its
// one entry.
TEST_F(ServerTest, PipelineSessionLookupFailure) {
  const RequestHandler& account = accountRoute();
  const std::string token(128, 'D');
  struct Damage {
    std::string name;
    std::function<void(Database&)> apply;
  };
  const std::vector<Damage> damages = {
      {"sessions collection dropped",
       [](Database& db) { ASSERT_TRUE(db.db().Drop("auth").has_value()); }},
      {"session document of the wrong form",
       [&](Database& db) {
         const common::json::Object document = {{"auth_session_token", token},
                                                {"consumer_key", 7.0},
                                                {"auth_token_expiry", "2036-01-01T00:00:00Z"}};
         ASSERT_TRUE(db.db().Use("auth")->Insert(document).has_value());
       }},
  };
  auto logSize = [&] {
    auto entries = server_->db().GetAllLogEntries();
    EXPECT_TRUE(entries.has_value());
    return entries ? entries->size() : 0u;
  };
  for (const Damage& damage : damages) {
    for (const bool debug : {false, true}) {
      SCOPED_TRACE(damage.name + (debug ? ", debug mode" : ", no debug mode"));
      start(kUnitToken);
      damage.apply(server_->db());
      ASSERT_FALSE(server_->db().GetAuthConsumerForSession(token).has_value());

      Request request{http::verb::get, "/account", 11};
      request.set("X-Server-Protocol-Version", "3");
      request.set(http::field::user_agent, "test");
      request.set("X-QLX-Auth-Session", token);
      ResponseWriter response;
      const std::size_t logged = logSize();
      if (debug) {
        gDebug = true;
        RequestScope scope;
        EXPECT_THROW(runPipeline(*server_, account, "/account", request, response),
                     RequestAbandoned);
        gDebug = false;
        EXPECT_EQ(logSize(), logged + 1);
        continue;
      }
      runPipeline(*server_, account, "/account", request, response);
      EXPECT_EQ(response.result_int(), 500u);
      EXPECT_EQ(response.body(), "null");
      EXPECT_EQ(response[http::field::content_type], "application/json;charset=UTF8");
      EXPECT_EQ(response[http::field::content_length], "4");
      EXPECT_FALSE(response[http::field::date].empty());
      EXPECT_EQ(response.count("X-QLX-Auth-Session"), 0u);

      auto entries = server_->db().GetAllLogEntries();
      ASSERT_TRUE(entries.has_value());
      ASSERT_EQ(entries->size(), logged + 1);
      EXPECT_EQ(entries->back().Type, "Account");
      auto info = entries->back().Info.ToGeneric();
      ASSERT_TRUE(info.has_value() && info->is_object());
      const auto* status = info->as_object().at("response").as_object().if_contains("status");
      ASSERT_TRUE(status != nullptr && status->is_number());
      EXPECT_EQ(status->to_number<double>(), 500);
    }
  }
}

}  // namespace
}  // namespace quorvel
