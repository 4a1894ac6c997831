// The parallel work of the operations layer: one OpenMP team for the whole
// process. oneDNN's products, the weights' packing, the activations'
// conversions and the blocks of our own kernels all run as OpenMP regions
// started by one long-lived thread (the team's host), so that one set of
// worker threads serves them all.
//
// Why one host: libgomp keeps a team of threads for every thread that ever
// starts a parallel region, until that thread exits. With more of them alive
// than there are cores, every team's idle threads stop spinning between
// regions and sleep at once, and each region then starts by waking its threads
// one by one; with a second set of threads of our own beside the team, the
// team's spinning threads take the cores our kernels run on. With one host,
// the team spins between the step's back-to-back regions. Its threads still
// spin a few milliseconds after each region, taking cores from work that is
// not the team's (OpenBLAS's threads, MLX's own operations, other processes):
// a model that does little in each region pays for that.
//
// QUORVALE_KERNEL_THREADS sets the number of threads of our kernels' regions
// (the host included; the core count by default, at most 16). oneDNN's
// regions take OpenMP's own count (OMP_NUM_THREADS, the core count by
// default).
#pragma once

#include <cstddef>
#include <functional>

namespace qv::avatar::ops {

// Threads a parallel job runs on, the host included.
unsigned poolThreads();

// Runs fn on the team's host thread and returns when it has run (or rethrows
// what it threw). Calls from several threads run one after the other, in the
// order they came. Called on the host, or inside a parallel region (a part of
// a job that starts more work), fn runs at once on the calling thread.
void runOnTeam(const std::function<void()>& fn);

// Runs body(i) for i in [0, parts) on the team, the parts claimed one by one
// by its threads, and returns when all have run. Called inside a parallel
// region, the parts run one after the other on the calling thread. When a
// part throws, the parts not yet started are skipped and the first exception
// is rethrown here once every started part has returned.
void parallelFor(size_t parts, const std::function<void(size_t)>& body);

// Runs body(begin, end) over [0, count) in parts of about `grain` items.
void parallelRanges(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body);

}  // namespace qv::avatar::ops
