#include "avatar/ops/gemm_bf16.hpp"

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include "avatar/errors.hpp"
#include "avatar/ops/vector_kernels.hpp"
#include "avatar/ops/worker_pool.hpp"

#ifdef QV_HAVE_DNNL
#include <oneapi/dnnl/dnnl.hpp>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define QV_BF16_X86 1
#endif

namespace qv::avatar {

// ------------------------------------------------------------------ conversion

namespace {

inline uint16_t floatToBf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((u >> 16) | 0x40u);  // quiet NaN
  if ((u & 0x7f800000u) == 0) return static_cast<uint16_t>((u >> 16) & 0x8000u);         // subnormal -> ±0
  u += 0x7fffu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}

void toBf16Scalar(const float* in, uint16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = floatToBf16(in[i]);
}

#ifdef QV_BF16_X86
__attribute__((target("avx512f,avx512bf16,avx512vl"))) void toBf16Avx512(const float* in, uint16_t* out,
                                                                           size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m512bh v = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(in + i + 16), _mm512_loadu_ps(in + i));
    _mm512_storeu_si512(reinterpret_cast<void*>(out + i), reinterpret_cast<__m512i>(v));
  }
  for (; i < n; ++i) {
    __m128bh v = _mm_cvtneps_pbh(_mm_set1_ps(in[i]));
    out[i] = static_cast<uint16_t>(_mm_extract_epi16(reinterpret_cast<__m128i>(v), 0));
  }
}

bool cpuConvertsBf16() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512bf16") && __builtin_cpu_supports("avx512vl");
}
const bool kHardwareConversion = cpuConvertsBf16();
#endif

void toBf16Part(const float* in, uint16_t* out, size_t n) {
#ifdef QV_BF16_X86
  if (kHardwareConversion) return toBf16Avx512(in, out, n);
#endif
  toBf16Scalar(in, out, n);
}

}  // namespace

void floatsToBf16(const float* in, uint16_t* out, size_t n) {
  // Parts of 64 Ki values over the team: the activations of a large product
  // take a few milliseconds on one core.
  constexpr size_t kPart = size_t{1} << 16;
  const long parts = static_cast<long>((n + kPart - 1) / kPart);
  if (parts <= 1) return toBf16Part(in, out, n);
  ops::runOnTeam([&] {
#pragma omp parallel for schedule(static)
    for (long p = 0; p < parts; ++p) {
      const size_t begin = static_cast<size_t>(p) * kPart;
      toBf16Part(in + begin, out + begin, std::min(kPart, n - begin));
    }
  });
}

#ifdef QV_HAVE_DNNL

// ------------------------------------------------------------------ oneDNN

namespace {

using dnnl::memory;
using Dims = memory::dims;

dnnl::engine& cpuEngine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

// One stream per thread that runs products (the team's host; a thread inside
// a parallel region that multiplies runs its product there, alone).
dnnl::stream& threadStream() {
  thread_local dnnl::stream stream(cpuEngine());
  return stream;
}

bool hasIsa(dnnl::cpu_isa effective, dnnl::cpu_isa wanted) {
  const auto e = static_cast<unsigned>(effective), w = static_cast<unsigned>(wanted);
  return (e & w) == w;
}

bool detectSupport() {
  try {
    // AVX512-BF16 is the least that multiplies bfloat16 in hardware (AMX
    // implies it); below that oneDNN emulates and float32 is faster.
    return hasIsa(dnnl::get_effective_cpu_isa(), dnnl::cpu_isa::avx512_core_bf16);
  } catch (const dnnl::error&) {
    return false;
  }
}

// The scratch memory of every product is the executing thread's own
// (scratchpad_mode::user): with the library's shared one, a primitive run by
// several threads at once (a product started inside a parallel region beside
// the host's) has them write over each other's partial sums.
dnnl::matmul::primitive_desc matmulDesc(const memory::desc& src, const memory::desc& weights,
                                        const memory::desc& dst, const memory::desc* bias = nullptr) {
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
#if DNNL_VERSION_MAJOR >= 3
  if (bias) return dnnl::matmul::primitive_desc(cpuEngine(), src, weights, *bias, dst, attr);
  return dnnl::matmul::primitive_desc(cpuEngine(), src, weights, dst, attr);
#else
  if (bias) return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, *bias, dst), attr, cpuEngine());
  return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, dst), attr, cpuEngine());
