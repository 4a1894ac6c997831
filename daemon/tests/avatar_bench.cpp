// Benchmark program of the avatar library (driven by bench/bench_mlx_matmul.py).
//
//   avatar_bench matmul [float32|float16|bfloat16] [reps]
//       MLX matrix product 1536x1536 by 1536x8960; prints "matmul <dtype> <seconds> <GFLOP/s>".
//   avatar_bench forward [float32|float16|bfloat16] [reps]
//       One real-size transformer pass (random weights) for one 33-frame
//       384x384 window: speech-feature projection, then the first denoising
//       step (with cache creation) and a later step (with the cache). Each
//       repetition also measures the matrix-product rate right before its
//       steps, so that the steps' share of it is taken under the same load.
//   avatar_bench block [float32|...] [reps]
//       The parts of one real-size transformer block, each timed on its own.
//   avatar_bench encoders [float32|...] [reps]
//       Speech encoder on one window, VAE encoder on one reference video.
//   avatar_bench chunk [float32] [reps] [compile|plain]
//       The streaming road of one 24-frame chunk on the real-size networks
//       (random weights) and a 384-pixel decoder stand-in: speech encoder,
//       sampler steps, decoding and frame conversion, each timed. Right
//       before each repetition it times the steps' own matrix products (one
//       block's shapes, times the block count) in float32 and with the
//       bfloat16 products: the limit of a step in this run's compute type
//       (QUORVALE_COMPUTE_TYPE), printed with the load average.
//   avatar_bench products [reps]
//       The steps' matrix products alone, float32 against bfloat16, shape by shape.
//   avatar_bench gap [reps] [layers] [compile|plain]
//       With bfloat16 products: step 1 of the real-size transformer (random
//       weights, released as a load does; 30 layers unless given) against
//       bare oneDNN calls of every product shape it makes (the reference:
//       bfloat16 source, weights packed for the row count, distinct weight
//       copies cycled past the caches), alternated in one run: per shape the
//       time per call in the step, the bare call's and their ratio; the step
//       against the sum of its bare calls; the step's other work by kind;
//       median, min and max over the repetitions and the load average.
//   avatar_bench accuracy
//       One chunk of the real-size transformer (random weights) in float32
//       and with bfloat16 products from the same inputs and seed (the
//       weights packed and released as a load does): the latents'
//       difference and the PSNR of the converted frames.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include <sys/resource.h>

#include <map>
#include <tuple>

#include <mlx/export.h>
#ifdef QV_HAVE_DNNL
#include <oneapi/dnnl/dnnl.hpp>
#endif

#include "avatar/ane_decoder.hpp"
#include "avatar/frame_converter.hpp"
#include "avatar/freed_memory.hpp"
#include "avatar/loaders.hpp"
#include "avatar/ops/gemm_bf16.hpp"
#include "avatar/ops/products.hpp"
#include "avatar/streaming_pipeline.hpp"
#include "avatar/ops.hpp"
#include "avatar/ops/vector_kernels.hpp"
#include "avatar/ops/worker_pool.hpp"

using namespace qv::avatar;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

mx::Dtype parseDtype(const char* s) {
  std::string t = s ? s : "float32";
  if (t == "float16") return mx::float16;
  if (t == "bfloat16") return mx::bfloat16;
  return mx::float32;
}

// Uniform values in [-scale, scale) for a random weight of the given shape,
// drawn by all cores from a counter-based generator: MLX's generator draws
// one value at a time on one core, which took longer than the step measured.
array fastUniform(const mx::Shape& shape, float scale, uint64_t seed) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  mx::allocator::Data data = mx::allocator::malloc(n * sizeof(float));
  float* out = static_cast<float*>(data.buffer().raw_ptr());
  constexpr size_t chunk = 1 << 16;
  const size_t chunks = (n + chunk - 1) / chunk;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t c = next++; c < chunks; c = next++) {
      uint64_t z = seed * 0x9E3779B97F4A7C15ull + c;
      const size_t end = std::min(n, (c + 1) * chunk);
      for (size_t i = c * chunk; i < end; ++i) {
        // splitmix64
        uint64_t x = (z += 0x9E3779B97F4A7C15ull);
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        x ^= x >> 31;
        out[i] = (static_cast<float>(x >> 40) * (1.0f / 16777216.0f) * 2.0f - 1.0f) * scale;
      }
    }
  };
  const unsigned threads = std::max(1u, std::min(std::thread::hardware_concurrency(), static_cast<unsigned>(chunks)));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return array(std::move(data), shape, mx::float32);
}

// Replaces every matrix-shaped parameter by fast random values of the
// initialiser's scale, 1/sqrt(fan-in), casts every parameter to dt and
// evaluates them; vectors (norms, biases) keep their initial values.
void randomizeWeights(Module& m, mx::Dtype dt = mx::float32) {
  uint64_t seed = 1;
  m.apply([&](const array& a) {
    if (a.ndim() < 2 || a.size() == 0) return a;
    const float fanIn = static_cast<float>(std::max<size_t>(1, a.size() / a.shape(0)));
    return fastUniform(a.shape(), 1.0f / std::sqrt(fanIn), seed++);
  });
  m.castParameters(dt);
  m.evalAll();
}

// Seconds per product of the feed-forward shape, and its GFLOP/s.
std::pair<double, double> matmulRate(mx::Dtype dt, int reps) {
  const int M = 1536, K = 1536, N = 8960;
  array a = mx::astype(fastUniform({M, K}, 1.0f, 101), dt);
  array b = mx::astype(fastUniform({K, N}, 1.0f, 102), dt);
  mx::eval({a, b});
  mx::eval(mx::matmul(a, b));  // warm-up
  double t0 = now();
  for (int i = 0; i < reps; ++i) mx::eval(mx::matmul(a, b));
  double dt_s = (now() - t0) / reps;
  return {dt_s, 2.0 * M * K * N / dt_s / 1e9};
}

int benchMatmul(mx::Dtype dt, int reps) {
  auto [seconds, rate] = matmulRate(dt, reps);
  std::printf("matmul %s %.4f %.1f\n", dtypeName(dt).c_str(), seconds, rate);
  return 0;
}

// Multiply-add count (x2) of one forward pass of the real transformer on a
// window of F latent frames with L tokens.
double forwardFlops(const WanModelConfig& c, int L, int F) {
  const double D = c.dim, Ffn = c.ffnDim, Lc = c.audioContextTokens;
  double block = 4 * 2.0 * L * D * D                // self-attention projections
                 + 2 * 2.0 * L * L * D              // scores and weighted sum
                 + 2 * 2.0 * L * D * D              // cross-attention q, o
                 + 2 * 2.0 * F * Lc * D * D         // cross-attention k, v (first step only)
                 + 2 * 2.0 * L * Lc * D             // cross-attention scores and sum
                 + 2 * 2.0 * L * D * Ffn;           // feed-forward
  return c.numLayers * block + 2.0 * L * c.inDim * D + 2.0 * L * D * c.outDim;
}

int benchForward(mx::Dtype dt, int reps) {
  WanModelConfig cfg;
  double t0 = now();
  WanModelAudioProject model(cfg);
  const double t1 = now();
  randomizeWeights(model);
  const double t2 = now();
  model.castParameters(dt);
  model.evalAll();
  std::printf("weights %.2f s (construction %.2f s, random values %.2f s, the rest %.2f s; %zu parameter arrays), "
              "kernels %s\n",
              now() - t0, t1 - t0, t2 - t1, now() - t2, model.parameterCount(), vectorIsaName(vectorIsa()));
  std::fflush(stdout);
  const int F = 5, H = 12, W = 12, L = F * H * W;
  array x = mx::astype(mx::random::normal({1, 128, F, H, W}), dt);
  array y = mx::astype(mx::random::normal({1, 128, F, H, W}), dt);
  array audio = mx::astype(mx::random::normal({1, 33, 5, 12, 768}), dt);
  array t = mx::array({1000.0f});
  mx::eval({x, y, audio});
  const double f0 = forwardFlops(cfg, L, F);
  const double f1 = f0 - cfg.numLayers * 2 * 2.0 * F * cfg.audioContextTokens * cfg.dim * cfg.dim;
  for (int r = 0; r <= reps; ++r) {
    const double mm = matmulRate(mx::float32, 3).second;
    double a0 = now();
    array ctx = model.prepareAudioContext(audio);
    mx::eval(ctx);
    double a1 = now();
    auto [out, cache] = model.forwardPrecomputed(x, t, ctx, y, std::nullopt);
    std::vector<array> all{out};
    for (auto& [k, v] : *cache) {
      all.push_back(k);
      all.push_back(v);
    }
    mx::eval(all);
    double a2 = now();
    array out2 = model.forwardFast(x, t, ctx, y, *cache);
    mx::eval(out2);
    double a3 = now();
    const double g0 = f0 / (a2 - a1) / 1e9, g1 = f1 / (a3 - a2) / 1e9;
    std::printf("%s matmul %.1f GFLOP/s | audio_proj %.3f s | step0 %.3f s %.1f GFLOP/s %.0f%% | step1 %.3f s %.1f "
                "GFLOP/s %.0f%% | real-time factor (proj + 2 steps per 0.96 s) %.2f\n",
                r == 0 ? "warm-up" : "run    ", mm, a1 - a0, a2 - a1, g0, 100.0 * g0 / mm, a3 - a2, g1,
                100.0 * g1 / mm, (a3 - a0) / 0.96);
    std::fflush(stdout);
  }
  std::printf("forward flops %.1f GFLOP\n", f0 / 1e9);
  return 0;
}

// Times the parts of one real-size block, each evaluated on its own.
int benchBlock(mx::Dtype dt, int reps) {
  const int D = 1536, L = 720;
  DiTAudioBlock block(false, D, 12, 8960, 1e-6f, 0, 30);
  randomizeWeights(block);
  block.castParameters(dt);
  block.evalAll();
  auto [c, s] = precomputeFreqsCis3D(128, 1024, 10000.0f);
  auto [gc, gs] = buildGridFreqs(c, s, {5, 12, 12}, 128);
  array x = mx::astype(mx::random::normal({1, L, D}), dt);
  array ctx = mx::astype(mx::random::normal({1, 5, 32, D}), dt);
  array tMod = mx::astype(mx::random::normal({1, 6, D}), dt);
  array h = mx::astype(mx::random::normal({1, L, 8960}), dt);
  mx::eval({x, ctx, tMod, gc, gs, h});
  // Mean and fastest of the repetitions: on a shared machine the fastest is
  // the one least disturbed by other work.
  auto time = [&](const char* name, const std::function<array()>& f) {
    mx::eval(f());
    double total = 0, best = 1e30;
    for (int i = 0; i < reps; ++i) {
      double t0 = now();
      mx::eval(f());
      const double d = now() - t0;
      total += d;
      best = std::min(best, d);
    }
    std::printf("%-14s %8.1f ms (fastest %.1f ms)\n", name, total / reps * 1e3, best * 1e3);
  };
  array x2 = mx::reshape(x, {L, D});
  const array& w = block.selfAttn->q->weight;
  time("matmul x2 wT", [&] { return mx::matmul(x2, mx::transpose(w)); });
  time("addmm x2 wT", [&] { return mx::addmm(*block.selfAttn->q->bias, x2, mx::transpose(w)); });
  time("linear q", [&] { return (*block.selfAttn->q)(x); });
  time("ffn linear1", [&] { return (*block.ffnLinear1)(x); });
  time("gelu fast", [&] { return geluFast(h); });
  time("ffn linear2", [&] { return (*block.ffnLinear2)(h); });
  time("layer norm", [&] { return (*block.norm1)(x); });
  time("rope", [&] { return ropeApply(mx::reshape(x, {1, L, 12, 128}), gc, gs, {5, 12, 12}); });
  array q4 = mx::astype(mx::random::normal({1, 12, L, 128}), dt), k4 = mx::astype(mx::random::normal({1, 12, L, 128}), dt);
  mx::eval({q4, k4});
  time("rms norm", [&] { return (*block.selfAttn->normQ)(x); });
  time("attention", [&] { return ops::attention(q4, k4, q4, 0.088f); });
  time("self-attn", [&] { return (*block.selfAttn)(x, gc, gs, {5, 12, 12}); });
  time("cross-attn", [&] {
    return (*block.crossAttn)(mx::reshape(x, {5, 144, D}), mx::reshape(ctx, {5, 32, D}), std::nullopt).first;
  });
  time("block", [&] { return block(x, ctx, tMod, gc, gs, {5, 12, 12}, std::nullopt).first; });
  return 0;
}

