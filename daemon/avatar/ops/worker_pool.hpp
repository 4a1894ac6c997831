// The worker pool of the operations layer: the one set of threads on which
// our kernels and the blocks of the matrix products run, beside the serial
// executor that runs the MLX graph. QUORVALE_KERNEL_THREADS sets the number
// of threads (the calling thread included; the core count by default, at
// most 16).
//
// Waiting threads sleep on a condition variable: a worker without work, or
// the caller waiting for the last part, takes no core from anyone.
#pragma once

#include <cstddef>
#include <functional>

namespace qv::avatar::ops {

// Threads a parallel job runs on, the caller included.
unsigned poolThreads();

// Runs body(i) for i in [0, parts), the parts claimed one by one by the
// calling thread and the workers, and returns when all have run. One job at a
// time: a caller that finds the pool busy (a job from a worker, or from
// another thread at the same time) runs its parts itself. When a part
// throws, the parts not yet started are skipped and the first exception is
// rethrown here once every started part has returned.
void parallelFor(size_t parts, const std::function<void(size_t)>& body);

// Runs body(begin, end) over [0, count) in parts of about `grain` items.
void parallelRanges(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body);

}  // namespace qv::avatar::ops
