// Exponential-based activations and the last-axis softmax as MLX operations
// of our own, evaluated by vectorised CPU kernels.
//
// MLX's CPU back end evaluates its exponential one element at a time on
// x86-64, which makes sigmoid, GELU and softmax cost as much as a large
// matrix product. The kernels here run the same arithmetic (the same
// polynomial exponential, the same order of operations) on 16 or 8 lanes:
// the activations give MLX's results bit for bit, the softmax within float32
// rounding (its row sums are added in another order). The instruction set is
// chosen at run time (AVX-512, AVX2 with FMA, or a scalar baseline).
#pragma once

#include <cstddef>

#include "avatar/module.hpp"

namespace qv::avatar {

enum class VectorIsa { Scalar, Avx2, Avx512 };

// The best instruction set this CPU runs.
VectorIsa bestVectorIsa();
// The instruction set the kernels use (the best one unless lowered).
VectorIsa vectorIsa();
// Selects the kernels' instruction set, clamped to what the CPU runs; returns
// the one selected. For tests and benchmarks.
VectorIsa setVectorIsa(VectorIsa isa);
const char* vectorIsaName(VectorIsa isa);

// Whether the network layers use these kernels: on unless the environment
// sets QUORVALE_VECTOR_KERNELS=0 (then they compose MLX operations, as a
// yardstick for benchmarks).
bool vectorKernelsEnabled();
void setVectorKernelsEnabled(bool on);

enum class Activation {
  Sigmoid,      // 1 / (1 + e^-x)
  Silu,         // x · sigmoid(x)
  GeluSigmoid,  // x · sigmoid(1.702 · x)
  GeluErf,      // x · (1 + erf(x / √2)) / 2
};

// The activation of x. float32 arrays on the CPU go through the vectorised
// kernel; other element types are composed of MLX operations.
array activate(const array& x, Activation kind, mx::StreamOrDevice s = {});
// The same activation composed of MLX operations (the reference).
array activateReference(const array& x, Activation kind, mx::StreamOrDevice s = {});

// Softmax over the last axis, as mx::softmax(x, -1, true); float32 on the CPU
// goes through the vectorised kernel.
array softmaxLastAxis(const array& x, mx::StreamOrDevice s = {});

// The kernels on plain buffers (in and out may be the same buffer).
void activateBuffer(Activation kind, const float* in, float* out, size_t n);
void softmaxRows(const float* in, float* out, size_t rows, size_t cols);

}  // namespace qv::avatar