// The speech encoder on one 1.32 s window and the VAE encoder on one
// 33-frame 384x384 reference video (random weights).
int benchEncoders(mx::Dtype dt, int reps) {
  Wav2Vec2AudioModel w2v;
  randomizeWeights(w2v);
  w2v.castParameters(dt);
  w2v.evalAll();
  array audio = mx::astype(mx::random::normal({1, 21120}), dt);
  for (int r = 0; r <= reps; ++r) {
    double t0 = now();
    auto states = w2v(audio, 33);
    mx::eval(states);
    std::printf("speech encoder window: %.3f s\n", now() - t0);
  }
  LTXVideoEncoder vae;
  randomizeWeights(vae);
  vae.castParameters(dt);
  vae.evalAll();
  array video = mx::astype(mx::random::uniform(-1.0f, 1.0f, {3, 33, 384, 384}), dt);
  double t0 = now();
  array latent = vae(video);
  mx::eval(latent);
  std::printf("VAE encoder 33x384x384: %.3f s, latent %s\n", now() - t0, formatShape(latent.shape()).c_str());
  return 0;
}

// A 384-pixel decoder stand-in in the exported form the pipeline loads:
// latent [1, 128, 5, 12, 12] -> video [1, 3, 33, 384, 384]. Per frame a
// projection of the 128 channels to 16 · 8 · 8 (shuffled to 96 × 96 × 16), a
// 3 × 3 convolution to 48 channels, a shuffle to 384 × 384 × 3 and tanh:
// about 5.5 GFLOP per chunk.
std::string exportDecoderStandIn(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "decoder.mlxfn").string();
  array proj = mx::multiply(mx::random::normal({128, 1024}, mx::float32, mx::random::key(5)), array(0.09f));
  array conv = mx::multiply(mx::random::normal({48, 3, 3, 16}, mx::float32, mx::random::key(6)), array(0.08f));
  mx::eval({proj, conv});
  auto fn = [proj, conv](const mx::Kwargs& kw) {
    array x = kw.at("latent");                               // [1, 128, 5, 12, 12]
    std::vector<int32_t> idx{0};
    for (int f = 1; f < x.shape(2); ++f)
      for (int r = 0; r < 8; ++r) idx.push_back(f);
    const int T = static_cast<int>(idx.size());
    x = mx::take(x, array(idx.begin(), {T}, mx::int32), 2);  // [1, 128, 33, 12, 12]
    x = mx::transpose(mx::squeeze(x, 0), {1, 2, 3, 0});      // [33, 12, 12, 128]
    array y = mx::matmul(mx::reshape(x, {T * 144, 128}), proj);
    y = mx::reshape(y, {T, 12, 12, 8, 8, 16});
    y = mx::reshape(mx::transpose(y, {0, 1, 3, 2, 4, 5}), {T, 96, 96, 16});
    y = mx::conv2d(y, conv, {1, 1}, {1, 1});                 // [33, 96, 96, 48]
    y = mx::reshape(y, {T, 96, 96, 4, 4, 3});
    y = mx::reshape(mx::transpose(y, {0, 1, 3, 2, 4, 5}), {T, 384, 384, 3});
    y = mx::transpose(y, {3, 0, 1, 2});                      // [3, 33, 384, 384]
    return std::vector<array>{mx::tanh(mx::expand_dims(y, 0))};
  };
  mx::export_function(file, fn, {{"latent", mx::zeros({1, 128, 5, 12, 12})}});
  return dir.string();
}

// ------------------------------------------------------------------ the steps' products

// One matrix product of a transformer step: `batch` products of [M, K] by
// [K, N], made `count` times per block. Linear layers (weights [N, K]) take
// the compute type; the attention products stay float32.
struct StepProduct {
  const char* name;
  int batch, M, K, N, count;
  bool linear;
  bool firstStepOnly;
};

// The products of one block on a window of F latent frames with L tokens.
std::vector<StepProduct> blockProducts(const WanModelConfig& c, int L, int F) {
  const int D = c.dim, H = c.numHeads, hd = c.dim / c.numHeads, Lc = c.audioContextTokens, P = L / F;
  return {
      {"self q/k/v/o", 1, L, D, D, 4, true, false},
      {"self scores", H, L, hd, L, 1, false, false},
      {"self values", H, L, L, hd, 1, false, false},
      {"cross q/o", 1, L, D, D, 2, true, false},
      {"cross k/v", 1, F * Lc, D, D, 2, true, true},
      {"cross scores", F * H, P, hd, Lc, 1, false, false},
      {"cross values", F * H, P, Lc, hd, 1, false, false},
      {"ffn 1", 1, L, D, c.ffnDim, 1, true, false},
      {"ffn 2", 1, L, c.ffnDim, D, 1, true, false},
  };
}

double productFlops(const StepProduct& p) { return 2.0 * p.batch * p.M * p.K * p.N; }

