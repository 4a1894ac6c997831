#include "avatar/ops/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::avatar::ops {

namespace {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { workerLoop(); });
  }

  void run(size_t parts, const std::function<void(size_t)>& body) {
    std::unique_lock<std::mutex> exclusive(submit_, std::defer_lock);
    if (parts <= 1 || threads_.empty() || !exclusive.try_lock()) {
      for (size_t i = 0; i < parts; ++i) body(i);
      return;
    }
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->parts = parts;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = job;
      ++generation_;
    }
    // Wake no more workers than there are parts left for them.
    if (parts - 1 >= threads_.size())
      wake_.notify_all();
    else
      for (size_t i = 0; i + 1 < parts; ++i) wake_.notify_one();
    const size_t mine = work(*job);
    std::unique_lock<std::mutex> lock(mutex_);
    job->finished += mine;
    // Every part is waited for, thrown or not: the workers read the body and
    // what it refers to, which live in the caller's frame.
    done_.wait(lock, [&] { return job->finished == job->parts; });
    job_.reset();
    if (job->error) std::rethrow_exception(job->error);
  }

 private:
  struct Job {
    const std::function<void(size_t)>* body = nullptr;
    size_t parts = 0;
    std::atomic<size_t> next{0};
    size_t finished = 0;  // guarded by mutex_
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;  // the first part's that threw (guarded by errorMutex)
  };

  // Claims and runs parts until none is left; returns how many it ran. A
  // worker that arrives after the job is over claims nothing. A part that
  // throws ends the job: its exception goes to the caller, the parts not yet
  // started are counted without running.
  static size_t work(Job& job) {
    size_t count = 0;
    for (size_t i = job.next++; i < job.parts; i = job.next++) {
      ++count;
      if (job.failed.load(std::memory_order_acquire)) continue;
      try {
        (*job.body)(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(job.errorMutex);
        if (!job.error) {
          job.error = std::current_exception();
          job.failed.store(true, std::memory_order_release);
        }
      }
    }
    return count;
  }

  void workerLoop() {
    uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        job = job_;
      }
      if (!job) continue;
      const size_t mine = work(*job);
      if (mine == 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      job->finished += mine;
      if (job->finished == job->parts) done_.notify_all();
    }
  }

  std::mutex submit_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::shared_ptr<Job> job_;
  uint64_t generation_ = 0;
  std::vector<std::thread> threads_;
};

unsigned threadsFromEnvironment() {
  if (const char* v = std::getenv("QUORVALE_KERNEL_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n >= 1 && n <= 64) return static_cast<unsigned>(n);
  }
  return std::min(16u, std::max(1u, std::thread::hardware_concurrency()));
}

WorkerPool& pool() {
  // Never destroyed: its threads wait for work until the process ends.
  static WorkerPool* p = new WorkerPool(poolThreads() - 1);
  return *p;
}

}  // namespace

unsigned poolThreads() {
  static const unsigned n = threadsFromEnvironment();
  return n;
}

void parallelFor(size_t parts, const std::function<void(size_t)>& body) {
  if (parts == 0) return;
  if (parts == 1) return body(0);
  pool().run(parts, body);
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
