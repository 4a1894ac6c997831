#include "avatar/ops/worker_pool.hpp"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace qv::avatar::ops {

namespace {

thread_local bool onHost = false;

// The thread that starts every parallel region. Callers queue their work and
// sleep until the host has run it.
class TeamHost {
 public:
  TeamHost() { std::thread([this] { loop(); }).detach(); }

  void run(const std::function<void()>& fn) {
    Call call{&fn};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(&call);
    }
    wake_.notify_one();
    std::unique_lock<std::mutex> lock(call.mutex);
    call.finished.wait(lock, [&] { return call.done; });
    if (call.error) std::rethrow_exception(call.error);
  }

 private:
  struct Call {
    const std::function<void()>* fn;
    std::exception_ptr error;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;  // guarded by mutex
  };

  void loop() {
    onHost = true;
    // Named for top and debuggers; the team's threads take the name too.
    pthread_setname_np(pthread_self(), "qv-team");
    for (;;) {
      Call* call = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        call = queue_.front();
        queue_.pop_front();
      }
      try {
        (*call->fn)();
      } catch (...) {
        call->error = std::current_exception();
      }
      // Notified under the call's lock: the caller, which owns the call,
      // cannot go on (and end it) before the host has let go of it.
      std::lock_guard<std::mutex> lock(call->mutex);
      call->done = true;
      call->finished.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Call*> queue_;  // guarded by mutex_
};

TeamHost& host() {
  // Never destroyed: the host waits for work until the process ends.
  static TeamHost* h = new TeamHost;
  return *h;
}

unsigned threadsFromEnvironment() {
  if (const char* v = std::getenv("QUORVALE_KERNEL_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n >= 1 && n <= 64) return static_cast<unsigned>(n);
  }
  return std::min(16u, std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

unsigned poolThreads() {
  static const unsigned n = threadsFromEnvironment();
  return n;
}

void runOnTeam(const std::function<void()>& fn) {
  if (onHost || omp_in_parallel()) return fn();
  host().run(fn);
}

void parallelFor(size_t parts, const std::function<void(size_t)>& body) {
  if (parts == 0) return;
  if (parts == 1 || omp_in_parallel()) {
    for (size_t i = 0; i < parts; ++i) body(i);
    return;
  }
  runOnTeam([&] {
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;  // the first part's that threw (guarded by errorMutex)
    const int threads = static_cast<int>(std::min<size_t>(parts, poolThreads()));
    // Parts claimed one by one; after a part throws, the others are counted
    // off without running. The region's end waits for every started part.
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (long i = 0; i < static_cast<long>(parts); ++i) {
      if (failed.load(std::memory_order_acquire)) continue;
      try {
        body(static_cast<size_t>(i));
      } catch (...) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!error) {
          error = std::current_exception();
          failed.store(true, std::memory_order_release);
        }
      }
    }
    if (error) std::rethrow_exception(error);
  });
}

void parallelRanges(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
  grain = std::max<size_t>(1, grain);
  const size_t parts = (count + grain - 1) / grain;
  if (parts <= 1) {
    if (count) body(0, count);
    return;
  }
  parallelFor(parts, [&](size_t i) { body(i * grain, std::min(count, (i + 1) * grain)); });
}

}  // namespace qv::avatar::ops
