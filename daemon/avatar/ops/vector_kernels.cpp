// Vectorised kernels (see vector_kernels.hpp), each written once over a
// width-generic vector type (ops/simd.hpp, ops/kernel_bodies.inc) and
// compiled for AVX-512, for AVX2 with FMA and for plain scalar code; the set
// the CPU runs is chosen at run time.
//
// The exponential is MLX's CPU one: e^x = 2^i · p(f) with i = floor(x·log2(e)
// + 1/2) (the sum taken exactly), f the rest and p a degree-6 polynomial in
// fused multiply-adds; NaN stays NaN, x > 88 gives infinity, x < -88 zero.
// This file is compiled without contraction of multiplies and adds into
// FMAs, so every rounding is the one written here.
#include "avatar/ops/vector_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include "avatar/ops/simd.hpp"
#include "avatar/ops/worker_pool.hpp"

namespace qv::avatar {

namespace {

// These constants sit in the enclosing namespace so that each included copy of the kernel bodies
// (scalar, avx2, avx512) finds the same values.
constexpr float kLog2e = 1.442695f;
constexpr float kExpHigh = 88.0f;
constexpr float kExpLow = -88.0f;
// Polynomial coefficients of the exponential described above, kept as single-precision literals so
// every instruction set rounds from the same values.
constexpr float kP0 = 1.535336188319500e-4f;
constexpr float kP1 = 1.339887440266574e-3f;
constexpr float kP2 = 9.618437357674640e-3f;
constexpr float kP3 = 5.550332471162809e-2f;
constexpr float kP4 = 2.402264791363012e-1f;
constexpr float kP5 = 6.931472028550421e-1f;
// GeluSigmoid is x·σ(1.702·x), as activateReference spells out with MLX operations.
constexpr float kGeluSigmoidScale = 1.702f;
// Not constexpr because std::sqrt is not; it is computed in double and rounded once to float, the
// same value the erf form of GELU uses.
const float kInvSqrt2 = static_cast<float>(1.0 / std::sqrt(2.0));
// erf(x) ≈ 1 - t·(a1 + t·(a2 + ...))·e^(-x²), t = 1 / (1 + p·|x|).
constexpr float kErfP = 0.3275911f;
constexpr float kErfA5 = 1.061405429f;
constexpr float kErfA4 = -1.453152027f;
constexpr float kErfA3 = 1.421413741f;
constexpr float kErfA2 = -0.284496736f;
constexpr float kErfA1 = 0.254829592f;


// Copied by value into each dispatched task, so the pointers it holds must stay valid until the
// task runs; the encoder registration keeps the arrays alive.
struct NormParams {
  bool rms = false;      // root mean square instead of layer normalisation
  float eps = 1e-5f;
  const float* weight = nullptr;
  const float* bias = nullptr;
  const float* scale = nullptr;  // modulation, one row of dim values per group
  const float* shift = nullptr;
  // The number of consecutive rows that share one scale and shift row; for x [2, 10, dim] with
  // scale [2, 1, dim] it is 20 / 2 = 10.
  size_t rowsPerGroup = 0;
  size_t inStride = 0;  // values from one input row to the next (0: the row width)
};

// The dimensions of the rotary input in its own order [batch, tokens, heads, d].
struct RopeShape {
  size_t batch, tokens, heads, d;
};

// The kernels of one instruction set.
struct KernelSet {
  void (*activate)(Activation kind, const float* in, float* out, size_t n);
  void (*softmaxRows)(const float* in, float* out, size_t rows, size_t cols);
  void (*normRows)(const float* in, float* out, size_t r0, size_t r1, size_t cols, const NormParams& p);
  void (*ropeTokens)(const float* x, float* out, const float* c, const float* s, const RopeShape& r, size_t t0,
                     size_t t1);
  // act is an Activation cast to int, or kNoActivation for bias alone.
  void (*biasActivation)(float* y, size_t ld, size_t rows, size_t cols, const float* bias, int act);
  // g may be null, in which case the kernel adds y without a gate (see residualRows).
  void (*residual)(const float* x, const float* y, const float* g, float* out, size_t n);
};

namespace scalar {
using V = ops::simd::F32x1;
#include "avatar/ops/kernel_bodies.inc"
}  // namespace scalar

#ifdef QV_SIMD_X86
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
using V = ops::simd::F32x8;
#include "avatar/ops/kernel_bodies.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx2,fma")
namespace avx512 {
using V = ops::simd::F32x16;
#include "avatar/ops/kernel_bodies.inc"
}  // namespace avx512
#pragma GCC pop_options
#endif

// ------------------------------------------------------------------ dispatch

VectorIsa detectIsa() {
#ifdef QV_SIMD_X86
  // Initialises the CPU feature data explicitly, because this runs during static initialisation,
  // possibly before the runtime has done so.
  __builtin_cpu_init();
  // AVX-512 needs both F and DQ, the same extensions F32x16's functions are compiled for.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return VectorIsa::Avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return VectorIsa::Avx2;
#endif
  return VectorIsa::Scalar;
}

// Detected once at start; the declarations below rely on it being initialised first, which holds
// within one translation unit.
const VectorIsa kBestIsa = detectIsa();

// QUORVALE_VECTOR_ISA (avx512, avx2 or scalar) lowers the instruction set at
// start, to time or test a lesser CPU's code on this one.
VectorIsa isaFromEnvironment() {
  const char* v = std::getenv("QUORVALE_VECTOR_ISA");
  VectorIsa isa = kBestIsa;
  if (v != nullptr) {
    const std::string name(v);
    if (name == "avx2") isa = VectorIsa::Avx2;
    else if (name == "scalar") isa = VectorIsa::Scalar;
  }
  // The enum's ordinals rank the sets: a request ranked above what the CPU supports is replaced by
  // kBestIsa, and unknown names or "avx512" keep kBestIsa.
  return static_cast<int>(isa) > static_cast<int>(kBestIsa) ? kBestIsa : isa;
}

// Atomic so setVectorIsa can change it while other threads run kernels; every entry point reads it
// once and keeps that table for the whole call.
std::atomic<VectorIsa> currentIsa{isaFromEnvironment()};

// On non-x86 builds only the scalar table exists, so this always returns it.
const KernelSet& kernels() {
#ifdef QV_SIMD_X86
  switch (currentIsa.load()) {
    case VectorIsa::Avx512: return avx512::kernelSet;
    case VectorIsa::Avx2: return avx2::kernelSet;
    case VectorIsa::Scalar: break;
  }
#endif
  return scalar::kernelSet;
}

// ------------------------------------------------------------------ pooled kernels

// Elements per part: enough to outweigh waking a worker.
constexpr size_t kPartElements = 1 << 16;

// Rows per parallel part so that each part holds about 65536 values: 1024 columns gives 64 rows,
// and a row wider than 65536 gives 1 row; zero columns is treated as one.
size_t rowsPerPart(size_t cols) { return std::max<size_t>(1, kPartElements / std::max<size_t>(1, cols)); }

void normRows(const float* in, float* out, size_t rows, size_t cols, const NormParams& p) {
  const KernelSet& k = kernels();
  // k is read once before the job, so every part of one call uses the same instruction set even if
  // the choice changes meanwhile.
  ops::parallelRanges(rows, rowsPerPart(cols), [&](size_t r0, size_t r1) { k.normRows(in, out, r0, r1, cols, p); });
}

void ropeRows(const float* x, float* out, const float* c, const float* s, const RopeShape& r) {
  const KernelSet& k = kernels();
  // Parts are ranges of (batch, token) pairs, each pair covering heads · d values of input.
  ops::parallelRanges(r.batch * r.tokens, rowsPerPart(r.heads * r.d),
                      [&](size_t t0, size_t t1) { k.ropeTokens(x, out, c, s, r, t0, t1); });
}

void biasActivationRows(const float* in, float* out, const float* bias, size_t rows, size_t cols, int act) {
  const KernelSet& k = kernels();
  ops::parallelRanges(rows, rowsPerPart(cols), [&](size_t r0, size_t r1) {
    // Without a donated buffer the output is separate, so each part first copies its own rows and
    // then applies bias and activation in place; with donation in == out and the copy is skipped.
    if (in != out) std::memcpy(out + r0 * cols, in + r0 * cols, (r1 - r0) * cols * sizeof(float));
    k.biasActivation(out + r0 * cols, cols, r1 - r0, cols, bias, act);
  });
}

}  // namespace

namespace {

// Timing is on only when the variable is exactly "1"; any other value leaves it off.
bool timingFromEnvironment() {
  const char* v = std::getenv("QUORVALE_KERNEL_TIMES");
  return v != nullptr && std::string(v) == "1";
}

std::atomic<bool> timingOn{timingFromEnvironment()};
std::mutex timesMutex;
std::map<std::string, KernelTime>& times() {
  // Allocated and never freed, so the map outlives static destruction and timers that finish late
  // at exit still find it.
  static auto* t = new std::map<std::string, KernelTime>();
  return *t;
}

}  // namespace

// Relaxed ordering suffices: the value is a lone switch and orders no other data.
bool kernelTimingOn() { return timingOn.load(std::memory_order_relaxed); }
void setKernelTiming(bool on) { timingOn.store(on); }

// The first call for a kind creates its entry with zero calls and seconds; later calls add to it,
// all under timesMutex.
void addKernelTime(const std::string& kind, double seconds) {
  std::lock_guard<std::mutex> lock(timesMutex);
  KernelTime& t = times()[kind];
  t.kind = kind;
  ++t.calls;
  t.seconds += seconds;
}

// Returns the totals and clears them in one locked step, so no time is counted twice or lost
// between the copy and the clear.
std::vector<KernelTime> takeKernelTimes() {
  std::lock_guard<std::mutex> lock(timesMutex);
  std::vector<KernelTime> out;
  for (auto& [kind, t] : times()) out.push_back(t);
  times().clear();
  return out;
}

namespace {

// The elements of a strided array in row-major order.
void gatherDense(const float* src, const std::vector<int64_t>& shape, const std::vector<int64_t>& strides,
                 float* dst) {
  // Walks the elements like an odometer, keeping a running offset: shape [2, 3] with strides [1,
  // 2] reads offsets 0, 2, 4, 1, 3, 5.
  const size_t n = shape.size();
  std::vector<int64_t> index(n, 0);
  size_t total = 1;
  for (int64_t d : shape) total *= static_cast<size_t>(d);
  int64_t offset = 0;
  for (size_t i = 0; i < total; ++i) {
    dst[i] = src[offset];
    // Steps the innermost axis first; a wrap carries into the next axis outward.
    for (size_t axis = n; axis-- > 0;) {
      offset += strides[axis];
      if (++index[axis] < shape[axis]) break;
      // On a wrap, undoes the whole extent this axis travelled and resets its index before the
      // next axis advances.
      offset -= strides[axis] * shape[axis];
      index[axis] = 0;
    }
  }
}

}  // namespace

// Detects rows that can be read in place with a fixed step: shape [4, 8] with strides [24, 1]
// gives stride 24, and [2, 3, 8] with strides [72, 24, 1] also gives 24, since 72 = 24 · 3.
bool evenlySpacedRows(const array& a, size_t& stride) {
  const int n = static_cast<int>(a.ndim());
  if (n < 2 || a.shape(-1) == 0 || a.strides()[n - 1] != 1) return false;
  // The rows are every axis but the last, flattened: their distance is the
  // stride of the innermost such axis longer than 1, and each outer one
  // longer than 1 must step over all the rows inside it.
  int64_t distance = -1, expected = 0;
  for (int i = n - 2; i >= 0; --i) {
    if (a.shape(i) == 1) continue;
    if (distance < 0) distance = expected = a.strides()[i];
    if (a.strides()[i] != expected) return false;
    expected *= a.shape(i);
  }
  if (distance < 0) distance = a.shape(-1);  // a single row
  if (distance < a.shape(-1)) return false;   // rows that overlap
  stride = static_cast<size_t>(distance);
  return true;
}

// Rejects inputs that are not dense float32 before anything is allocated, naming the kernel in the
// message.
mx::cpu::CommandEncoder& beginKernel(const mx::Stream& stream, const std::vector<array>& inputs, array& out,
                                     const char* what, bool donate) {
  for (const array& a : inputs)
    if (a.dtype() != mx::float32 || !a.flags().row_contiguous)
      throw std::runtime_error(std::string(what) + ": inputs must be dense float32");
  return registerKernel(stream, inputs, out, donate);
}

mx::cpu::CommandEncoder& registerKernel(const mx::Stream& stream, const std::vector<array>& inputs, array& out,
                                        bool donate) {
  // The output reuses the first input's buffer only when it is donatable and the same size, so the
  // kernel then reads and writes one buffer; otherwise a new buffer is allocated.
  const array& in = inputs[0];
  if (donate && in.is_donatable() && in.itemsize() == out.itemsize() && in.size() == out.size())
    out.copy_shared_buffer(in);
  else
    out.set_data(mx::allocator::malloc(out.nbytes()));
  auto& encoder = mx::cpu::get_command_encoder(stream);
  // Registers every input and the output with the stream's encoder so their buffers are tracked
  // for the dispatched task.
  for (const array& a : inputs) encoder.set_input_array(a);
  encoder.set_output_array(out);
  return encoder;
}

namespace {

// Rotary embedding of x [B, L, n, d] with flattened cos and sin tables of L · d/2 values, written
// heads first as [B, n, L, d]. Its output is laid out differently from its input, so it is
// registered without donation and never writes over input it has not read yet.
class RopeKernel : public mx::UnaryPrimitive {
 public:
  explicit RopeKernel(mx::Stream stream) : mx::UnaryPrimitive(stream) {}