#endif
}

memory::desc srcDesc(Dims::value_type rows, Dims::value_type in) {
  return memory::desc({rows, in}, memory::data_type::bf16, memory::format_tag::ab);
}
memory::desc dstDesc(Dims::value_type rows, Dims::value_type out) {
  return memory::desc({rows, out}, memory::data_type::f32, memory::format_tag::ab);
}
memory::desc biasDesc(Dims::value_type out) {
  return memory::desc({1, out}, memory::data_type::f32, memory::format_tag::ab);
}

}  // namespace

class Bf16Weight {
 public:
  Bf16Weight(const float* data, int out, int in) : out_(out), in_(in) {
    // The packed layout oneDNN prefers for this weight (it does not depend
    // on the row count of the activations).
    const memory::desc any({in, out}, memory::data_type::bf16, memory::format_tag::any);
    auto pd = matmulDesc(srcDesc(kLayoutRows, in), any, dstDesc(kLayoutRows, out));
    layout_ = pd.weights_desc();
    packed_ = memory(layout_, cpuEngine());
    // [out, in] row-major is the transposed [in, out] matrix ("ba").
    memory plain({{in, out}, memory::data_type::f32, memory::format_tag::ba}, cpuEngine(), const_cast<float*>(data));
    ops::runOnTeam([&] {
      dnnl::reorder(plain, packed_).execute(threadStream(), plain, packed_);
      threadStream().wait();
    });
  }

  int rows() const { return out_; }
  int cols() const { return in_; }

  // y [rows, out] = x [rows, in] · wᵀ (+ bias [out] when given: added to
  // each float32 sum, the one rounding of a separate addition); x already
  // in bfloat16.
  void multiply(const uint16_t* x, float* y, int rows, const float* bias = nullptr) const {
    const Product& p = primitiveFor(rows, bias != nullptr);
    ops::runOnTeam([&] {
      memory src(srcDesc(rows, in_), cpuEngine(), const_cast<uint16_t*>(x));
      memory dst(dstDesc(rows, out_), cpuEngine(), y);
      thread_local std::vector<uint8_t> scratch;
      if (scratch.size() < p.scratch.get_size()) scratch.resize(p.scratch.get_size());
      memory scratchMem(p.scratch, cpuEngine(), scratch.data());
      std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src},
                                           {DNNL_ARG_WEIGHTS, packed_},
                                           {DNNL_ARG_DST, dst},
                                           {DNNL_ARG_SCRATCHPAD, scratchMem}};
      if (bias) args.emplace(DNNL_ARG_BIAS, memory(biasDesc(out_), cpuEngine(), const_cast<float*>(bias)));
      p.matmul.execute(threadStream(), args);
      threadStream().wait();
    });
  }

 private:
  static constexpr int kLayoutRows = 256;

  // One primitive per row count (a chunk brings a handful: tokens, context
  // rows, the time embedding) and with or without bias, built on first use.
  struct Product {
    dnnl::matmul matmul;
    memory::desc scratch;
  };
  const Product& primitiveFor(int rows, bool bias) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::pair<int, bool> key{rows, bias};
    auto it = primitives_.find(key);
    if (it == primitives_.end()) {
      const memory::desc b = biasDesc(out_);
      auto pd = matmulDesc(srcDesc(rows, in_), layout_, dstDesc(rows, out_), bias ? &b : nullptr);
      it = primitives_.emplace(key, Product{dnnl::matmul(pd), pd.scratchpad_desc()}).first;
    }
    return it->second;
  }

  int out_, in_;
  memory::desc layout_;
  memory packed_;
  mutable std::mutex mutex_;
  mutable std::map<std::pair<int, bool>, Product> primitives_;
};

bool bf16ProductsSupported() {
  static const bool supported = detectSupport();
  return supported;
}

bool bf16ProductsOnTiles() {
  static const bool tiles = [] {
    try {
      return bf16ProductsSupported() && hasIsa(dnnl::get_effective_cpu_isa(), dnnl::cpu_isa::avx512_core_amx);
    } catch (const dnnl::error&) {
      return false;
    }
  }();
  return tiles;
}

