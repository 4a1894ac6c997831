// CPU streams lent to the threads that compute.
//
// MLX gives every thread that evaluates arrays a default stream of its own,
// and every stream is served by a scheduler thread that lives as long as the
// process: a thread that starts, computes and ends (the pipeline thread of a
// model that is later replaced) leaves its streams and their threads behind.
// Threads that come and go take their streams from a process-wide pool
// instead and give them back when they end, so that repeated model loads
// reuse the same few streams.
#pragma once

#include <mlx/mlx.h>

namespace qv::avatar {

namespace mx = mlx::core;

// Makes a stream of the pool the calling thread's default CPU stream. Call it
// on a new thread before its first array operation.
void bindThreadStreams();

// Waits for the work queued on every stream that the calling thread took from
// the pool (its default stream and its extra streams) and returns them to the
// pool. Call it as the last thing a bound thread does.
void releaseThreadStreams();

// The i-th extra CPU stream of the calling thread, taken from the pool on
// first use.
mx::Stream threadStream(int i);

// Streams made by the pool so far (for tests).
int threadStreamsMade();

}  // namespace qv::avatar
