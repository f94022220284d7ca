#include "server/core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace quorvel {
namespace {

// Holds the jobs that wait on it until Open.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    opened_cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    opened_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_cv_;
  bool open_ = false;
};

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

TEST(WorkerPool, RunsJobsInParallelOffTheCallersThreadAndRefusesBeyondItsQueue) {
  constexpr int kWorkers = 3;
  constexpr std::size_t kQueue = 2;
  WorkerPool pool(kWorkers, kQueue);
  Gate gate;
  std::atomic<int> running = 0;
  std::atomic<int> done = 0;
  std::mutex ids_mu;
  std::set<std::thread::id> ids;  // guarded by ids_mu
  auto makeJob = [&]() -> std::function<void()> {
    return [&] {
      {
        std::lock_guard lock(ids_mu);
        ids.insert(std::this_thread::get_id());
      }
      ++running;
      gate.Wait();
      ++done;
    };
  };
  // Every worker takes a job and holds it: they run at once, not in turn.
  for (int i = 0; i < kWorkers; ++i) {
    auto job = makeJob();
    ASSERT_TRUE(pool.TryPost(job));
    ASSERT_TRUE(eventually([&] { return running.load() == i + 1; }));
  }
  // Then the queue fills, and a job beyond it is handed back untouched.
  for (std::size_t i = 0; i < kQueue; ++i) {
    auto job = makeJob();
    ASSERT_TRUE(pool.TryPost(job));
  }
  EXPECT_EQ(pool.Waiting(), kQueue);
  auto refused = makeJob();
  EXPECT_FALSE(pool.TryPost(refused));
  ASSERT_TRUE(refused) << "a refused job stays with the caller";

  gate.Open();
  ASSERT_TRUE(eventually([&] { return done.load() == kWorkers + static_cast<int>(kQueue); }));
  std::lock_guard lock(ids_mu);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWorkers));
  EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
}

TEST(WorkerPool, StopFinishesRunningJobsDropsWaitingOnesAndRefusesNewOnes) {
  WorkerPool pool(1, 8);
  Gate gate;
  std::atomic<bool> started = false;
  std::atomic<int> ran = 0;
  auto holder = std::make_shared<int>(0);  // held by the waiting job's capture
  std::function<void()> first = [&] {
    started = true;
    gate.Wait();
    ++ran;
  };
  std::function<void()> waiting = [&ran, holder] { ++ran; };
  ASSERT_TRUE(pool.TryPost(first));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  ASSERT_TRUE(pool.TryPost(waiting));
  EXPECT_EQ(holder.use_count(), 2);

  std::thread stopper([&] { pool.Stop(); });
  // Stop has taken the waiting job out of the queue before the running one ends.
  ASSERT_TRUE(eventually([&] { return pool.Waiting() == 0; }));
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran.load(), 1) << "the running job finished, the waiting one was dropped";
  EXPECT_EQ(holder.use_count(), 1) << "and destroyed";
  std::function<void()> late = [&ran] { ++ran; };
  EXPECT_FALSE(pool.TryPost(late));
  pool.Stop();  // again: nothing happens
}

}  // namespace
}  // namespace quorvel
