// Matrix products, attention and residual additions on the worker pool.
//
// How the cores are shared. A product is cut into blocks of output columns
// (and of rows when the columns are few), more blocks than threads, which the
// threads of our pool claim one by one; each block is one single-threaded
// BLAS call followed by its bias and activation while the block is still in
// cache. The attention is cut the same way into (batch item, head, block of
// query rows) parts, each two single-threaded BLAS calls around the softmax.
// BLAS is held at one thread while our jobs call it (BlasOnOneThread).
//
// Measured on the 8-core machine this was written on (AVX-512, other builds
// running, so under load), a [720, 1536] x [1536, 8960] product 20 times:
// OpenBLAS on its 8 threads 0.25-0.8 s of system time and 0.7-1.2 million
// context switches (its threads yield in a loop while they wait for each
// other at the end of every product, and one descheduled thread holds up
// all); the same product in column blocks on 8 threads of our own, each block
// single-threaded OpenBLAS, the same wall time or less with 0.05 s of system
// time and about a thousand context switches. Threads of our pool that run
// out of blocks sleep on a condition variable, and a thread that is
// descheduled holds up only the block it is in, since the others claim the
// rest. Fewer BLAS threads (6 instead of 8) cut the system time too, but left
// a core idle on a quiet machine.
#include "avatar/ops/products.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include "avatar/errors.hpp"
#include "avatar/ops/gemm_bf16.hpp"
#include "avatar/ops/worker_pool.hpp"

// The BLAS in the process: Debian's OpenBLAS in daemon executables, else the
// reference BLAS that libmlx loads. Weak, so that a build without either
// links and takes MLX's products.
extern "C" {
__attribute__((weak)) void cblas_sgemm(int order, int transA, int transB, int m, int n, int k, float alpha,
                                       const float* a, int lda, const float* b, int ldb, float beta, float* c,
                                       int ldc);
__attribute__((weak)) void openblas_set_num_threads(int n);
__attribute__((weak)) int openblas_get_num_threads(void);
}

