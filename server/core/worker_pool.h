// A fixed set of worker threads with a bounded queue, for the requests whose
// work grows with their size (large bodies to decode, many devices to go
// through): they run here instead of on the HTTP server's I/O threads, so
// that however many of them arrive, the I/O threads stay free to answer
// small requests at once.
//
// The workers run at a lower scheduling priority than the I/O threads (nice
// +10 on Linux): on a machine whose processors they keep busy, a small
// request still gets a processor as soon as it arrives.
//
// Thread safety: TryPost may be called from any thread. mu_ guards the
// queue and the stopping flag; it is held only to add or take a job, never
// while a job runs, and no other lock is taken under it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

class WorkerPool {
 public:
  // Starts `threads` workers (at least 1); at most `queue_limit` jobs wait.
  WorkerPool(int threads, std::size_t queue_limit);
  // Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` for the next free worker. False (and `job` untouched) when
  // the queue is full or the pool stopped: the caller runs it itself.
  bool TryPost(std::function<void()>& job);

  // Lets the running jobs finish, drops the waiting ones (destroying them
  // on the calling thread) and joins the workers. Idempotent.
  void Stop();

  // Jobs waiting for a worker (not those running).
  std::size_t Waiting() const;

 private:
  void work();

  const std::size_t queue_limit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel
