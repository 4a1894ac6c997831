// Chooses the OpenBLAS kernel family before any shared library initialises.
//
// Debian's OpenBLAS detects some current Xeon models as a generic SSE3 core
// and then runs matrix products five times slower than it could. Executables
// of the daemon carry this function in their pre-initialisation array: it
// runs before OpenBLAS's constructor reads OPENBLAS_CORETYPE, and sets that
// variable from the CPU's features unless the user has set it already.
#include <cstdlib>

namespace {

void qvSelectBlasCore(int, char**, char**) {
#if defined(QV_HAVE_OPENBLAS) && (defined(__x86_64__) || defined(__i386__))
  if (std::getenv("OPENBLAS_CORETYPE") != nullptr) return;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq")) {
    setenv("OPENBLAS_CORETYPE", "SkylakeX", 0);
  } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    setenv("OPENBLAS_CORETYPE", "Haswell", 0);
  }
#endif
}

}  // namespace

__attribute__((section(".preinit_array"), used))
static void (*const qvSelectBlasCoreEntry)(int, char**, char**) = qvSelectBlasCore;
