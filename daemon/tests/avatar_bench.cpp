// Benchmark program of the avatar library (driven by bench/bench_mlx_matmul.py).
//
//   avatar_bench matmul [float32|float16|bfloat16] [reps]
//       MLX matrix product 1536x1536 by 1536x8960; prints "matmul <dtype> <seconds> <GFLOP/s>".
//   avatar_bench forward [float32|float16|bfloat16] [reps]
//       One real-size transformer pass (random weights) for one 33-frame
//       384x384 window: speech-feature projection, then the first denoising
//       step (with cache creation) and a later step (with the cache).
//   avatar_bench block [float32|...] [reps]
//       The parts of one real-size transformer block, each timed on its own.
//   avatar_bench encoders [float32|...] [reps]
//       Speech encoder on one window, VAE encoder on one reference video.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "avatar/loaders.hpp"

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

int benchMatmul(mx::Dtype dt, int reps) {
  const int M = 1536, K = 1536, N = 8960;
  array a = mx::astype(mx::random::normal({M, K}), dt);
  array b = mx::astype(mx::random::normal({K, N}), dt);
  mx::eval({a, b});
  mx::eval(mx::matmul(a, b));  // warm-up
  double t0 = now();
  for (int i = 0; i < reps; ++i) mx::eval(mx::matmul(a, b));
  double dt_s = (now() - t0) / reps;
  std::printf("matmul %s %.4f %.1f\n", dtypeName(dt).c_str(), dt_s, 2.0 * M * K * N / dt_s / 1e9);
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
  model.castParameters(dt);
  model.evalAll();
  std::printf("build %.2f s (%zu parameter arrays)\n", now() - t0, model.parameterCount());
  const int F = 5, H = 12, W = 12, L = F * H * W;
  array x = mx::astype(mx::random::normal({1, 128, F, H, W}), dt);
  array y = mx::astype(mx::random::normal({1, 128, F, H, W}), dt);
  array audio = mx::astype(mx::random::normal({1, 33, 5, 12, 768}), dt);
  array t = mx::array({1000.0f});
  mx::eval({x, y, audio});
  for (int r = 0; r <= reps; ++r) {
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
    const double f0 = forwardFlops(cfg, L, F);
    const double f1 = f0 - cfg.numLayers * 2 * 2.0 * F * cfg.audioContextTokens * cfg.dim * cfg.dim;
    std::printf("%s audio_proj %.3f s | step0 %.3f s %.1f GFLOP/s | step1 %.3f s %.1f GFLOP/s\n",
                r == 0 ? "warm-up" : "run    ", a1 - a0, a2 - a1, f0 / (a2 - a1) / 1e9, a3 - a2,
                f1 / (a3 - a2) / 1e9);
  }
  std::printf("forward flops %.1f GFLOP\n", forwardFlops(cfg, L, F) / 1e9);
  return 0;
}

// Times the parts of one real-size block, each evaluated on its own.
int benchBlock(mx::Dtype dt, int reps) {
  const int D = 1536, L = 720;
  DiTAudioBlock block(false, D, 12, 8960, 1e-6f);
  block.castParameters(dt);
  block.evalAll();
  auto [c, s] = precomputeFreqsCis3D(128, 1024, 10000.0f);
  auto [gc, gs] = buildGridFreqs(c, s, {5, 12, 12}, 128);
  array x = mx::astype(mx::random::normal({1, L, D}), dt);
  array ctx = mx::astype(mx::random::normal({1, 5, 32, D}), dt);
  array tMod = mx::astype(mx::random::normal({1, 6, D}), dt);
  array h = mx::astype(mx::random::normal({1, L, 8960}), dt);
  mx::eval({x, ctx, tMod, gc, gs, h});
  auto time = [&](const char* name, const std::function<array()>& f) {
    mx::eval(f());
    double t0 = now();
    for (int i = 0; i < reps; ++i) mx::eval(f());
    std::printf("%-14s %8.1f ms\n", name, (now() - t0) / reps * 1e3);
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
  vae.castParameters(dt);
  vae.evalAll();
  array video = mx::astype(mx::random::uniform(-1.0f, 1.0f, {3, 33, 384, 384}), dt);
  double t0 = now();
  array latent = vae(video);
  mx::eval(latent);
  std::printf("VAE encoder 33x384x384: %.3f s, latent %s\n", now() - t0, formatShape(latent.shape()).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
    std::cerr << "usage: avatar_bench matmul|forward [dtype] [reps]\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