namespace qv::avatar::ops {

namespace {

constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;

bool haveBlas() { return cblas_sgemm != nullptr; }

ComputeType initialComputeType() {
  ComputeType wanted = ComputeType::BFloat16;
  const char* name = std::getenv("QUORVALE_COMPUTE_TYPE");
  try {
    wanted = parseComputeType(name);
  } catch (const PreconditionError& e) {
    // "warning: " marks a line the bridge relays to the application.
    std::fprintf(stderr, "warning: %s; products in float32\n", e.what());
    wanted = ComputeType::Float32;
  }
  // "auto" takes bfloat16 where it is the faster: on AMX tiles.
  const bool byName = name != nullptr && std::string(name) == "bfloat16";
  return wanted == ComputeType::BFloat16 && bf16ProductsSupported() && (byName || bf16ProductsOnTiles())
             ? ComputeType::BFloat16
             : ComputeType::Float32;
}

std::atomic<ComputeType>& currentType() {
  static std::atomic<ComputeType> type{initialComputeType()};
  return type;
}

// The packed copy of a weight prepared for bfloat16. Every product of it
// takes the packed copy, whatever its row count: the float32 weight may be
// gone (PreparedWeights::released), and with a few rows (time embeddings,
// the per-chunk audio projections) the product reads the weight once, so
// half the bytes make it faster too.
std::shared_ptr<const Bf16Weight> bf16WeightOf(const PreparedWeights& w) {
  if (w.type != ComputeType::BFloat16 || !w.packed) return nullptr;
  return std::static_pointer_cast<const Bf16Weight>(w.packed);
}

void requireDense(const array& a, const char* what) {
  if (a.dtype() != mx::float32 || !a.flags().row_contiguous)
    throw std::runtime_error(std::string(what) + ": inputs must be dense float32");
}

// ------------------------------------------------------------------ product blocks

struct Block {
  int r0, r1;  // rows of x
  int c0, c1;  // columns of the whole product
  int part;    // the part the columns belong to
};

// Blocks of a product [m, Σ parts]: a few per thread, so that a thread that
// is descheduled or slow delays only its own; columns in multiples of 16
// (the vector width of the BLAS kernels), never across two parts.
std::vector<Block> productBlocks(int m, int k, const std::vector<int>& parts) {
  int n = 0;
  for (int p : parts) n += p;
  const double flops = 2.0 * m * n * k;
  const int threads = static_cast<int>(poolThreads());
  // Below about two million multiply-adds waking the workers costs more than it saves.
  const int wanted = flops < 4e6 ? 1 : std::max(1, std::min(4 * threads, static_cast<int>(flops / 2e6)));
  constexpr int kMinCols = 64, kMinRows = 32;
  std::vector<Block> blocks;
  int start = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    const int width = parts[p];
    // This part's share of the blocks: columns first (every block of columns
    // packs its own weights once), rows when the columns are too few.
    const int partWanted = std::max(1, static_cast<int>(static_cast<long long>(wanted) * width / std::max(1, n)));
    const int colBlocks = std::min(partWanted, std::max(1, width / kMinCols));
    const int rowBlocks = std::max(1, std::min((partWanted + colBlocks - 1) / colBlocks, std::max(1, m / kMinRows)));
    for (int rb = 0; rb < rowBlocks; ++rb) {
      const int r0 = static_cast<int>(static_cast<long long>(m) * rb / rowBlocks);
      const int r1 = static_cast<int>(static_cast<long long>(m) * (rb + 1) / rowBlocks);
      for (int cb = 0; cb < colBlocks; ++cb) {
        int c0 = static_cast<int>(static_cast<long long>(width) * cb / colBlocks) / 16 * 16;
        int c1 = cb + 1 == colBlocks ? width : static_cast<int>(static_cast<long long>(width) * (cb + 1) / colBlocks) / 16 * 16;
        if (c1 > c0 && r1 > r0) blocks.push_back({r0, r1, start + c0, start + c1, static_cast<int>(p)});
      }
    }
    start += width;
  }
  return blocks;
}

// One block of a float32 product: c[rows, cols] (row stride ldc) = x[rows,
// k] · w[cols, k]ᵀ, on the calling thread; the block's first weight row is
// w's (offset by the caller).
void productBlock(int rows, int cols, int k, const float* x, const float* w, float* c, int ldc) {
  cblas_sgemm(kRowMajor, kNoTrans, kTrans, rows, cols, k, 1.0f, x, k, w, k, 0.0f, c, ldc);
}

// A float32 product. Inputs: x [m, k], weight [n, k], then the bias [n] when
// present. One output per part, or one output of all columns.
class ProductKernel : public mx::Primitive {
 public:
  ProductKernel(mx::Stream stream, std::vector<int> parts, bool split, bool bias, int act)
      : mx::Primitive(stream), parts_(std::move(parts)), split_(split), bias_(bias), act_(act) {}