// Operands of one product shape, made once; for a linear layer also its
// weight prepared by the operations layer for either compute type.
struct ProductOperands {
  array x, w;
  std::optional<ops::PreparedWeights> f32, bf16;
};

ProductOperands makeOperands(const StepProduct& p, uint64_t seed) {
  ProductOperands o{fastUniform({p.batch, p.M, p.K}, 1.0f, seed), fastUniform({p.batch, p.N, p.K}, 0.03f, seed + 1),
                    std::nullopt, std::nullopt};
  if (p.batch == 1) {
    o.x = mx::reshape(o.x, {p.M, p.K});
    o.w = mx::reshape(o.w, {p.N, p.K});
  }
  mx::eval({o.x, o.w});
  if (p.linear) {
    o.f32 = ops::prepareWeights(o.w, std::nullopt, {p.N}, ops::ComputeType::Float32);
    if (bf16ProductsSupported()) o.bf16 = ops::prepareWeights(o.w, std::nullopt, {p.N}, ops::ComputeType::BFloat16);
  }
  return o;
}

double fastestOf(int reps, const std::function<array()>& make) {
  mx::eval(make());
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const double t0 = now();
    mx::eval(make());
    best = std::min(best, now() - t0);
  }
  return best;
}

// Fastest of `reps` evaluations of one product x · wᵀ by the best routine
// at hand: in float32 the faster of OpenBLAS on its own threads (MLX's
// product) and the operations layer's pooled product; with `bf16` the
// bfloat16 routine for the linear layers (the attention stays float32).
double timeProduct(const StepProduct& p, const ProductOperands& o, bool bf16, int reps) {
  if (bf16 && o.bf16) return fastestOf(reps, [&] { return ops::linear(o.x, *o.bf16); });
  double best = fastestOf(reps, [&] { return mx::matmul(o.x, mx::swapaxes(o.w, -1, -2)); });
  if (o.f32) best = std::min(best, fastestOf(reps, [&] { return ops::linear(o.x, *o.f32); }));
  return best;
}

struct StepLimit {
  double f32Step0 = 0, f32Step1 = 0;    // all products in float32, seconds per step
  double bf16Step0 = 0, bf16Step1 = 0;  // linear layers' products in bfloat16
  double f32Linear = 0, bf16Linear = 0; // the linear layers' share, step 0
};

// Times every product of the step's shapes (fastest of `reps`) and adds them
// up over the blocks: what a step would take if it did nothing but its
// products at the rate this machine gives them now.
StepLimit measureStepLimit(const WanModelConfig& c, int L, int F, const std::vector<ProductOperands>& ops, int reps) {
  StepLimit r;
  const auto shapes = blockProducts(c, L, F);
  for (size_t i = 0; i < shapes.size(); ++i) {
    const StepProduct& p = shapes[i];
    const double t32 = timeProduct(p, ops[i], false, reps) * p.count * c.numLayers;
    const double t16 = bf16ProductsSupported() ? timeProduct(p, ops[i], true, reps) * p.count * c.numLayers : t32;
    r.f32Step0 += t32;
    r.bf16Step0 += t16;
    if (!p.firstStepOnly) {
      r.f32Step1 += t32;
      r.bf16Step1 += t16;
    }
    if (p.linear) {
      r.f32Linear += t32;
      r.bf16Linear += t16;
    }
  }
  return r;
}

std::vector<ProductOperands> stepOperands(const WanModelConfig& c, int L, int F) {
  std::vector<ProductOperands> ops;
  uint64_t seed = 500;
  for (const StepProduct& p : blockProducts(c, L, F)) ops.push_back(makeOperands(p, seed += 2));
  return ops;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  double one = 0, five = 0;
  f >> one >> five;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f", one, five);
  return buf;
}

int benchProducts(int reps) {
  WanModelConfig cfg;
  const int F = 5, L = F * 12 * 12;
  std::printf("compute types: bfloat16 products %s\n", bf16ProductsSupported() ? "supported" : "not supported");
  const auto shapes = blockProducts(cfg, L, F);
  const auto ops = stepOperands(cfg, L, F);
  for (int r = 0; r < reps; ++r) {
    std::printf("load average %s\n", loadAverage().c_str());
    for (size_t i = 0; i < shapes.size(); ++i) {
      const StepProduct& p = shapes[i];
      const double t32 = timeProduct(p, ops[i], false, 3);
      const double t16 = timeProduct(p, ops[i], true, 3);
      std::printf("%-13s %3d x [%4d x %4d] . [%4d x %4d]  float32 %8.3f ms %6.0f GFLOP/s | %s %8.3f ms %6.0f GFLOP/s "
                  "| %.2fx\n",
                  p.name, p.batch, p.M, p.K, p.K, p.N, t32 * 1e3, productFlops(p) / t32 / 1e9,
                  p.linear ? "bfloat16" : "float32 ", t16 * 1e3, productFlops(p) / t16 / 1e9, t32 / t16);
    }
    const StepLimit lim = measureStepLimit(cfg, L, F, ops, 3);
    std::printf("step products: float32 %.3f s, bfloat16 %.3f s (%.2fx); linear layers %.3f s vs %.3f s (%.2fx)\n",
                lim.f32Step0, lim.bf16Step0, lim.f32Step0 / lim.bf16Step0, lim.f32Linear, lim.bf16Linear,
                lim.f32Linear / lim.bf16Linear);
  }
  return 0;
}