  void eval_cpu(const std::vector<array>& inputs, array& out) override {
    const array& x = inputs[0];
    auto& encoder = beginKernel(stream(), inputs, out, "rotary kernel", false);
    const RopeShape shape{static_cast<size_t>(x.shape(0)), static_cast<size_t>(x.shape(1)),
                          static_cast<size_t>(x.shape(2)), static_cast<size_t>(x.shape(3))};
    // The task captures raw data pointers; it runs later on the stream, after the encoder has
    // registered the arrays.
    encoder.dispatch([src = x.data<float>(), dst = out.data<float>(), c = inputs[1].data<float>(),
                      s = inputs[2].data<float>(), shape]() {
      KernelTimer timer("rotary");
      ropeRows(src, dst, c, s, shape);
    });
  }

  void eval_gpu(const std::vector<array>&, array&) override { throw std::runtime_error("rotary kernel: CPU only"); }

  const char* name() const override { return "QvRopeKernel"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    return dynamic_cast<const RopeKernel*>(&other) != nullptr;
  }

  std::vector<mx::Shape> output_shapes(const std::vector<array>& inputs) override {
    const array& x = inputs[0];
    // Swaps the token and head axes: [B, L, n, d] becomes [B, n, L, d].
    return {{x.shape(0), x.shape(2), x.shape(1), x.shape(3)}};
  }
};



class BiasActivationKernel : public mx::UnaryPrimitive {
 public:
  BiasActivationKernel(mx::Stream stream, int act) : mx::UnaryPrimitive(stream), act_(act) {}