  void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) override {
    for (const array& a : inputs) requireDense(a, "product kernel");
    for (array& o : outputs) o.set_data(mx::allocator::malloc(o.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const array& a : inputs) encoder.set_input_array(a);
    for (array& o : outputs) encoder.set_output_array(o);
    const array& x = inputs[0];
    const int m = x.shape(0), k = x.shape(1);
    std::vector<float*> outs;
    for (array& o : outputs) outs.push_back(o.data<float>());
    encoder.dispatch([xp = x.data<float>(), wp = inputs[1].data<float>(),
                      bp = bias_ ? inputs[2].data<float>() : nullptr, outs, m, k, parts = parts_, split = split_,
                      act = act_]() {
      KernelTimer timer("float32 product");
      run(xp, wp, bp, outs, m, k, parts, split, act);
    });
  }

  void eval_gpu(const std::vector<array>&, std::vector<array>&) override {
    throw std::runtime_error("product kernel: CPU only");
  }

  const char* name() const override { return "QvProductKernel"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const ProductKernel*>(&other);
    return o != nullptr && o->parts_ == parts_ && o->split_ == split_ && o->bias_ == bias_ && o->act_ == act_;
  }

  std::vector<mx::Shape> output_shapes(const std::vector<array>& inputs) override {
    const int m = inputs[0].shape(0);
    if (!split_) return {{m, inputs[1].shape(0)}};
    std::vector<mx::Shape> shapes;
    for (int p : parts_) shapes.push_back({m, p});
    return shapes;
  }

 private:
  static void run(const float* x, const float* w, const float* bias, const std::vector<float*>& outs, int m, int k,
                  const std::vector<int>& parts, bool split, int act) {
    int n = 0;
    std::vector<int> partStart;
    for (int p : parts) {
      partStart.push_back(n);
      n += p;
    }
    const std::vector<Block> blocks = productBlocks(m, k, parts);
    BlasOnOneThread serialBlas;
    parallelFor(blocks.size(), [&](size_t i) {
      const Block& b = blocks[i];
      float* out = split ? outs[b.part] : outs[0];
      const int ld = split ? parts[b.part] : n;
      const int col = split ? b.c0 - partStart[b.part] : b.c0;
      float* c = out + static_cast<size_t>(b.r0) * ld + col;
      productBlock(b.r1 - b.r0, b.c1 - b.c0, k, x + static_cast<size_t>(b.r0) * k, w + static_cast<size_t>(b.c0) * k,
                   c, ld);
      if (bias != nullptr || act != kNoActivation)
        biasActivationBlock(c, ld, b.r1 - b.r0, b.c1 - b.c0, bias ? bias + b.c0 : nullptr, act);
    });
  }

  std::vector<int> parts_;
  bool split_, bias_;
  int act_;
};

std::vector<array> productArrays(const array& x, const PreparedWeights& w, std::optional<Activation> act, bool split) {
  const mx::Stream s = mx::to_stream({});
  std::vector<array> inputs{mx::contiguous(x, false, s), w.weight};
  if (w.bias) inputs.push_back(*w.bias);
  std::vector<mx::Shape> shapes;
  if (split)
    for (int p : w.parts) shapes.push_back({x.shape(0), p});
  else
    shapes.push_back({x.shape(0), w.weight.shape(0)});
  return array::make_arrays(
      shapes, std::vector<mx::Dtype>(shapes.size(), mx::float32),
      std::make_shared<ProductKernel>(s, w.parts, split, w.bias.has_value(), act ? static_cast<int>(*act) : kNoActivation),
      inputs);
}

// ------------------------------------------------------------------ attention

// A [B, H, L, d] float32 array as the kernel reads it: element (b, h, l, j) at
// data[b·sb + h·sh + l·sl + j].
struct View4 {
  const float* data;
  size_t sb, sh, sl;
};

// An input as eval_cpu finds it: its memory, shape and strides.
struct Input4 {
  const float* data;
  int64_t shape[4];
  int64_t strides[4];
};

// The input in place when its width axis is dense and its rows do not
// overlap, else a dense copy kept in `copies`.
View4 viewOf(const Input4& a, std::vector<std::vector<float>>& copies) {
  const int64_t* st = a.strides;
  if (st[3] == 1 && st[2] >= a.shape[3] && st[1] >= 0 && st[0] >= 0)
    return {a.data, static_cast<size_t>(st[0]), static_cast<size_t>(st[1]), static_cast<size_t>(st[2])};
  std::vector<float>& dense = copies.emplace_back(static_cast<size_t>(a.shape[0] * a.shape[1] * a.shape[2] * a.shape[3]));
  size_t i = 0;
  for (int64_t b = 0; b < a.shape[0]; ++b)
    for (int64_t h = 0; h < a.shape[1]; ++h)
      for (int64_t l = 0; l < a.shape[2]; ++l)
        for (int64_t j = 0; j < a.shape[3]; ++j) dense[i++] = a.data[b * st[0] + h * st[1] + l * st[2] + j * st[3]];
  const size_t d = a.shape[3], L = a.shape[2], H = a.shape[1];
  return {dense.data(), H * L * d, L * d, d};
}

// Inputs: q, k, v, 4-D float32 (see attentionKernel). Output [B, Lq, H, d],
// dense.
class AttentionKernel : public mx::UnaryPrimitive {
 public:
  AttentionKernel(mx::Stream stream, float scale) : mx::UnaryPrimitive(stream), scale_(scale) {}

