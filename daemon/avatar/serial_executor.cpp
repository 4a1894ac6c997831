#include "avatar/serial_executor.hpp"

#include <pthread.h>

namespace qv::avatar {

SerialExecutor::SerialExecutor(std::string label, std::function<void()> atStart, std::function<void()> atExit)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
  worker_ = std::thread(&SerialExecutor::run, state_, std::move(atStart), std::move(atExit));
  // Linux thread names hold 15 bytes.
  pthread_setname_np(worker_.native_handle(), label_.substr(0, 15).c_str());
}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (!worker_.joinable()) return;
  if (isCurrent())
    worker_.detach();  // the worker holds its own state and ends after the queue
  else
    worker_.join();
}

void SerialExecutor::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

void SerialExecutor::drain() {
  submitAndWait([] {});
}

size_t SerialExecutor::pending() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->tasks.size();
}

namespace {
void runHook(const std::function<void()>& hook) {
  if (!hook) return;
  try {
    hook();
  } catch (...) {
  }
}
}  // namespace

void SerialExecutor::run(std::shared_ptr<State> state, std::function<void()> atStart, std::function<void()> atExit) {
  runHook(atStart);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
      if (state->tasks.empty()) break;  // stopping and nothing left
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A fire-and-forget task has nobody to report to.
    }
    task = nullptr;  // release what the task held before waiting again
  }
  runHook(atExit);
}

}  // namespace qv::avatar
