// How the daemon keeps freed memory for reuse and gives it back. Each test
// runs in a process of its own (the settings are the process's).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <mlx/mlx.h>

#include "avatar/freed_memory.hpp"

using namespace qv::avatar;
namespace mx = mlx::core;

namespace {

constexpr size_t MiB = size_t(1) << 20;

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// Runs `work` on a thread of its own, as the pipeline's threads allocate.
void onThread(const std::function<void()>& work) { std::thread(work).join(); }

// Fills `bytes` of a new block, then frees it; the minor page faults it took.
long fillAndFree(size_t bytes) {
  const long before = minorFaults();
  auto* p = static_cast<volatile unsigned char*>(std::malloc(bytes));
  if (p == nullptr) return -1;
  for (size_t i = 0; i < bytes; i += 4096) p[i] = 1;
  std::free(const_cast<unsigned char*>(p));
  return minorFaults() - before;
}

TEST(FreedMemory, LargeBlocksFreedOnAThreadAreReusedNotFaultedInAgain) {
  keepFreedMemory();
  // Sizes on either side of the C library's default mapping threshold
  // (32 MB) and of a thread arena's largest block (64 MB).
  for (size_t mb : {40, 96, 300}) {
    const long pages = long(mb * MiB / 4096);
    std::vector<long> faults;
    onThread([&] {
      for (int i = 0; i < 3; ++i) faults.push_back(fillAndFree(mb * MiB));
    });
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_GE(faults[0], 0) << mb << " MB";
    // The first fill faults its pages in; the others reuse them.
    EXPECT_LT(faults[1], pages / 8) << mb << " MB: the second fill faulted " << faults[1] << " of " << pages;
    EXPECT_LT(faults[2], pages / 8) << mb << " MB: the third fill faulted " << faults[2] << " of " << pages;
  }
}

TEST(FreedMemory, ReturnGivesTheHeapsAndMlxsFreedMemoryBack) {
  keepFreedMemory();
  const size_t start = residentBytes();
  onThread([] {
    // A block of the C library's, and an array of MLX's, made and dropped.
    EXPECT_GT(fillAndFree(256 * MiB), 0);
    mx::array a = mx::full({int(64 * MiB)}, 1.0f);  // 256 MB
    mx::eval(a);
  });
  const size_t kept = residentBytes();
  EXPECT_GT(kept, start + 200 * MiB) << "freed memory was not kept for reuse";
  returnFreedMemory();
  const size_t after = residentBytes();
  EXPECT_LT(after, start + 64 * MiB) << "resident: " << start / MiB << " MB at the start, " << kept / MiB
                                     << " MB before the return, " << after / MiB << " MB after";
}

}  // namespace