  void eval_cpu(const std::vector<array>& inputs, array& out) override {
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const array& a : inputs) encoder.set_input_array(a);
    encoder.set_output_array(out);
    // Inputs that need a dense copy (viewOf) are copied in the task: their
    // values are computed by the tasks queued before it.
    std::vector<Input4> ins;
    for (const array& a : inputs) {
      if (a.dtype() != mx::float32 || a.ndim() != 4) throw std::runtime_error("attention kernel: inputs must be 4-D float32");
      const auto& st = a.strides();
      ins.push_back({a.data<float>(),
                     {a.shape(0), a.shape(1), a.shape(2), a.shape(3)},
                     {st[0], st[1], st[2], st[3]}});
    }
    const array& q = inputs[0];
    encoder.dispatch([ins, o = out.data<float>(), B = q.shape(0), H = q.shape(1), Lq = q.shape(2),
                      Lk = inputs[1].shape(2), d = q.shape(3), scale = scale_]() {
      KernelTimer timer("attention");
      std::vector<std::vector<float>> copies;
      copies.reserve(ins.size());
      std::vector<View4> views;
      for (const Input4& a : ins) views.push_back(viewOf(a, copies));
      run(views[0], views[1], views[2], o, B, H, Lq, Lk, d, scale);
    });
  }

  void eval_gpu(const std::vector<array>&, array&) override { throw std::runtime_error("attention kernel: CPU only"); }

  const char* name() const override { return "QvAttentionKernel"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const AttentionKernel*>(&other);
    return o != nullptr && o->scale_ == scale_;
  }

  std::vector<mx::Shape> output_shapes(const std::vector<array>& inputs) override {
    const array& q = inputs[0];
    return {{q.shape(0), q.shape(2), q.shape(1), q.shape(3)}};
  }

 private:
  static void run(View4 q, View4 k, View4 v, float* out, int B, int H, int Lq, int Lk, int d, float scale) {
    // Query rows per part: enough parts for every thread a few times over,
    // each part's scores [rows, Lk] small enough to stay in cache.
    const int threads = static_cast<int>(poolThreads());
    const int heads = B * H;
    int blocksPerHead = std::max(1, (4 * threads + heads - 1) / heads);
    blocksPerHead = std::min(blocksPerHead, std::max(1, Lq / 16));
    const int rowsPerBlock = (Lq + blocksPerHead - 1) / blocksPerHead;
    blocksPerHead = (Lq + rowsPerBlock - 1) / rowsPerBlock;
    const size_t ldo = static_cast<size_t>(H) * d;
    BlasOnOneThread serialBlas;
    parallelFor(static_cast<size_t>(heads) * blocksPerHead, [&](size_t i) {
      const int bh = static_cast<int>(i / blocksPerHead);
      const int b = bh / H, h = bh % H;
      const int r0 = static_cast<int>(i % blocksPerHead) * rowsPerBlock;
      const int rows = std::min(Lq, r0 + rowsPerBlock) - r0;
      thread_local std::vector<float> scores;
      scores.resize(static_cast<size_t>(rows) * Lk);
      const float* qp = q.data + b * q.sb + h * q.sh + r0 * q.sl;
      const float* kp = k.data + b * k.sb + h * k.sh;
      const float* vp = v.data + b * v.sb + h * v.sh;
      cblas_sgemm(kRowMajor, kNoTrans, kTrans, rows, Lk, d, scale, qp, static_cast<int>(q.sl), kp,
                  static_cast<int>(k.sl), 0.0f, scores.data(), Lk);
      softmaxRowsHere(scores.data(), scores.data(), rows, Lk);
      float* op = out + (static_cast<size_t>(b) * Lq + r0) * ldo + static_cast<size_t>(h) * d;
      cblas_sgemm(kRowMajor, kNoTrans, kNoTrans, rows, d, Lk, 1.0f, scores.data(), Lk, vp, static_cast<int>(v.sl),
                  0.0f, op, static_cast<int>(ldo));
    });
  }

  float scale_;
};

// ------------------------------------------------------------------ residual

// out = x + y · gate[row group] (or x + y), rows of dim values.
class ResidualKernel : public mx::UnaryPrimitive {
 public:
  ResidualKernel(mx::Stream stream, bool gated) : mx::UnaryPrimitive(stream), gated_(gated) {}