int benchChunk(mx::Dtype dt, int reps, bool compile) {
  const bool bf16 = ops::computeType() == ops::ComputeType::BFloat16;
  std::printf("kernels: %s\n", ops::kernelsEnabled() ? vectorIsaName(vectorIsa()) : "MLX operations");
  std::printf("compute type: %s products (bfloat16 %s)\n", ops::computeTypeName(ops::computeType()),
              bf16ProductsSupported() ? "supported" : "not supported");

  double t0 = now();
  WanModelConfig cfg;
  auto dit = std::make_shared<WanModelAudioProject>(cfg);
  randomizeWeights(*dit, dt);
  auto w2v = std::make_shared<Wav2Vec2AudioModel>();
  randomizeWeights(*w2v, dt);
  std::printf("random weights: %.2f s\n", now() - t0);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv-bench-decoder-" + std::to_string(::getpid()));
  ANEDecoder decoder(exportDecoderStandIn(dir));
  array ref = mx::random::normal({128, 5, 12, 12});
  PipelineSettings settings;
  settings.dtype = dt;
  settings.useCompile = compile;
  t0 = now();
  StreamingPipeline pipeline(dit, w2v, ref, 2, settings);
  std::printf("denoiser %s, warm-up %.2f s\n", compile ? "compiled" : "not compiled", now() - t0);

  std::vector<float> samples(21120);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.013f * static_cast<float>(i));
  array audio(samples.data(), {1, 21120}, mx::float32);
  const int L = 5 * 12 * 12;
  const double flop0 = forwardFlops(cfg, L, 5);
  const double flop1 = flop0 - cfg.numLayers * 2 * 2.0 * 5 * cfg.audioContextTokens * cfg.dim * cfg.dim;
  const auto productOps = stepOperands(cfg, L, 5);
  double sum[6] = {0, 0, 0, 0, 0, 0};
  for (int r = 0; r <= reps; ++r) {
    // The limit of this repetition's steps, measured right before it.
    const std::string load = loadAverage();
    const StepLimit lim = measureStepLimit(cfg, L, 5, productOps, 2);
    const double limit0 = bf16 ? lim.bf16Step0 : lim.f32Step0, limit1 = bf16 ? lim.bf16Step1 : lim.f32Step1;
    double s0 = now();
    array features = pipeline.speechFeatures(audio, 33);
    double s1 = now();
    auto [latent, timings] = generateChunk(*pipeline.denoiser, pipeline.refLatent, pipeline.motionFrames, features,
                                           dt, 42 + r, 2);
    mx::eval(latent);
    double s2 = now();
    array video = decoder.decode(latent);
    double s3 = now();
    auto images = FrameConverter::videoToImages(video, 9);
    double s4 = now();
    const double st0 = timings["step_0"], st1 = timings["step_1"];
    std::printf("%s speech %.3f | audio_proj %.3f | step0 %.3f s (%.0f GFLOP/s) | step1 %.3f s (%.0f GFLOP/s) | "
                "decode %.3f | convert %.3f (%zu frames) | total %.3f s\n",
                r == 0 ? "first" : "chunk", s1 - s0, timings["audio_proj"], st0, flop0 / st0 / 1e9, st1,
                flop1 / st1 / 1e9, s3 - s2, s4 - s3, images.size(), s4 - s0);
    // One machine-readable line per repetition for bench/bench_avatar_chunk.py.
    std::printf("rep %d load %s | products float32 %.4f %.4f bfloat16 %.4f %.4f linear %.4f %.4f | limit %.4f %.4f | "
                "steps %.4f %.4f | total %.4f | rtf %.3f\n",
                r, load.c_str(), lim.f32Step0, lim.f32Step1, lim.bf16Step0, lim.bf16Step1, lim.f32Linear,
                lim.bf16Linear, limit0, limit1, st0, st1, s4 - s0, (s4 - s0) / 0.96);
    std::fflush(stdout);
    if (r > 0) {
      const double v[6] = {s1 - s0, timings["audio_proj"], st0, st1, s3 - s2, s4 - s3};
      for (int i = 0; i < 6; ++i) sum[i] += v[i];
    }
  }
  std::filesystem::remove_all(dir);
  if (reps < 1) return 0;
  for (double& v : sum) v /= reps;
  const double total = sum[0] + sum[1] + sum[2] + sum[3] + sum[4] + sum[5];
  std::printf("mean per chunk: speech %.3f s, audio_proj %.3f s, step0 %.3f s, step1 %.3f s, decode %.3f s, "
              "convert %.3f s, total %.3f s\n",
              sum[0], sum[1], sum[2], sum[3], sum[4], sum[5], total);
  std::printf("steps: %.1f GFLOP/s\n", (flop0 + flop1) / (sum[2] + sum[3]) / 1e9);
  std::printf("real-time factor: %.2f (seconds of compute per second of video, 24 frames = 0.96 s)\n", total / 0.96);
  return 0;
}

