/*
 * Runs the denoising network over one chunk of latent video frames. CompiledDenoiser wraps the
 * model in two step functions, optionally passed through mx::compile. The first step also returns
 * the attention key/value cache, flattened after the output as key, value pairs, and later steps
 * take that cache back in the same flattened order. generateChunk seeds the noise and projects the
 * audio context once. It then runs one step for each pair of consecutive timesteps, keeping the
 * given motion frames fixed at the front and re-noising only the frames after them. It returns the
 * final latent with per-step wall-clock timings.
 */
#include "avatar/denoiser.hpp"

#include <chrono>
#include <cstdio>

#include "avatar/errors.hpp"
#include "avatar/schedule.hpp"

namespace qv::avatar {

namespace {

double wallClock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The model works on [1, C, F, h, w] while the sampling loop keeps [C, F, h, w]; these two add and
// remove that leading axis.
array dropBatch(const array& a) { return mx::squeeze(a, 0); }
array withBatch(const array& a) { return mx::expand_dims(a, 0); }

// Latent frames [from, to) of a [C, F, h, w] latent.
array frames(const array& latent, int from, int to) {
  return mx::slice(latent, {0, from, 0, 0}, {latent.shape(0), to, latent.shape(2), latent.shape(3)});
}

}  // namespace

CompiledDenoiser::CompiledDenoiser(std::shared_ptr<WanModelAudioProject> model_, bool useCompile)
    : model(std::move(model_)), numLayers(0), compiled(useCompile) {
  require(model != nullptr, "CompiledDenoiser: no model");
  numLayers = static_cast<int>(model->blocks.size());
  // The step bodies capture a raw pointer; the shared_ptr member keeps the model alive as long as
  // this object and its step functions.
  WanModelAudioProject* m = model.get();
  ArrayListFn body0 = [m](const std::vector<array>& in) {
    require(in.size() == 4, "CompiledDenoiser: step 0 takes four inputs");
    auto [out, cache] = m->forwardPrecomputed(in[0], in[1], in[2], in[3], std::nullopt);
    std::vector<array> result{out};
    if (cache) {
      for (const auto& [k, v] : *cache) {
        result.push_back(k);
        result.push_back(v);
      }
    }
    return result;
  };
  ArrayListFn bodyN = [m](const std::vector<array>& in) {
    // Inputs after the first four must come as key/value pairs; an odd count would split a pair.
    require(in.size() >= 4 && (in.size() - 4) % 2 == 0, "CompiledDenoiser: later steps take four inputs and pairs");
    KVCache cache;
    for (size_t i = 4; i + 1 < in.size(); i += 2) cache.emplace_back(in[i], in[i + 1]);
    return std::vector<array>{m->forwardFast(in[0], in[1], in[2], in[3], cache)};
  };
  if (useCompile) {
    compiledStep0 = mx::compile(std::move(body0));
    compiledStepN = mx::compile(std::move(bodyN));
  } else {
    compiledStep0 = std::move(body0);
    compiledStepN = std::move(bodyN);
  }
}

std::pair<array, std::optional<KVCache>> CompiledDenoiser::step0(const array& x, const array& timestep,
                                                                 const array& contextProj, const array& reference) {
  std::vector<array> out = compiledStep0({x, timestep, contextProj, reference});
  require(!out.empty(), "CompiledDenoiser: step 0 returned nothing");
  // A single output means the model gave no cache; otherwise outputs 1 and 2 are the first key and
  // value, 3 and 4 the next, and so on.
  if (out.size() == 1) return {out[0], std::nullopt};
  KVCache cache;
  for (size_t i = 1; i + 1 < out.size(); i += 2) cache.emplace_back(out[i], out[i + 1]);
  return {out[0], std::move(cache)};
}

std::pair<array, std::optional<KVCache>> CompiledDenoiser::stepN(const array& x, const array& timestep,
                                                                 const array& contextProj, const array& reference,
                                                                 const KVCache& kvCache) {
  std::vector<array> in{x, timestep, contextProj, reference};
  for (const auto& [k, v] : kvCache) {
    in.push_back(k);
    in.push_back(v);
  }
  std::vector<array> out = compiledStepN(in);
  require(!out.empty(), "CompiledDenoiser: a later step returned nothing");
  // A later step never returns a cache; the caller keeps reusing the one from step 0.
  return {out[0], std::nullopt};
}

array CompiledDenoiser::precomputeAudio(const array& audio) {
  array ctx = model->prepareAudioContext(audio);
  mx::eval(ctx);
  return ctx;
}

void CompiledDenoiser::warmup(mx::Dtype dtype, int latHw, int latentFrames, int latW) {
  // A negative width means a square latent.
  if (latW < 0) latW = latHw;
  const int C = model->outDim;
  array x = mx::astype(mx::random::normal({1, C, latentFrames, latHw, latW}, mx::float32), dtype);
  array t = mx::array({937.0f});
  array ctx = mx::astype(
      mx::random::normal({1, latentFrames, model->config.audioContextTokens, model->dim}, mx::float32), dtype);
  array ref = mx::astype(mx::random::normal({1, C, latentFrames, latHw, latW}, mx::float32), dtype);
  // Runs each step function once on random inputs so the compiled graphs exist before the first
  // real chunk; step 0's cache feeds the later step as in generateChunk.
  auto [out, cache] = step0(x, t, ctx, ref);
  mx::eval(out);
  if (cache)
    for (const auto& [k, v] : *cache) mx::eval({k, v});
  auto [outN, none] = stepN(x, t, ctx, ref, cache ? *cache : KVCache{});
  mx::eval(outN);
  std::printf("  Denoiser warmup complete\n");
  std::fflush(stdout);
}

std::pair<array, ChunkTimings> generateChunk(CompiledDenoiser& denoiser, const array& refLatent,
                                             const array& motionFrames, const array& audioContext, mx::Dtype dtype,
                                             int64_t seed, int64_t nSteps) {
  require(seed >= 0, "generateChunk: seed must not be negative");
  require(refLatent.ndim() == 4 && motionFrames.ndim() == 4, "generateChunk: latents must be [C, F, h, w]");
  ChunkTimings timings;
  const int C = refLatent.shape(0), F = refLatent.shape(1), h = refLatent.shape(2), w = refLatent.shape(3);
  const int m = motionFrames.shape(1);
  require(motionFrames.shape(0) == C && motionFrames.shape(2) == h && motionFrames.shape(3) == w && m <= F,
          "generateChunk: motion frames do not fit the reference latent");
  const std::vector<float> ts = getTimesteps(nSteps);
  require(!ts.empty(), "generateChunk: empty timestep list");

  // The noise depends only on the seed, so the same seed and inputs give the same chunk; the seed
  // was checked non-negative before the cast.
  mx::random::seed(static_cast<uint64_t>(seed));
  array x = mx::astype(mx::random::normal({C, F, h, w}, mx::float32), dtype);
  const array reference = mx::astype(refLatent, dtype);

  double start = wallClock();
  array contextProj = denoiser.model->prepareAudioContext(mx::astype(audioContext, dtype));
  // MLX evaluates lazily; evaluating here makes audio_proj time the projection instead of leaving
  // that work to the first step.
  mx::eval(contextProj);
  timings["audio_proj"] = wallClock() - start;

  const array motion = mx::astype(motionFrames, dtype);
  const array refB = withBatch(reference);
  std::optional<KVCache> cache;
  // n timesteps give n-1 steps, each from ts[i] to ts[i+1]. A single timestep gives none, and the
  // latent is the motion frames followed by raw noise.
  for (size_t i = 0; i + 1 < ts.size(); ++i) {
    start = wallClock();
    // Each step replaces the first m frames with the given motion frames, so only frames m to F
    // are denoised.
    array xin = mx::concatenate({motion, frames(x, m, F)}, 1);
    array t = mx::array({ts[i]});
    array out = xin;
    if (i == 0) {
      auto [o, c] = denoiser.step0(withBatch(xin), t, contextProj, refB);
      out = o;
      if (c) {
        for (const auto& [k, v] : *c) mx::eval({k, v});
        cache = std::move(c);
      }
    } else {
      out = denoiser.stepN(withBatch(xin), t, contextProj, refB, cache ? *cache : KVCache{}).first;
    }
    array v = dropBatch(out);
    const float tc = ts[i] / 1000.0f;
    const float tn = ts[i + 1] / 1000.0f;
    // The output is taken as a velocity, and x0 = xin - v·tc is the clean estimate. For ts[i] =
    // 937 and ts[i+1] = 800, tc = 0.937 and tn = 0.8, so x becomes 0.2·x0 + 0.8·fresh noise.
    array x0 = mx::subtract(xin, mx::multiply(v, scalarLike(tc, v)));
    if (tn > 0.0f) {
      array eps = mx::astype(mx::random::normal(x0.shape(), mx::float32), dtype);
      x = mx::add(mx::multiply(x0, scalarLike(1.0f - tn, x0)), mx::multiply(eps, scalarLike(tn, eps)));
    } else {
      x = x0;
    }
    // Evaluating every step keeps the graph from growing across steps and charges each step only
    // its own time.
    mx::eval(x);
    timings["step_" + std::to_string(i)] = wallClock() - start;
  }
  array latent = mx::concatenate({motion, frames(x, m, F)}, 1);

  double total = 0.0;
  // Only step_ entries count toward the total; audio_proj is left out.
  for (const auto& [key, value] : timings)
    if (key.rfind("step_", 0) == 0) total += value;
  timings["total_denoise"] = total;
  // fps is 24 frames divided by the summed step time.
  timings["fps"] = 24.0 / total;
  return {latent, timings};
}

}  // namespace qv::avatar