  void eval_cpu(const std::vector<array>& inputs, array& out) override {
    const array& x = inputs[0];
    auto& encoder = beginKernel(stream(), inputs, out, "residual kernel", true);
    const size_t dim = static_cast<size_t>(x.shape(-1));
    const size_t rows = x.size() / dim;
    const size_t groups = gated_ ? inputs[2].size() / dim : 1;
    encoder.dispatch([xp = x.data<float>(), yp = inputs[1].data<float>(),
                      gp = gated_ ? inputs[2].data<float>() : nullptr, op = out.data<float>(), rows, dim, groups]() {
      KernelTimer timer("residual");
      residualRows(xp, yp, gp, op, rows, dim, rows / groups);
    });
  }

  void eval_gpu(const std::vector<array>&, array&) override { throw std::runtime_error("residual kernel: CPU only"); }

  const char* name() const override { return "QvResidualKernel"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const ResidualKernel*>(&other);
    return o != nullptr && o->gated_ == gated_;
  }

  std::vector<mx::Shape> output_shapes(const std::vector<array>& inputs) override { return {inputs[0].shape()}; }

 private:
  bool gated_;
};

}  // namespace

// ------------------------------------------------------------------ public

// Jobs on several streams at once share the setting: the first lowers it,
// the last one out restores it.
namespace {
std::mutex blasThreadsMutex;
int blasThreadsHolders = 0;
int blasThreadsSaved = 0;
}  // namespace

BlasOnOneThread::BlasOnOneThread() : saved_(0) {
  if (!openblas_get_num_threads || !openblas_set_num_threads) return;
  std::lock_guard<std::mutex> lock(blasThreadsMutex);
  if (blasThreadsHolders++ == 0) {
    blasThreadsSaved = openblas_get_num_threads();
    if (blasThreadsSaved > 1) openblas_set_num_threads(1);
  }
  saved_ = 1;
}

BlasOnOneThread::~BlasOnOneThread() {
  if (!saved_) return;
  std::lock_guard<std::mutex> lock(blasThreadsMutex);
  if (--blasThreadsHolders == 0 && blasThreadsSaved > 1) openblas_set_num_threads(blasThreadsSaved);
}

const char* computeTypeName(ComputeType type) {
  switch (type) {
    case ComputeType::Float32: return "float32";
    case ComputeType::BFloat16: return "bfloat16";
  }
  return "float32";
}

ComputeType parseComputeType(const char* name) {
  const std::string v = name ? name : "";
  if (v.empty() || v == "auto" || v == "bfloat16") return ComputeType::BFloat16;
  if (v == "float32") return ComputeType::Float32;
  throw PreconditionError("QUORVALE_COMPUTE_TYPE must be auto, bfloat16 or float32, not \"" + v + "\"");
}

ComputeType computeType() { return currentType().load(); }

ComputeType setComputeType(ComputeType type) {
  if (type == ComputeType::BFloat16 && !bf16ProductsSupported()) type = ComputeType::Float32;
  currentType().store(type);
  return type;
}

PreparedWeights prepareWeights(const array& weight, const std::optional<array>& bias, std::vector<int> parts,
                               ComputeType type) {
  // The routine reads the weight rows in place: dense, evaluated.
  PreparedWeights p{weight, bias, std::move(parts), type, nullptr};
  mx::eval(p.weight);
  if (!p.weight.flags().row_contiguous) {
    p.weight = mx::contiguous(p.weight);
    mx::eval(p.weight);
  }
  if (p.bias) {
    mx::eval(*p.bias);
    if (!p.bias->flags().row_contiguous) {
      p.bias = mx::contiguous(*p.bias);
      mx::eval(*p.bias);
    }
  }
  // bfloat16: a packed copy beside the float32 weight, which takes every
  // product of float32 inputs while our kernels are on (the others use the
  // float32 weight until ProductWeights::release() drops it).
  if (type == ComputeType::BFloat16 && bf16ProductsSupported() && p.weight.dtype() == mx::float32 &&
      p.weight.size() > 0)
    p.packed = packBf16Weight(p.weight);
  else
    p.type = ComputeType::Float32;
  return p;
}

