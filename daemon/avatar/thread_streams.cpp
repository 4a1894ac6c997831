#include "avatar/thread_streams.hpp"

#include <mutex>
#include <optional>
#include <vector>

namespace qv::avatar {

namespace {

std::mutex poolMutex;
std::vector<mx::Stream> freeStreams;
int made = 0;

// The streams one thread holds.
struct Held {
  std::optional<mx::Stream> main;
  std::vector<mx::Stream> extra;
};
thread_local Held held;

mx::Stream take() {
  std::lock_guard<std::mutex> lock(poolMutex);
  if (!freeStreams.empty()) {
    mx::Stream s = freeStreams.back();
    freeStreams.pop_back();
    return s;
  }
  ++made;
  // A stream that is not tied to the thread that makes it: the pool hands it
  // to one thread at a time.
  return mx::new_thread_unsafe_stream(mx::Device::cpu);
}

void giveBack(const mx::Stream& s) {
  mx::synchronize(s);
  std::lock_guard<std::mutex> lock(poolMutex);
  freeStreams.push_back(s);
}

}  // namespace

void bindThreadStreams() {
  if (!held.main) held.main = take();
  mx::set_default_stream(*held.main);
}

void releaseThreadStreams() {
  for (const mx::Stream& s : held.extra) giveBack(s);
  held.extra.clear();
  if (held.main) giveBack(*held.main);
  held.main.reset();
}

mx::Stream threadStream(int i) {
  while (static_cast<int>(held.extra.size()) <= i) held.extra.push_back(take());
  return held.extra[static_cast<size_t>(i)];
}

int threadStreamsMade() {
  std::lock_guard<std::mutex> lock(poolMutex);
  return made;
}

}  // namespace qv::avatar