// One chunk of the real-size transformer (random weights, uncompiled steps
// so that the compute type can change between runs) from the same inputs
// and seed in float32 and with bfloat16 products: the latent difference
// after both steps, and the PSNR of the frames the decoder stand-in and the
// frame conversion make from either latent. The float32 chunks come first:
// the bfloat16 one runs on the packed weights alone, as a loaded model does.
int benchAccuracy() {
  if (!bf16ProductsSupported()) {
    std::printf("bfloat16 products not supported here: nothing to compare\n");
    return 0;
  }
  // MLX's generator starts from the clock: seeded here, the parameters
  // randomizeWeights leaves (biases, norms) are the same in every run, and so
  // are the chunks' bits.
  mx::random::seed(20261216);
  WanModelConfig cfg;
  auto dit = std::make_shared<WanModelAudioProject>(cfg);
  randomizeWeights(*dit);
  CompiledDenoiser denoiser(dit, false);
  array ref = mx::random::normal({128, 5, 12, 12}, mx::float32, std::nullopt, std::nullopt, mx::random::key(7));
  array motion = mx::slice(ref, {0, 0, 0, 0}, {128, 2, 12, 12});
  array audio = mx::random::normal({1, 33, 5, 12, 768}, mx::float32, std::nullopt, std::nullopt, mx::random::key(8));
  mx::eval({ref, motion, audio});
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv-bench-decoder-" + std::to_string(::getpid()));
  ANEDecoder decoder(exportDecoderStandIn(dir));
  auto chunk = [&](ops::ComputeType type, int seed) {
    ops::setComputeType(type);
    const double t0 = now();
    array latent = generateChunk(denoiser, ref, motion, audio, mx::float32, seed, 2).first;
    mx::eval(latent);
    const double took = now() - t0;
    // The latent's bits (FNV-1a over its bytes): a change that must not
    // touch the numerics keeps it, for one thread count on one machine.
    // (Over a dense copy: a view's bytes need not lie in one run.)
    array dense = mx::contiguous(latent);
    mx::eval(dense);
    uint64_t bits = 0xcbf29ce484222325ULL;
    const auto* p = dense.data<unsigned char>();
    for (size_t i = 0; i < dense.nbytes(); ++i) bits = (bits ^ p[i]) * 0x100000001b3ULL;
    std::printf("%s chunk (seed %d): %.2f s, bits %016llx\n", ops::computeTypeName(type), seed, took,
                static_cast<unsigned long long>(bits));
    return latent;
  };
  auto frames = [&](const array& latent) { return FrameConverter::videoToImages(decoder.decode(latent), 9); };
  auto psnr = [](const std::vector<RGBImage>& a, const std::vector<RGBImage>& b) {
    double se = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
      for (size_t j = 0; j < a[i].size(); ++j, ++n) {
        const double d = static_cast<double>(a[i].data()[j]) - b[i].data()[j];
        se += d * d;
      }
    const double mse = se / std::max<size_t>(1, n);
    return mse == 0 ? std::numeric_limits<double>::infinity() : 10.0 * std::log10(255.0 * 255.0 / mse);
  };
  auto compare = [&](const char* what, const array& a, const array& b) {
    // Only the generated frames: the motion frames are copied into both.
    array ga = mx::slice(a, {0, 2, 0, 0}, a.shape()), gb = mx::slice(b, {0, 2, 0, 0}, b.shape());
    array diff = mx::subtract(ga, gb);
    const float maxAbs = mx::max(mx::abs(diff)).item<float>();
    const float rms = std::sqrt(mx::mean(mx::square(diff)).item<float>());
    const float rmsRef = std::sqrt(mx::mean(mx::square(ga)).item<float>());
    const double p = psnr(frames(a), frames(b));
    std::printf("%-34s latent max |d| %.4g, rms(d) / rms(latent) %.3e | frames PSNR %.1f dB\n", what, maxAbs,
                rms / rmsRef, p);
    return std::make_pair(rms / rmsRef, p);
  };
  array f32 = chunk(ops::ComputeType::Float32, 42);
  array f32Again = chunk(ops::ComputeType::Float32, 42);
  array otherSeed = chunk(ops::ComputeType::Float32, 43);
  ops::setComputeType(ops::ComputeType::BFloat16);
  std::printf("float32 weights released: %.2f GB\n", static_cast<double>(ops::packProductWeights(*dit)) / 1e9);
  array b16 = chunk(ops::ComputeType::BFloat16, 42);
  compare("float32 vs float32 (repeat)", f32, f32Again);
  const auto [relRms, framesPsnr] = compare("bfloat16 products vs float32", f32, b16);
  compare("float32, seed 42 vs seed 43", f32, otherSeed);
  // What bfloat16 products must keep to be the default where the CPU has
  // them: the latent within 1 % (relative RMS) of float32's after both
  // steps, and frames no further from float32's than 45 dB PSNR (a few
  // pixel values off by one level).
  constexpr double kMaxRelRms = 1e-2, kMinPsnr = 45.0;
  const bool ok = relRms <= kMaxRelRms && framesPsnr >= kMinPsnr;
  std::printf("bfloat16 products %s the default's bound (latent rms <= %.0e, frames PSNR >= %.0f dB)\n",
              ok ? "within" : "OUTSIDE", kMaxRelRms, kMinPsnr);
  std::filesystem::remove_all(dir);
  return 0;
}

// ------------------------------------------------------------------ the step against bare products

#ifdef QV_HAVE_DNNL

// A bare oneDNN product [M, K] · [K, N] with the settings that serve it
// best: the source already in bfloat16, the weights packed in the layout the
// library picks for this M, the primitive and scratch made once, called
// on the host of the process's one OpenMP team (the step's products run
// there too; a second host would leave two teams). Its weights come in
// enough distinct copies (cycled, one per call) that together they exceed
// the caches, as a step's weights do.
class BareProduct {
 public:
  BareProduct(int M, int K, int N, bool bf16Dst, size_t budgetBytes)
      : engine_(dnnl::engine::kind::cpu, 0), stream_(engine_) {
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    const dnnl::memory::desc src({M, K}, dt::bf16, tag::ab), any({K, N}, dt::bf16, tag::any),
        dst({M, N}, bf16Dst ? dt::bf16 : dt::f32, tag::ab);
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
#if DNNL_VERSION_MAJOR >= 3
    dnnl::matmul::primitive_desc pd(engine_, src, any, dst, attr);
#else
    dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, any, dst), attr, engine_);