std::shared_ptr<const Bf16Weight> packBf16Weight(const array& weight) {
  require(bf16ProductsSupported(), "bfloat16 products are not supported on this machine");
  require(weight.ndim() == 2 && weight.size() > 0 && weight.dtype() == mx::float32,
          "bfloat16 weight: a non-empty float32 matrix [out, in] is required");
  array w = mx::contiguous(weight);
  mx::eval(w);
  // Packed by the team (Bf16Weight's reorder runs on its host).
  try {
    return std::make_shared<const Bf16Weight>(w.data<float>(), w.shape(0), w.shape(1));
  } catch (const dnnl::error& e) {
    throw PreconditionError(std::string("bfloat16 weight: ") + e.what());
  }
}

namespace {

// The kind a product's time is added under when the kernels time themselves
// ("bfloat16 product 720x1536x8960"); empty when they do not.
std::string timingKind(int rows, const Bf16Weight& w) {
  if (!kernelTimingOn()) return {};
  return "bfloat16 product " + std::to_string(rows) + "x" + std::to_string(w.cols()) + "x" + std::to_string(w.rows());
}

class Bf16ProductKernel : public mx::UnaryPrimitive {
 public:
  Bf16ProductKernel(mx::Stream stream, std::shared_ptr<const Bf16Weight> w)
      : mx::UnaryPrimitive(stream), w_(std::move(w)) {}

  void eval_cpu(const std::vector<array>& inputs, array& out) override {
    const array& x = inputs[0];
    const int rows = x.shape(0);
    const float* bias = inputs.size() > 1 ? inputs[1].data<float>() : nullptr;
    if (x.dtype() == mx::bfloat16) {
      // Rounded already: multiplied as it is.
      if (!x.flags().row_contiguous || (inputs.size() > 1 && inputs[1].dtype() != mx::float32))
        throw std::runtime_error("bfloat16 product: inputs must be dense");
      auto& encoder = registerKernel(stream(), inputs, out, false);
      encoder.dispatch([src = x.data<uint16_t>(), dst = out.data<float>(), w = w_, rows, bias]() {
        ops::runOnTeam([&] {
          const std::string kind = timingKind(rows, *w);
          KernelTimer timer(kind.empty() ? nullptr : kind.c_str());
          w->multiply(src, dst, rows, bias);
        });
      });
      return;
    }
    // A square product (as many outputs as inputs) writes its sums over its
    // float32 input when nothing else reads that: the input is read once, by
    // the conversion, and its memory, just visited, takes the sums sooner
    // than a buffer that no core has touched for a while.
    auto& encoder = beginKernel(stream(), inputs, out, "bfloat16 product", true);
    encoder.dispatch([src = x.data<float>(), dst = out.data<float>(), w = w_, rows, bias]() {
      // The conversion and the product in one visit to the team's host.
      ops::runOnTeam([&] {
        // The activations in bfloat16, in a buffer kept by the thread.
        thread_local std::vector<uint16_t> scratch;
        const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(w->cols());
        if (scratch.size() < n) scratch.resize(n);
        const std::string kind = timingKind(rows, *w);
        {
          KernelTimer timer(kind.empty() ? nullptr : "bfloat16 conversion");
          floatsToBf16(src, scratch.data(), n);
        }
        KernelTimer timer(kind.empty() ? nullptr : kind.c_str());
        w->multiply(scratch.data(), dst, rows, bias);
      });
    });
  }

  void eval_gpu(const std::vector<array>&, array&) override {
    throw std::runtime_error("bfloat16 product: CPU only");
  }

  const char* name() const override { return "QvBf16Product"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const Bf16ProductKernel*>(&other);
    return o != nullptr && o->w_ == w_;
  }

  std::vector<mx::Shape> output_shapes(const std::vector<array>& inputs) override {
    return {{inputs[0].shape(0), w_->rows()}};
  }

 private:
  std::shared_ptr<const Bf16Weight> w_;
};

// act(y) in bfloat16 (activationToBf16).
class Bf16ActivationKernel : public mx::UnaryPrimitive {
 public:
  Bf16ActivationKernel(mx::Stream stream, Activation act) : mx::UnaryPrimitive(stream), act_(act) {}

