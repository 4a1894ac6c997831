// Exponential-based activations, the last-axis softmax, normalisations, the
// rotary embedding and the bias after a product as MLX operations of our
// own, evaluated by vectorised CPU kernels (the operations layer's kernels;
// the networks reach them through ops.hpp).
//
// MLX's CPU back end evaluates its exponential one element at a time on
// x86-64, which makes sigmoid, GELU and softmax cost as much as a large
// matrix product. The kernels here run the same arithmetic (the same
// polynomial exponential, the same order of operations) on 16 or 8 lanes:
// the activations give MLX's results bit for bit, the softmax within float32
// rounding (its row sums are added in another order). The instruction set is
// chosen at run time (AVX-512, AVX2 with FMA, or a scalar baseline;
// QUORVALE_VECTOR_ISA=avx2 or scalar lowers it). Large inputs are split over
// the worker pool of ops/worker_pool.hpp (MLX runs each operation on one
// thread); a kernel that finds the pool busy runs on its own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "avatar/module.hpp"

namespace mlx::core::cpu {
struct CommandEncoder;
}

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

// Layer normalisation over the last axis, as mx::fast::layer_norm (within
// float32 rounding: the sums are added in another order), optionally
// followed by a modulation y · scale + shift. x is [B, L, dim] when modulated,
// scale and shift [B or 1, 1, dim]: the rows of batch item b take scale[b].
array layerNorm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps,
                mx::StreamOrDevice s = {});
array modulatedLayerNorm(const array& x, float eps, const array& scale, const array& shift, mx::StreamOrDevice s = {});
// x / sqrt(mean(x²) + eps) · weight over the last axis, as mx::fast::rms_norm.
array rmsNorm(const array& x, const array& weight, float eps, mx::StreamOrDevice s = {});

// y + bias over the last axis (bias [dim]), then the activation when given:
// the bias row added and the activation applied in one pass. Bit for bit
// act(mx::add(y, bias)).
array biasActivation(const array& y, const array& bias, std::optional<Activation> act, mx::StreamOrDevice s = {});

// Rotary position embedding of x [B, L, heads, d] by tables of L · d/2 cosines
// and sines (pairs (x0, x1) -> (x0·c - x1·s, x0·s + x1·c)), returned with the
// heads first, [B, heads, L, d]: bit for bit the transposed result of the
// same arithmetic in MLX operations, without the intermediate arrays.
array ropeHeadsFirst(const array& x, const array& cosTable, const array& sinTable, mx::StreamOrDevice s = {});

// The start of every kernel's eval_cpu: checks that the inputs are dense
// float32 (else throws, naming `what`), gives `out` its memory (the first
// input's when `donate` and MLX may reuse it) and registers inputs and output
// with the stream's command encoder, which it returns.
mx::cpu::CommandEncoder& beginKernel(const mx::Stream& stream, const std::vector<array>& inputs, array& out,
                                     const char* what, bool donate);
// The same without the check, for kernels that take other element types and
// check their inputs themselves.
mx::cpu::CommandEncoder& registerKernel(const mx::Stream& stream, const std::vector<array>& inputs, array& out,
                                        bool donate);
// Whether a's rows (every axis but the last one) are dense rows at one
// distance from each other, `stride` values (at least the row width), as a
// part of a matrix's columns is; then sets `stride`.
bool evenlySpacedRows(const array& a, size_t& stride);

// Wall time of the kernels' tasks by kind, for benchmarks. Off unless
// switched on (QUORVALE_KERNEL_TIMES=1 or setKernelTiming); when on, every
// kernel task adds its time under its kind ("norm", "attention", "bfloat16
// product 720x1536x8960", ...). The tasks of one stream run one after the
// other, so the kinds of a step add up to about its time; what is left is
// MLX's own operations.
struct KernelTime {
  std::string kind;
  long calls = 0;
  double seconds = 0;
};
bool kernelTimingOn();
void setKernelTiming(bool on);
void addKernelTime(const std::string& kind, double seconds);
// The times gathered since the last call, by kind; clears them.
std::vector<KernelTime> takeKernelTimes();

// Adds the time from its construction to its end under `kind` when timing
// is on (kind nullptr: not timed).
class KernelTimer {
 public:
  explicit KernelTimer(const char* kind) : kind_(kernelTimingOn() ? kind : nullptr) {
    if (kind_) start_ = std::chrono::steady_clock::now();
  }
  ~KernelTimer() {
    if (kind_) addKernelTime(kind_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }
  KernelTimer(const KernelTimer&) = delete;
  KernelTimer& operator=(const KernelTimer&) = delete;

 private:
  const char* kind_;
  std::chrono::steady_clock::time_point start_;
};

// The kernels on plain buffers (in and out may be the same buffer).
void activateBuffer(Activation kind, const float* in, float* out, size_t n);
void softmaxRows(const float* in, float* out, size_t rows, size_t cols);
// The same on the calling thread alone (for callers that are parts of a
// parallel job themselves).
void activateHere(Activation kind, const float* in, float* out, size_t n);
void softmaxRowsHere(const float* in, float* out, size_t rows, size_t cols);
// y + bias, then the activation (kNoActivation: none), in place on a block of
// rows × cols values with row stride ld, on the calling thread; bias may be
// null.
inline constexpr int kNoActivation = -1;
void biasActivationBlock(float* y, size_t ld, size_t rows, size_t cols, const float* bias, int act);
// out = x + y · gate (or x + y when gate is null) over rows of cols values,
// row r taking gate row r / rowsPerGate; split over the worker pool.
void residualRows(const float* x, const float* y, const float* gate, float* out, size_t rows, size_t cols,
                  size_t rowsPerGate);

}  // namespace qv::avatar