#endif
    impl_ = pd.impl_info_str();
    matmul_ = dnnl::matmul(pd);
    src_ = dnnl::memory(src, engine_);
    dst_ = dnnl::memory(dst, engine_);
    scratch_ = dnnl::memory(pd.scratchpad_desc(), engine_);
    // The activations: random values in bfloat16.
    array x = fastUniform({M, K}, 1.0f, 900 + M);
    array w = fastUniform({N, K}, 0.03f, 901 + N);
    mx::eval({x, w});
    floatsToBf16(x.data<float>(), static_cast<uint16_t*>(src_.get_data_handle()), static_cast<size_t>(M) * K);
    dnnl::memory plain({{K, N}, dt::f32, tag::ba}, engine_, const_cast<float*>(w.data<float>()));
    const size_t bytes = pd.weights_desc().get_size();
    const size_t copies = std::clamp<size_t>(budgetBytes / std::max<size_t>(1, bytes), 2, 256);
    ops::runOnTeam([&] {
      for (size_t i = 0; i < copies; ++i) {
        weights_.emplace_back(pd.weights_desc(), engine_);
        dnnl::reorder(plain, weights_.back()).execute(stream_, plain, weights_.back());
      }
      stream_.wait();
    });
  }

  // Seconds per call: the median of one call per weight copy, after a
  // first round over all copies.
  double timePerCall(int rounds = 2) {
    std::vector<double> t;
    ops::runOnTeam([&] {
      for (int r = 0; r <= rounds; ++r)
        for (auto& w : weights_) {
          const double t0 = now();
          matmul_.execute(stream_, {{DNNL_ARG_SRC, src_}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst_},
                                    {DNNL_ARG_SCRATCHPAD, scratch_}});
          stream_.wait();
          if (r > 0) t.push_back(now() - t0);
        }
    });
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }

  const std::string& impl() const { return impl_; }
  size_t copies() const { return weights_.size(); }

 private:
  dnnl::engine engine_;
  dnnl::stream stream_;
  dnnl::matmul matmul_;
  dnnl::memory src_, dst_, scratch_;
  std::vector<dnnl::memory> weights_;
  std::string impl_;
};

#endif

struct Stats {
  double median, min, max;
};
Stats statsOf(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return {v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2, v.front(), v.back()};
}

// One product shape of the step, as the kernel timer names it.
struct ShapeKey {
  int M, K, N;
  bool operator<(const ShapeKey& o) const { return std::tie(M, K, N) < std::tie(o.M, o.K, o.N); }
};

bool parseProductKind(const std::string& kind, ShapeKey& key) {
  return std::sscanf(kind.c_str(), "bfloat16 product %dx%dx%d", &key.M, &key.K, &key.N) == 3;
}