  void eval_cpu(const std::vector<array>& inputs, array& out) override {
    const array& in = inputs[0];
    auto& encoder = beginKernel(stream(), inputs, out, "bias kernel", true);
    // Every leading axis is flattened into rows: a [2, 5, 64] output gives 10 rows of 64.
    const size_t cols = static_cast<size_t>(out.shape(-1));
    encoder.dispatch([src = in.data<float>(), dst = out.data<float>(), bias = inputs[1].data<float>(),
                      rows = out.size() / cols, cols, act = act_]() {
      KernelTimer timer("bias and activation");
      biasActivationRows(src, dst, bias, rows, cols, act);
    });
  }

  void eval_gpu(const std::vector<array>&, array&) override { throw std::runtime_error("bias kernel: CPU only"); }

  const char* name() const override { return "QvBiasActivationKernel"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const BiasActivationKernel*>(&other);
    // Two nodes count as the same operation only with the same activation.
    return o != nullptr && o->act_ == act_;
  }

  std::vector<mx::Shape> output_shapes(const std::vector<array>& inputs) override { return {inputs[0].shape()}; }

 private:
  int act_;
};

// ------------------------------------------------------------------ MLX operation

enum class KernelOp { Sigmoid, Silu, GeluSigmoid, GeluErf, Softmax };

class VectorKernel : public mx::UnaryPrimitive {
 public:
  VectorKernel(mx::Stream stream, KernelOp op) : mx::UnaryPrimitive(stream), op_(op) {}

