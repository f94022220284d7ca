// The stored event log and the live view's feed change together: entries
// logged by many threads while resets empty the log are either in both or
// in neither, whatever the timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/base/debug.h"
#include "server/core/server.h"
#include "tests/temp_dir.h"

namespace quorvel {
namespace {

TEST(ServerLogTest, ResetsAndEntriesLoggedConcurrentlyKeepTheFeedAndTheStoredLogAlike) {
  gDebug = false;
  testsupport::TempDir dir;
  auto created = Server::NewServer(ServerSettings{
      .store_path = dir.File("store"), .output_path = dir.File("log.json"), .disable_auth = false});
  ASSERT_TRUE(created.has_value()) << created.error().message;
  Server& server = **created;

  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&, t] {
      while (!stop) {
        LogEntry entry;
        entry.Type = "Logger " + std::to_string(t);
        server.LogEvent(std::move(entry));
        ++logged;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  for (int reset = 0; reset < 15; ++reset) {
    server.Reset(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (std::thread& logger : loggers)
    logger.join();

  EXPECT_GT(logged.load(), 100);
  auto stored = server.db().CountDocuments("event_log");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(server.feed().Size(), *stored);
}

}  // namespace
}  // namespace quorvel
