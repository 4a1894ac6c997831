// Chooses the OpenBLAS kernel family of daemon executables.
//
// Debian's OpenBLAS (built for every x86-64 core, selected at start-up)
// does not recognise some current Xeon models and falls back to its generic
// SSE3 kernels, which run matrix products five times slower than the AVX-512
// ones. This constructor of the executable runs after OpenBLAS has chosen:
// when the choice is a pre-AVX2 core on a CPU that has AVX2 or AVX-512, and
// the user did not force a core with OPENBLAS_CORETYPE, it selects the
// matching kernels again. Nothing has called BLAS at that point.
//
// It also shortens how long idle OpenBLAS workers poll for work. After each
// product they call sched_yield in a loop for 2^28 cycles (about a tenth of a
// second) before they sleep. The networks multiply every few milliseconds
// with single-threaded work in between, so the workers never sleep: seven
// threads yielding in a loop take the cores from that work and from every
// other process. Unless the user set OPENBLAS_THREAD_TIMEOUT, the workers
// poll for 2^kThreadTimeout cycles and then wait on a condition variable.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(QV_HAVE_OPENBLAS) && defined(__x86_64__)
extern "C" {
__attribute__((weak)) void gotoblas_dynamic_init(void);
__attribute__((weak)) void gotoblas_dynamic_quit(void);
__attribute__((weak)) char* gotoblas_corename(void);
__attribute__((weak)) void openblas_read_env(void);
__attribute__((weak)) void blas_thread_shutdown_(void);
}

namespace {

bool isGenericCore(const char* name) {
  for (const char* weak : {"Prescott", "Core2", "Penryn", "Dunnington", "Nehalem", "Sandybridge", "Katmai",
                           "Coppermine", "Northwood", "Banias", "Atom", "Unknown"})
    if (std::strcmp(name, weak) == 0) return true;
  return false;
}

constexpr const char* kThreadTimeout = "16";

// The worker threads read the timeout when they start: read the environment
// again and stop them; the next product starts them with the new value.
void shortenThreadTimeout() {
  if (std::getenv("OPENBLAS_THREAD_TIMEOUT") != nullptr) return;
  if (!openblas_read_env || !blas_thread_shutdown_) return;
  setenv("OPENBLAS_THREAD_TIMEOUT", kThreadTimeout, 1);
  openblas_read_env();
  blas_thread_shutdown_();
}

void selectCore() {
  if (std::getenv("OPENBLAS_CORETYPE") != nullptr) return;
  if (!gotoblas_dynamic_init || !gotoblas_dynamic_quit || !gotoblas_corename) return;
  const char* current = gotoblas_corename();
  if (current == nullptr || !isGenericCore(current)) return;
  __builtin_cpu_init();
  const char* wanted = nullptr;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq")) {
    wanted = "SkylakeX";
  } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    wanted = "Haswell";
  }
  if (wanted == nullptr) return;
  setenv("OPENBLAS_CORETYPE", wanted, 1);
  gotoblas_dynamic_quit();
  gotoblas_dynamic_init();
}

__attribute__((constructor)) void qvConfigureBlas() {
  selectCore();
  shortenThreadTimeout();
}

}  // namespace
#endif