  void eval_cpu(const std::vector<array>& inputs, array& out) override {
    const array& in = inputs[0];
    auto& encoder = beginKernel(stream(), inputs, out, "vector kernel", true);
    const size_t n = out.size();
    // A 0-d output is treated as one column; softmaxLastAxis never sends one here.
    const size_t cols = out.ndim() == 0 ? 1 : static_cast<size_t>(out.shape(-1));
    encoder.dispatch([src = in.data<float>(), dst = out.data<float>(), n, cols, op = op_]() {
      KernelTimer timer(op == KernelOp::Softmax ? "softmax" : "activation");
      switch (op) {
        case KernelOp::Sigmoid: return activateBuffer(Activation::Sigmoid, src, dst, n);
        case KernelOp::Silu: return activateBuffer(Activation::Silu, src, dst, n);
        case KernelOp::GeluSigmoid: return activateBuffer(Activation::GeluSigmoid, src, dst, n);
        case KernelOp::GeluErf: return activateBuffer(Activation::GeluErf, src, dst, n);
        // Softmax runs over n / cols rows of cols values; the activations treat the buffer as
        // flat.
        case KernelOp::Softmax: return softmaxRows(src, dst, n / cols, cols);
      }
    });
  }

  void eval_gpu(const std::vector<array>&, array&) override {
    throw std::runtime_error("vector kernel: CPU only");
  }

