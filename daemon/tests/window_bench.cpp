// Time of one window in process: push a full window of speech into the
// facade and wait for its chunk, as the daemon's pump would see it. Used by
// bench/bench_tessiloran_bridge.py as the baseline of the bridge's latency.
//
//   daemon_window_bench <model.imx> [windows]
// prints one line per window: "window <i> <seconds> <frames>".
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "avatar/freed_memory.hpp"
#include "avatar/ops/vector_kernels.hpp"
#include "avatar/quorvale.hpp"

int main(int argc, char** argv) {
  qv::avatar::keepFreedMemory();  // as the daemon does
  if (argc < 2) {
    std::fprintf(stderr, "usage: daemon_window_bench <model.imx> [windows]\n");
    return 2;
  }
  const int windows = argc > 2 ? std::stoi(argv[2]) : 5;
  auto created = qv::avatar::Quorvale::create(argv[1]);
  auto& q = *created.quorvale;
  std::vector<float> a24(31680), a16(21120);
  for (size_t i = 0; i < a24.size(); ++i) a24[i] = 0.3f * std::sin(0.05f * float(i));
  for (size_t i = 0; i < a16.size(); ++i) a16[i] = 0.3f * std::sin(0.075f * float(i));
  for (int w = 0; w < windows; ++w) {
    auto t0 = std::chrono::steady_clock::now();
    q.pushAudio(a24, a16);
    std::optional<qv::avatar::TimedChunk> chunk;
    while (!(chunk = q.tryDequeueChunk())) std::this_thread::sleep_for(std::chrono::microseconds(100));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("window %d %.6f %zu\n", w, s, chunk->frames.size());
    // With QUORVALE_KERNEL_TIMES=1: the window's kernel time by kind.
    for (const auto& k : qv::avatar::takeKernelTimes())
      std::printf("  %-40s %5ld calls %.3f s\n", k.kind.c_str(), k.calls, k.seconds);
    std::fflush(stdout);
    q.flush();  // the next window is a first chunk again
    while (q.snapshot().inFlight) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  q.shutdown();
  q.pipelineBox()->queue.drain();
  return 0;
}