// avatar_bench gap [reps] [layers] [plain]: the bfloat16 step against the
// bare oneDNN calls of its product shapes, alternated in one run.
int benchGap(int reps, int layers, bool compile) {
#ifndef QV_HAVE_DNNL
  std::printf("built without oneDNN: nothing to compare\n");
  return 0;
#else
  if (!bf16ProductsSupported() || ops::computeType() != ops::ComputeType::BFloat16) {
    std::printf("bfloat16 products are off here (QUORVALE_COMPUTE_TYPE=%s, supported: %s): nothing to compare\n",
                std::getenv("QUORVALE_COMPUTE_TYPE") ? std::getenv("QUORVALE_COMPUTE_TYPE") : "(unset)",
                bf16ProductsSupported() ? "yes" : "no");
    return 0;
  }
  const char* isa = std::getenv("ONEDNN_MAX_CPU_ISA") ? std::getenv("ONEDNN_MAX_CPU_ISA")
                                                      : std::getenv("DNNL_MAX_CPU_ISA");
  std::printf("bfloat16 step against bare oneDNN products | oneDNN %d.%d.%d, ISA cap %s | OMP_NUM_THREADS=%s "
              "OMP_WAIT_POLICY=%s GOMP_SPINCOUNT=%s QUORVALE_KERNEL_THREADS=%s | %d layers, %s\n",
              dnnl_version()->major, dnnl_version()->minor, dnnl_version()->patch, isa ? isa : "(none)",
              std::getenv("OMP_NUM_THREADS") ? std::getenv("OMP_NUM_THREADS") : "(unset)",
              std::getenv("OMP_WAIT_POLICY") ? std::getenv("OMP_WAIT_POLICY") : "(unset)",
              std::getenv("GOMP_SPINCOUNT") ? std::getenv("GOMP_SPINCOUNT") : "(unset)",
              std::getenv("QUORVALE_KERNEL_THREADS") ? std::getenv("QUORVALE_KERNEL_THREADS") : "(unset)", layers,
              compile ? "compiled" : "not compiled");
  WanModelConfig cfg;
  cfg.numLayers = layers;
  double t0 = now();
  auto dit = std::make_shared<WanModelAudioProject>(cfg);
  randomizeWeights(*dit);
  CompiledDenoiser den(dit, compile);
  array x = mx::random::normal({1, 128, 5, 12, 12}, mx::float32, std::nullopt, std::nullopt, mx::random::key(1));
  array ref = mx::random::normal({1, 128, 5, 12, 12}, mx::float32, std::nullopt, std::nullopt, mx::random::key(2));
  array audio = mx::random::normal({1, 33, 5, 12, 768}, mx::float32, std::nullopt, std::nullopt, mx::random::key(3));
  mx::eval({x, ref, audio});
  const array ctx = den.precomputeAudio(audio);
  std::printf("model %.1f s; float32 weights released: %.2f GB\n", now() - t0,
              static_cast<double>(ops::packProductWeights(*dit)) / 1e9);
  const array t = mx::array({937.0f});
  auto [out0, cache] = den.step0(x, t, ctx, ref);
  mx::eval(out0);
  for (const auto& [k, v] : *cache) mx::eval({k, v});
  long faults = 0;  // the last step's minor page faults
  auto step = [&] {
    setKernelTiming(true);
    takeKernelTimes();
    rusage u0{}, u1{};
    getrusage(RUSAGE_SELF, &u0);
    const double s0 = now();
    array o = den.stepN(x, t, ctx, ref, *cache).first;
    mx::eval(o);
    const double s = now() - s0;
    getrusage(RUSAGE_SELF, &u1);
    faults = u1.ru_minflt - u0.ru_minflt;
    setKernelTiming(false);
    return std::make_pair(s, takeKernelTimes());
  };
  // The first step (warm-up) names the product shapes and their counts.
  auto [warm, warmKinds] = step();
  std::map<ShapeKey, long> shapes;
  for (const KernelTime& k : warmKinds) {
    ShapeKey key;
    if (parseProductKind(k.kind, key)) shapes[key] = k.calls;
  }
  std::printf("warm-up step %.3f s; product shapes:", warm);
  for (const auto& [k, n] : shapes) std::printf(" %dx%dx%d (%ld)", k.M, k.K, k.N, n);
  std::printf("\n");
  std::fflush(stdout);

  constexpr size_t kBudget = size_t{600} << 20;
  std::map<ShapeKey, std::vector<double>> inStep, bareF32, bareBf16;
  std::map<std::string, std::vector<double>> kinds;  // seconds per step by kind
  std::vector<double> steps, bareSums, ratios, loads;
  std::map<ShapeKey, std::string> impls;
  for (int r = 0; r < reps; ++r) {
    const std::string load = loadAverage();
    loads.push_back(std::atof(load.c_str()));
    // Bare calls of every shape, one shape's weights at a time.
    double bareSum = 0;
    for (const auto& [k, n] : shapes) {
      double best = 1e30;
      for (bool bf16Dst : {false, true}) {
        BareProduct b(k.M, k.K, k.N, bf16Dst, kBudget);
        const double s = b.timePerCall();
        (bf16Dst ? bareBf16 : bareF32)[k].push_back(s);
        best = std::min(best, s);
        if (!bf16Dst) impls[k] = b.impl() + ", " + std::to_string(b.copies()) + " weight copies";
      }
      bareSum += best * static_cast<double>(n);
    }
    // The step, its products timed per call and its other work by kind.
    auto [s, timesByKind] = step();
    double kernelSum = 0;
    std::map<std::string, double> byKind;
    for (const KernelTime& kt : timesByKind) {
      ShapeKey key;
      kernelSum += kt.seconds;
      if (parseProductKind(kt.kind, key)) {
        inStep[key].push_back(kt.seconds / static_cast<double>(kt.calls));
        byKind["bfloat16 products"] += kt.seconds;
      } else {
        byKind[kt.kind] += kt.seconds;
      }
    }
    byKind["MLX operations and gaps (the rest)"] = s - kernelSum;
    for (const auto& [kind, secs] : byKind) kinds[kind].push_back(secs);
    steps.push_back(s);
    bareSums.push_back(bareSum);
    ratios.push_back(s / bareSum);
    std::printf("rep %d load %s | step %.3f s | sum of bare calls %.3f s | step / bare %.2f | page faults in the "
                "step %ld\n",
                r, load.c_str(), s, bareSum, s / bareSum, faults);
    std::fflush(stdout);
  }
  std::printf("\nper product shape (ms per call; median [min, max] of %d): in the step | bare, f32 dst | bare, bf16 "
              "dst | in step / best bare\n",
              reps);
  for (const auto& [k, n] : shapes) {
    const Stats a = statsOf(inStep[k]), b = statsOf(bareF32[k]), c = statsOf(bareBf16[k]);
    std::vector<double> rs;
    for (size_t i = 0; i < inStep[k].size() && i < bareF32[k].size(); ++i)
      rs.push_back(inStep[k][i] / std::min(bareF32[k][i], bareBf16[k][i]));
    const Stats q = statsOf(rs);
    std::printf("  %4d x %4d . %4d x %4d  x%-3ld %7.2f [%6.2f, %6.2f] | %6.2f [%6.2f, %6.2f] | %6.2f [%6.2f, %6.2f] "
                "| %.2f [%.2f, %.2f]\n",
                k.M, k.K, k.K, k.N, n, a.median * 1e3, a.min * 1e3, a.max * 1e3, b.median * 1e3, b.min * 1e3,
                b.max * 1e3, c.median * 1e3, c.min * 1e3, c.max * 1e3, q.median, q.min, q.max);
    std::printf("      bare: %s\n", impls[k].c_str());
  }
  const Stats st = statsOf(steps), bs = statsOf(bareSums), ra = statsOf(ratios), ld = statsOf(loads);
  std::printf("step 1: %.3f s [%.3f, %.3f] | sum of its bare calls %.3f s [%.3f, %.3f] | step / bare %.2f [%.2f, "
              "%.2f] | load average (1 min) %.2f [%.2f, %.2f]\n",
              st.median, st.min, st.max, bs.median, bs.min, bs.max, ra.median, ra.min, ra.max, ld.median, ld.min,
              ld.max);
  std::printf("step 1 by kind (s per step, median [min, max]; share of the median step):\n");
  for (const auto& [kind, v] : kinds) {
    const Stats k = statsOf(v);
    std::printf("  %-36s %.3f [%.3f, %.3f]  %4.1f%%\n", kind.c_str(), k.median, k.min, k.max,
                100.0 * k.median / st.median);
  }
  return 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  keepFreedMemory();  // as the daemon does
  try {
    const std::string cmd = argc > 1 ? argv[1] : "matmul";
    mx::Dtype dt = parseDtype(argc > 2 ? argv[2] : nullptr);
    int reps = argc > 3 ? std::atoi(argv[3]) : 5;
    const char* core = std::getenv("OPENBLAS_CORETYPE");
    std::printf("OPENBLAS_CORETYPE=%s\n", core ? core : "(library default)");
    if (cmd == "matmul") return benchMatmul(dt, reps);
    if (cmd == "forward") return benchForward(dt, reps);
    if (cmd == "block") return benchBlock(dt, reps);
    if (cmd == "encoders") return benchEncoders(dt, reps);
    if (cmd == "chunk") return benchChunk(dt, reps, argc > 4 && std::string(argv[4]) == "compile");
    if (cmd == "products") return benchProducts(argc > 2 ? std::max(1, std::atoi(argv[2])) : 1);
    if (cmd == "accuracy") return benchAccuracy();
    if (cmd == "gap")
      return benchGap(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3, argc > 3 ? std::max(1, std::atoi(argv[3])) : 30,
                      !(argc > 4 && std::string(argv[4]) == "plain"));
    std::cerr << "usage: avatar_bench matmul|forward|block|encoders|chunk|products|accuracy [dtype] [reps]\n"
                 "       avatar_bench gap [reps] [layers] [compile|plain]\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