  const char* name() const override { return "QvVectorKernel"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const VectorKernel*>(&other);
    return o != nullptr && o->op_ == op_;
  }

  std::vector<mx::Shape> output_shapes(const std::vector<array>& inputs) override { return {inputs[0].shape()}; }

 private:
  KernelOp op_;
};

// Layer or RMS normalisation of the rows of inputs[0]; then, in order, the
// weight, the bias, the modulation scale and shift as present.
class NormKernel : public mx::UnaryPrimitive {
 public:
  NormKernel(mx::Stream stream, bool rms, float eps, bool weight, bool bias, bool modulated)
      : mx::UnaryPrimitive(stream), rms_(rms), eps_(eps), weight_(weight), bias_(bias), modulated_(modulated) {}

  void eval_cpu(const std::vector<array>& inputs, array& out) override {
    // The input's rows may lie apart (a part of a joined product's columns),
    // read in place; an input of any other layout is copied dense first.
    const array& in = inputs[0];
    const size_t cols = static_cast<size_t>(out.shape(-1));
    size_t stride = cols;
    // Another layout: gathered dense in the task (its values are computed by
    // the tasks before it).
    std::vector<int64_t> gatherShape, gatherStrides;
    // A float32 input that is not dense is read in place when its rows are evenly spaced;
    // otherwise its shape and strides are kept for gathering. Other element types fall through to
    // the check below.
    if (in.dtype() == mx::float32 && !in.flags().row_contiguous && !evenlySpacedRows(in, stride)) {
      gatherShape.assign(in.shape().begin(), in.shape().end());
      gatherStrides.assign(in.strides().begin(), in.strides().end());
      // The gathered copy is dense, so its rows are cols apart.
      stride = cols;
    }
    // Only inputs[0] may be strided; weight, bias, scale and shift must be dense float32.
    for (size_t j = 0; j < inputs.size(); ++j)
      if (inputs[j].dtype() != mx::float32 || (j > 0 && !inputs[j].flags().row_contiguous))
        throw std::runtime_error("norm kernel: inputs must be dense float32");
    // Only a dense input may give its buffer to the output.
    auto& encoder = registerKernel(stream(), inputs, out, in.flags().row_contiguous);
    NormParams params;
    params.inStride = stride;
    params.rms = rms_;
    params.eps = eps_;
    // i walks the optional inputs in the order the builders push them: weight, bias, then scale
    // and shift.
    size_t i = 1;
    if (weight_) params.weight = inputs[i++].data<float>();
    if (bias_) params.bias = inputs[i++].data<float>();
    const size_t rows = out.size() / cols;
    if (modulated_) {
      const array& scale = inputs[i++];
      params.scale = scale.data<float>();
      params.shift = inputs[i++].data<float>();
      // One scale row per group of rows; for x [2, 10, dim] with scale [1, 1, dim] the group is
      // all 20 rows.
      params.rowsPerGroup = rows / (scale.size() / cols);
    }
    // params and the gather description are copied into the task, so nothing here must outlive
    // eval_cpu.
    encoder.dispatch([src = in.data<float>(), dst = out.data<float>(), rows, cols, params, gatherShape,
                      gatherStrides]() {
      KernelTimer timer(params.scale ? "modulated norm" : "norm");
      if (!gatherShape.empty()) {
        // The dense copy lives only while the task runs and is freed when normRows returns.
        std::vector<float> dense(rows * cols);
        gatherDense(src, gatherShape, gatherStrides, dense.data());
        return normRows(dense.data(), dst, rows, cols, params);
      }
      normRows(src, dst, rows, cols, params);
    });
  }

