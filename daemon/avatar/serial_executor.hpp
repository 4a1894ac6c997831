// A serial executor: one worker thread running submitted tasks one at a time,
// in submission order. The pipeline's work queue is one of these, so every
// MLX operation of a model happens on a single thread (MLX keeps its random
// generator and default stream per thread).
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace qv::avatar {

class SerialExecutor {
 public:
  // Starts the worker thread; `label` names it (shortened to what the system
  // allows) so that it shows in debuggers and process listings. `atStart`
  // runs on the worker before its first task and `atExit` after its last
  // one, just before the thread ends (either may be empty; their exceptions
  // are swallowed).
  explicit SerialExecutor(std::string label, std::function<void()> atStart = {},
                          std::function<void()> atExit = {});
  // Runs every task still queued, then joins the worker. When the last owner
  // lets go on the worker itself (inside a task), the worker finishes the
  // queue on its own and ends.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  const std::string& label() const { return label_; }

  // Queues a task and returns at once. An exception escaping the task is
  // swallowed (the worker goes on with the next task).
  void submit(std::function<void()> task);

  // Queues a task and waits for its result; its exception is rethrown here.
  // Called on the worker thread itself, it runs the task directly (waiting
  // for itself would never end).
  template <typename F>
  auto submitAndWait(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (isCurrent()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    std::future<R> result = task->get_future();
    submit([task] { (*task)(); });
    return result.get();
  }

  // Waits until every task submitted before this call has run.
  void drain();

  // True on the worker thread.
  bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

  // Number of tasks queued and not yet started.
  size_t pending() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  static void run(std::shared_ptr<State> state, std::function<void()> atStart, std::function<void()> atExit);

  std::string label_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace qv::avatar