array productReference(const array& x, const PreparedWeights& w, std::optional<Activation> act) {
  if (w.released) {
    // The packed copy is the only one left: its product, the rest in MLX's
    // operations, in the element type of x.
    array y = bf16Product(mx::astype(x, mx::float32), bf16WeightOf(w));
    if (w.bias) y = mx::add(y, *w.bias);
    return mx::astype(act ? activateReference(y, *act) : y, x.dtype());
  }
  array y = w.bias ? mx::addmm(*w.bias, x, mx::transpose(w.weight)) : mx::matmul(x, mx::transpose(w.weight));
  return act ? activateReference(y, *act) : y;
}

namespace {

// Whether oneDNN can add w's bias inside the product: none, or float32 [out].
bool biasAddsInProduct(const PreparedWeights& w) {
  return !w.bias || (w.bias->ndim() == 1 && w.bias->dtype() == mx::float32);
}

}  // namespace

array product(const array& x, const PreparedWeights& w, std::optional<Activation> act) {
  auto bf16 = bf16WeightOf(w);
  if (!bf16 && haveBlas() && x.shape(0) != 0) return productArrays(x, w, act, false)[0];
  // oneDNN's product on its own threads with the bias added to its sums,
  // then the activation in one pass.
  if (bf16 && biasAddsInProduct(w)) {
    array y = bf16Product(x, bf16, w.bias);
    return act ? activate(y, *act) : y;
  }
  // MLX's product; then the bias and activation in one pass.
  array y = bf16 ? bf16Product(x, bf16) : mx::matmul(x, mx::transpose(w.weight));
  return w.bias ? biasActivation(y, *w.bias, act) : (act ? activate(y, *act) : y);
}

std::optional<array> bf16FeedForward(const array& x, const PreparedWeights& w1, Activation act,
                                     const PreparedWeights& w2) {
  auto first = bf16WeightOf(w1), second = bf16WeightOf(w2);
  if (!first || !second || x.shape(0) == 0 || !biasAddsInProduct(w1) || !biasAddsInProduct(w2)) return std::nullopt;
  // The second product would round the float32 activations to bfloat16 as
  // its first step: they are rounded where they are computed instead.
  return bf16Product(activationToBf16(bf16Product(x, first, w1.bias), act), second, w2.bias);
}

std::vector<array> splitColumns(const array& y, const std::vector<int>& parts) {
  std::vector<array> outs;
  int col = 0;
  for (int n : parts) {
    outs.push_back(mx::slice(y, {0, col}, {y.shape(0), col + n}));
    col += n;
  }
  return outs;
}

std::vector<array> productParts(const array& x, const PreparedWeights& w) {
  if (!haveBlas() || x.shape(0) == 0 || bf16WeightOf(w)) return splitColumns(product(x, w, std::nullopt), w.parts);
  return productArrays(x, w, std::nullopt, true);
}

array attentionKernel(const array& q, const array& k, const array& v, float scale) {
  if (!haveBlas() || q.size() == 0 || k.shape(2) == 0) {
    array scores = mx::matmul(mx::multiply(array(scale, q.dtype()), q), mx::swapaxes(k, -1, -2));
    return mx::matmul(softmaxLastAxis(scores), v);
  }
  const mx::Stream s = mx::to_stream({});
  array out(mx::Shape{q.shape(0), q.shape(2), q.shape(1), q.shape(3)}, mx::float32,
            std::make_shared<AttentionKernel>(s, scale), {q, k, v});
  return mx::transpose(out, {0, 2, 1, 3});
}

array residualKernel(const array& x, const array& y, const std::optional<array>& gate) {
  const bool fits = x.ndim() == 3 && y.shape() == x.shape() &&
                    (!gate || (gate->ndim() == 3 && (gate->shape(0) == 1 || gate->shape(0) == x.shape(0)) &&
                               gate->shape(1) == 1 && gate->shape(2) == x.shape(2)));
  if (!fits || x.size() == 0) return gate ? mx::add(x, mx::multiply(y, *gate)) : mx::add(x, y);
  std::vector<array> inputs{mx::contiguous(x), mx::contiguous(y)};
  if (gate) inputs.push_back(mx::contiguous(*gate));
  return array(x.shape(), mx::float32, std::make_shared<ResidualKernel>(mx::to_stream({}), gate.has_value()),
               std::move(inputs));
}

}  // namespace qv::avatar::ops