  void eval_gpu(const std::vector<array>&, array&) override { throw std::runtime_error("norm kernel: CPU only"); }

  const char* name() const override { return "QvNormKernel"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const NormKernel*>(&other);
    return o != nullptr && o->rms_ == rms_ && o->eps_ == eps_ && o->weight_ == weight_ && o->bias_ == bias_ &&
           o->modulated_ == modulated_;
  }

  std::vector<mx::Shape> output_shapes(const std::vector<array>& inputs) override { return {inputs[0].shape()}; }

 private:
  bool rms_;
  float eps_;
  bool weight_, bias_, modulated_;
};

// Only non-empty float32 arrays on the CPU use these kernels; anything else takes the MLX path.
bool kernelApplies(const array& x, const mx::Stream& stream) {
  return x.dtype() == mx::float32 && x.size() > 0 && stream.device == mx::Device::cpu;
}

array kernelOp(const array& x, KernelOp op, const mx::Stream& stream) {
  // A row-contiguous copy, or the array itself when already dense, satisfies beginKernel's check.
  array in = mx::contiguous(x, false, stream);
  return array(x.shape(), mx::float32, std::make_shared<VectorKernel>(stream, op), {in});
}

KernelOp opOf(Activation kind) {
  switch (kind) {
    case Activation::Sigmoid: return KernelOp::Sigmoid;
    case Activation::Silu: return KernelOp::Silu;
    case Activation::GeluSigmoid: return KernelOp::GeluSigmoid;
    case Activation::GeluErf: return KernelOp::GeluErf;
  }
  // Reached only for a value outside the enum; it falls back to sigmoid.
  return KernelOp::Sigmoid;
}

}  // namespace

VectorIsa bestVectorIsa() { return kBestIsa; }

VectorIsa vectorIsa() { return currentIsa.load(); }

VectorIsa setVectorIsa(VectorIsa isa) {
  // Clamps a request to the CPU's best and returns the set actually stored.
  if (static_cast<int>(isa) > static_cast<int>(kBestIsa)) isa = kBestIsa;
  currentIsa.store(isa);
  return isa;
}

const char* vectorIsaName(VectorIsa isa) {
  switch (isa) {
    case VectorIsa::Avx512: return "avx512";
    case VectorIsa::Avx2: return "avx2";
    case VectorIsa::Scalar: return "scalar";
  }
  return "scalar";
}

void activateBuffer(Activation kind, const float* in, float* out, size_t n) {
  const KernelSet& k = kernels();
  // Splits the flat buffer into parts of 65536 values on the worker pool; activateHere runs the
  // same kernel whole on the calling thread.
  ops::parallelRanges(n, kPartElements, [&](size_t b, size_t e) { k.activate(kind, in + b, out + b, e - b); });
}

void activateHere(Activation kind, const float* in, float* out, size_t n) { kernels().activate(kind, in, out, n); }

void softmaxRows(const float* in, float* out, size_t rows, size_t cols) {
  const KernelSet& k = kernels();
  ops::parallelRanges(rows, rowsPerPart(cols),
                      [&](size_t r0, size_t r1) { k.softmaxRows(in + r0 * cols, out + r0 * cols, r1 - r0, cols); });
}

// The Here variants skip the pool, for callers already running inside a parallel part.
void softmaxRowsHere(const float* in, float* out, size_t rows, size_t cols) { kernels().softmaxRows(in, out, rows, cols); }

// Runs on the calling thread over a block whose rows are ld values apart, so it can work on a tile
// inside a larger matrix.
void biasActivationBlock(float* y, size_t ld, size_t rows, size_t cols, const float* bias, int act) {
  kernels().biasActivation(y, ld, rows, cols, bias, act);
}

void residualRows(const float* x, const float* y, const float* gate, float* out, size_t rows, size_t cols,
                  size_t rowsPerGate) {
  const KernelSet& k = kernels();
  ops::parallelRanges(rows, rowsPerPart(cols), [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r)
      k.residual(x + r * cols, y + r * cols, gate ? gate + (r / rowsPerGate) * cols : nullptr, out + r * cols, cols);
  });
}