  void eval_cpu(const std::vector<array>& inputs, array& out) override {
    const array& y = inputs[0];
    if (y.dtype() != mx::float32 || !y.flags().row_contiguous)
      throw std::runtime_error("bfloat16 activation: input must be dense float32");
    auto& encoder = registerKernel(stream(), inputs, out, false);
    encoder.dispatch([src = y.data<float>(), dst = out.data<uint16_t>(), n = y.size(), act = act_]() {
      KernelTimer timer("activation to bfloat16");
      // Parts small enough for their float32 activations to stay in cache.
      constexpr size_t kPart = size_t{1} << 14;
      ops::parallelRanges(n, kPart, [&](size_t b, size_t e) {
        thread_local std::vector<float> part;
        part.resize(kPart);
        activateHere(act, src + b, part.data(), e - b);
        toBf16Part(part.data(), dst + b, e - b);
      });
    });
  }

  void eval_gpu(const std::vector<array>&, array&) override {
    throw std::runtime_error("bfloat16 activation: CPU only");
  }

  const char* name() const override { return "QvBf16Activation"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const Bf16ActivationKernel*>(&other);
    return o != nullptr && o->act_ == act_;
  }

  std::vector<mx::Shape> output_shapes(const std::vector<array>& inputs) override { return {inputs[0].shape()}; }

 private:
  Activation act_;
};

}  // namespace

array activationToBf16(const array& y, Activation act, mx::StreamOrDevice s) {
  require(y.dtype() == mx::float32, "bfloat16 activation: input must be float32");
  const mx::Stream stream = mx::to_stream(s);
  require(stream.device == mx::Device::cpu, "bfloat16 activation: CPU only");
  array dense = mx::contiguous(y, false, stream);
  return array(y.shape(), mx::bfloat16, std::make_shared<Bf16ActivationKernel>(stream, act), {dense});
}

array bf16Product(const array& x, const std::shared_ptr<const Bf16Weight>& w, const std::optional<array>& bias,
                  mx::StreamOrDevice s) {
  require(w != nullptr, "bfloat16 product: no weight");
  require(x.ndim() >= 1 && x.shape(-1) == w->cols(), "bfloat16 product: input width does not match the weight");
  require(x.dtype() == mx::float32 || x.dtype() == mx::bfloat16, "bfloat16 product: input must be float32 or bfloat16");
  require(!bias || (bias->ndim() == 1 && bias->shape(0) == w->rows() && bias->dtype() == mx::float32),
          "bfloat16 product: the bias must be float32 [out]");
  const mx::Stream stream = mx::to_stream(s);
  require(stream.device == mx::Device::cpu, "bfloat16 product: CPU only");
  mx::Shape outShape = x.shape();
  outShape.back() = w->rows();
  if (x.size() == 0) return mx::zeros(outShape, mx::float32, stream);
  std::vector<array> inputs{mx::contiguous(mx::reshape(x, {-1, w->cols()}, stream), false, stream)};
  if (bias) inputs.push_back(mx::contiguous(*bias, false, stream));
  const mx::Shape flatShape{inputs[0].shape(0), w->rows()};
  array y(flatShape, mx::float32, std::make_shared<Bf16ProductKernel>(stream, w), std::move(inputs));
  return mx::reshape(y, outShape, stream);
}

#else  // no oneDNN in this build

array activationToBf16(const array&, Activation, mx::StreamOrDevice) {
  throw PreconditionError("bfloat16 products are not built in (oneDNN was not found)");
}

class Bf16Weight {};

bool bf16ProductsSupported() { return false; }
bool bf16ProductsOnTiles() { return false; }

std::shared_ptr<const Bf16Weight> packBf16Weight(const array&) {
  throw PreconditionError("bfloat16 products are not built in (oneDNN was not found)");
}

array bf16Product(const array&, const std::shared_ptr<const Bf16Weight>&, const std::optional<array>&,
                  mx::StreamOrDevice) {
  throw PreconditionError("bfloat16 products are not built in (oneDNN was not found)");
}

#endif

}  // namespace qv::avatar