// The same activations composed of MLX operations, used whenever the kernel does not apply.
array activateReference(const array& x, Activation kind, mx::StreamOrDevice s) {
  switch (kind) {
    case Activation::Sigmoid: return mx::sigmoid(x, s);
    case Activation::Silu: return mx::multiply(x, mx::sigmoid(x, s), s);
    case Activation::GeluSigmoid:
      return mx::multiply(x, mx::sigmoid(mx::multiply(x, scalarLike(kGeluSigmoidScale, x), s), s), s);
    case Activation::GeluErf: {
      // GeluErf is 0.5 · x · (1 + erf(x / √2)); each scalar takes x's element type through
      // scalarLike.
      array inner = mx::erf(mx::multiply(x, scalarLike(1.0 / std::sqrt(2.0), x), s), s);
      return mx::multiply(mx::multiply(x, mx::add(inner, scalarLike(1.0, x), s), s), scalarLike(0.5, x), s);
    }
  }
  throw std::invalid_argument("unknown activation");
}

array activate(const array& x, Activation kind, mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  if (!kernelApplies(x, stream)) return activateReference(x, kind, stream);
  return kernelOp(x, opOf(kind), stream);
}

array softmaxLastAxis(const array& x, mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  // A 0-d input, or one the kernel cannot take, goes to MLX's softmax over the last axis with its
  // precise flag set.
  if (x.ndim() == 0 || !kernelApplies(x, stream)) return mx::softmax(x, std::vector<int>{-1}, true, stream);
  return kernelOp(x, KernelOp::Softmax, stream);
}

namespace {

// An absent optional counts as fitting; a present one must be float32 of shape [dim].
bool isVector(const std::optional<array>& a, int dim) {
  return !a || (a->dtype() == mx::float32 && a->ndim() == 1 && a->shape(0) == dim);
}

}  // namespace

array layerNorm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps,
                mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  // Weight and bias must be float32 vectors matching the row width; otherwise MLX's fast
  // layer_norm handles the call.
  if (x.ndim() == 0 || !kernelApplies(x, stream) || !isVector(weight, x.shape(-1)) || !isVector(bias, x.shape(-1)))
    return mx::fast::layer_norm(x, weight, bias, eps, stream);
  std::vector<array> inputs{mx::contiguous(x, false, stream)};
  if (weight) inputs.push_back(mx::contiguous(*weight, false, stream));
  if (bias) inputs.push_back(mx::contiguous(*bias, false, stream));
  return array(x.shape(), mx::float32,
               std::make_shared<NormKernel>(stream, false, eps, weight.has_value(), bias.has_value(), false),
               std::move(inputs));
}

array modulatedLayerNorm(const array& x, float eps, const array& scale, const array& shift, mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  // The kernel takes x [B, L, dim] with float32 scale and shift of equal shape [1 or B, 1, dim];
  // anything else is composed of MLX operations.
  const bool fits = x.ndim() == 3 && scale.ndim() == 3 && scale.shape() == shift.shape() &&
                    (scale.shape(0) == 1 || scale.shape(0) == x.shape(0)) && scale.shape(1) == 1 &&
                    scale.shape(2) == x.shape(2) && scale.dtype() == mx::float32 && shift.dtype() == mx::float32;
  if (!fits || !kernelApplies(x, stream))
    return mx::add(mx::multiply(mx::fast::layer_norm(x, std::nullopt, std::nullopt, eps, stream), scale, stream),
                   shift, stream);
  return array(x.shape(), mx::float32, std::make_shared<NormKernel>(stream, false, eps, false, false, true),
               {mx::contiguous(x, false, stream), mx::contiguous(scale, false, stream),
                mx::contiguous(shift, false, stream)});
}

array rmsNorm(const array& x, const array& weight, float eps, mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  if (x.ndim() == 0 || !kernelApplies(x, stream) || !isVector(weight, x.shape(-1)))
    return mx::fast::rms_norm(x, weight, eps, stream);
  return array(x.shape(), mx::float32, std::make_shared<NormKernel>(stream, true, eps, true, false, false),
               {x, mx::contiguous(weight, false, stream)});
}

array ropeHeadsFirst(const array& x, const array& cosTable, const array& sinTable, mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  // The kernel needs an even head width and float32 tables of L · d/2 values each.
  const bool fits = x.ndim() == 4 && x.shape(3) % 2 == 0 && cosTable.dtype() == mx::float32 &&
                    sinTable.dtype() == mx::float32 &&
                    cosTable.size() == static_cast<size_t>(x.shape(1)) * (x.shape(3) / 2) &&
                    sinTable.size() == cosTable.size();
  if (!fits || !kernelApplies(x, stream)) {
    // The same arithmetic in MLX operations.
    const int B = x.shape(0), L = x.shape(1), n = x.shape(2), d = x.shape(3);
    // Splits the last axis into pairs (2j, 2j+1); each pair is rotated by the angle for its token
    // and j, then interleaved back by the concatenate and reshape.
    array xr = mx::reshape(x, {B, L, n, d / 2, 2}, stream);
    array x0 = mx::slice(xr, {0, 0, 0, 0, 0}, {B, L, n, d / 2, 1}, stream);
    array x1 = mx::slice(xr, {0, 0, 0, 0, 1}, {B, L, n, d / 2, 2}, stream);
    array c = mx::reshape(cosTable, {1, L, 1, d / 2, 1}, stream), sn = mx::reshape(sinTable, {1, L, 1, d / 2, 1}, stream);
    array out0 = mx::subtract(mx::multiply(x0, c, stream), mx::multiply(x1, sn, stream), stream);
    array out1 = mx::add(mx::multiply(x0, sn, stream), mx::multiply(x1, c, stream), stream);
    array out = mx::reshape(mx::concatenate({out0, out1}, -1, stream), {B, L, n, d}, stream);
    // Transposes to [B, n, L, d], the layout RopeKernel produces.
    return mx::transpose(out, {0, 2, 1, 3}, stream);
  }
  // The tables are flattened to L · d/2 dense values, the layout the rotary kernel indexes.
  return array({x.shape(0), x.shape(2), x.shape(1), x.shape(3)}, mx::float32, std::make_shared<RopeKernel>(stream),
               {mx::contiguous(x, false, stream), mx::contiguous(mx::flatten(cosTable, stream), false, stream),
                mx::contiguous(mx::flatten(sinTable, stream), false, stream)});
}

array biasActivation(const array& y, const array& bias, std::optional<Activation> act, mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  // The kernel needs a float32 bias of one value per column; other shapes or types fall back to
  // MLX's add followed by the reference activation.
  const bool fits = y.ndim() >= 1 && bias.ndim() == 1 && bias.shape(0) == y.shape(-1) && bias.dtype() == mx::float32;
  if (!fits || !kernelApplies(y, stream)) {
    array z = mx::add(y, bias, stream);
    return act ? activateReference(z, *act, stream) : z;
  }
  return array(y.shape(), mx::float32,
               std::make_shared<BiasActivationKernel>(stream, act ? static_cast<int>(*act) : kNoActivation),
               {mx::contiguous(y, false, stream), mx::contiguous(bias, false, stream)});
}

}  // namespace qv::avatar
