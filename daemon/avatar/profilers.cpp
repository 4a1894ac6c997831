/*
 * Prints console benchmarks of the diffusion transformer on standard output. profileFullPipeline
 * loads the DiT and a compiled denoiser, then runs 5 chunks and 10 more over windows of a saved
 * audio context; each chunk's last two latent frames become the next chunk's motion. It then
 * prints per-step shares and fixed figures for the other networks. profileDiTForward times a first
 * step that returns a key/value cache, later steps that reuse it, one block, a plain matmul and
 * graph construction alone. Both flush standard output at the end.
 */
#include "avatar/profilers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "avatar/denoiser.hpp"
#include "avatar/errors.hpp"
#include "avatar/loaders.hpp"

namespace qv::avatar {

namespace {

// Seconds on the steady clock; only the difference between two calls means anything, and it is
// multiplied by 1000 for milliseconds.
double wallClock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One line on standard output.
void line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
}

// Text past 511 characters is cut off by vsnprintf, which still ends the buffer with a null
// character.
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

std::string shapeText(const mx::Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Returns 0 on an empty vector, as minimum does, so an empty series prints zeros instead of
// dividing by zero.
double mean(const std::vector<double>& v) {
  return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

double minimum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// A key missing from the timings counts as 0 ms, so its time shows up in the overhead column
// instead.
double timing(const ChunkTimings& t, const char* key) {
  auto it = t.find(key);
  return it == t.end() ? 0.0 : it->second;
}

// Axis-1 window [start, start + 33) of the audio context, zero-filled to 33.
array contextWindow(const array& audio, int start) {
  const int len = audio.shape(1);
  // A start past the end is clamped, which gives an empty slice that is then filled entirely with
  // zeros. Example: len 60 and start 48 give frames [48, 60) plus 21 zero frames.
  const int s = std::min(start, len);
  const int end = std::min(len, start + 33);
  mx::Shape lo(audio.ndim(), 0), hi = audio.shape();
  lo[1] = s;
  hi[1] = end;
  array window = mx::slice(audio, lo, hi);
  if (end - s < 33) {
    mx::Shape pad = audio.shape();
    pad[0] = 1;
    pad[1] = 33 - (end - s);
    // The zeros are made as float32 and cast to the window's dtype, so both parts of the
    // concatenation have the same type.
    window = mx::concatenate({window, mx::astype(mx::zeros(pad, mx::float32), window.dtype())}, 1);
  }
  return window;
}

// The last two frames along axis 1 of a [C, F, h, w] latent, used as the next chunk's motion
// frames.
array lastTwo(const array& latent) {
  return mx::slice(latent, {0, latent.shape(1) - 2, 0, 0}, latent.shape());
}

}  // namespace

void profileFullPipeline(const std::string& ditWeightsPath, const std::string& refLatentPath,
                         const std::string& audioContextPath) {
  const mx::Dtype dtype = defaultComputeDtype();
  const std::string rule70(70, '=');
  line("\n" + rule70);
  line("FULL PIPELINE PROFILER");
  line(rule70);
  line("\n--- Model Loading ---");
  std::shared_ptr<WanModelAudioProject> dit;
  double t0 = wallClock();
  // Any load failure prints one line and ends the profile without running anything else.
  try {
    dit = std::shared_ptr<WanModelAudioProject>(loadDiTModel(ditWeightsPath, dtype));
  } catch (...) {
    line("  ERROR loading DiT");
    return;
  }
  const double loadMs = (wallClock() - t0) * 1000.0;
  // The parameter count is the sum of each shape's product, kept as a double; the memory estimate
  // assumes 2 bytes per value. Example: 1.3e9 values give about 2480 MB.
  double count = 0;
  for (const ParameterShape& p : dit->parameterShapes()) {
    double n = 1;
    for (int d : p.shape) n *= d;
    count += n;
  }
  const double ditMemory = count * 2 / 1024 / 1024;
  line(format("  DiT: %.0fms (%.1fM params, ~%.0f MB)", loadMs, count / 1e6, ditMemory));

  t0 = wallClock();
  // The denoiser shares ownership of the DiT. The warmup's time is printed on its own line, so it
  // stays out of the chunk timings.
  CompiledDenoiser denoiser(dit, true);
  denoiser.warmup(dtype, 12);
  line(format("  Warmup: %.0fms", (wallClock() - t0) * 1000.0));

  line("\n--- Inputs ---");
  std::optional<array> ref, audio;
  try {
    // Both files are loaded on the CPU and cast to the compute dtype. eval forces the reads here,
    // so a bad file fails inside the try.
    ref = mx::astype(mx::load(refLatentPath, mx::Device(mx::Device::cpu)), dtype);
    audio = mx::astype(mx::load(audioContextPath, mx::Device(mx::Device::cpu)), dtype);
    mx::eval({*ref, *audio});
    // require throws when a rank is wrong or the reference has fewer than two frames, and the
    // catch turns this into one ERROR line.
    require(ref->ndim() == 4 && ref->shape(1) >= 2, "reference latent must be [C, F, h, w]");
    require(audio->ndim() == 5, "audio context must be five-dimensional");
  } catch (...) {
    line("  ERROR");
    return;
  }
  line("  ref=" + shapeText(ref->shape()) + ", audio=" + shapeText(audio->shape()));

  line("\n--- Chunk Generation (5 chunks, 2-step, 384px) ---");
  // Motion starts as the reference's first frame, [C, 1, h, w]. After each chunk it is replaced,
  // so chunks depend on the ones before them.
  array motion = mx::slice(*ref, {0, 0, 0, 0}, {ref->shape(0), 1, ref->shape(2), ref->shape(3)});
  // out receives the total, the audio projection, step 0 and step 1, all in ms. The seed 42 + n
  // gives each chunk different noise, and every chunk runs 2 steps.
  auto runChunk = [&](int n, int start, double out[4]) {
    array window = contextWindow(*audio, start);
    const double s = wallClock();
    auto [latent, timings] = generateChunk(denoiser, *ref, motion, window, dtype, 42 + n, 2);
    mx::eval(latent);
    out[0] = (wallClock() - s) * 1000.0;
    out[1] = timing(timings, "audio_proj") * 1000.0;
    out[2] = timing(timings, "step_0") * 1000.0;
    out[3] = timing(timings, "step_1") * 1000.0;
    motion = lastTwo(latent);
  };
  for (int n = 0; n < 5; ++n) {
    double r[4];
    // Windows start 24 frames apart. For example, chunk 3 reads [72, 105), zero-filled past the
    // context's end.
    runChunk(n, 24 * n, r);
    // Overhead is whatever is left of the total after the three named timings.
    line(format("  C%d: %5.0fms | ap=%4.0f s0=%4.0f s1=%4.0f overhead=%4.0f", n, r[0], r[1], r[2], r[3],
                r[0] - r[1] - r[2] - r[3]));
  }
  line("\n--- Steady-State Benchmark (10 more chunks) ---");
  std::vector<double> total, ap, s0, s1;
  for (int n = 5; n < 15; ++n) {
    double r[4];
    // The steady-state chunks cycle through starts 0, 24 and 48.
    runChunk(n, 24 * (n % 3), r);
    total.push_back(r[0]);
    ap.push_back(r[1]);
    s0.push_back(r[2]);
    s1.push_back(r[3]);
  }
  const double avg = mean(total), avgAp = mean(ap), avgS0 = mean(s0), avgS1 = mean(s1);
  const double avgOver = avg - avgAp - avgS0 - avgS1;
  line(format("  Avg: %.0fms | Min: %.0fms", avg, minimum(total)));

  line("\n" + rule70);
  line("RESULTS");
  line(rule70);
  // Each part's share of the average total in percent, or 0 when the average is not positive.
  auto share = [&](double v) { return avg > 0 ? v / avg * 100.0 : 0.0; };
  line("\n  Per-chunk breakdown (avg, ms):");
  line(format("    Audio projection:   %5.1f  (%4.1f%%)", avgAp, share(avgAp)));
  line(format("    DiT step 0:         %5.1f  (%4.1f%%)", avgS0, share(avgS0)));
  line(format("    DiT step 1:         %5.1f  (%4.1f%%)", avgS1, share(avgS1)));
  line(format("    Overhead:           %5.1f  (%4.1f%%)", avgOver, share(avgOver)));
  line(format("    TOTAL:              %5.1f", avg));
  line("\n  Full pipeline estimate:");
  line(format("    DiT:         %5.0fms", avg));
  line("    VAE ANE:     ~115ms");
  line("    wav2vec2:     ~25ms (pipelinable)");
  // Adds a fixed 115 ms to the DiT average. The FPS figure is 24000 / total ms; e.g. 309 + 115 =
  // 424 ms gives 56.6 FPS.
  line(format("    TOTAL:       ~%.0fms = %.1f FPS", avg + 115, 24000.0 / (avg + 115)));
  line("\n  Model memory estimate:");
  line(format("    DiT (1.3B fp16):  ~%.0f MB", ditMemory));
  line("    wav2vec2 (95M):   ~180 MB");
  line("    VAE enc (181M):   ~344 MB");
  line("    CoreML ANE:        ~80 MB");
  // The memory total adds fixed figures to the DiT estimate.
  line(format("    TOTAL:           ~%.0f MB", ditMemory + 180 + 344 + 80));
  line("\n  Optimization status:");
  if (avgAp < 20)
    line("    [OK] Audio projection: fast");
  else
    line(format("    [OPT] Audio projection: %.0fms", avgAp));
  // The steps count as balanced when their averages differ by less than 20 ms; otherwise no line
  // is printed for them.
  if (std::abs(avgS0 - avgS1) < 20) line(format("    [OK] Steps balanced: s0=%.0f s1=%.0f", avgS0, avgS1));
  if (avgOver < 15)
    line(format("    [OK] Low overhead: %.0fms", avgOver));
  else
    line(format("    [OPT] Overhead: %.0fms \u2014 check concat/random/eval", avgOver));
  // Compares only the DiT average against the fixed 424 ms figure.
  if (avg < 424)
    line("    [WIN] FASTER than Python (424ms)");
  else
    line(format("    [SLOW] %.0fms vs Python 424ms", avg));
  line("\n" + rule70);
  std::fflush(stdout);
}

void profileDiTForward(WanModelAudioProject& model, mx::Dtype dtype, int latHw, int iterations) {
  // stats drops the first sample of each series, so it needs at least two samples; with only one,
  // the rest would be empty.
  require(iterations >= 2, "profileDiTForward: iterations must be at least 2");
  // headDim below divides dim by the first block's head count, so that block must exist and have
  // heads.
  require(!model.blocks.empty() && model.blocks.front()->numHeads > 0,
          "profileDiTForward: the transformer needs a block with heads");
  const std::string rule60(60, '=');
  line("\n" + rule60);
  line("DiT Profiling (" + std::to_string(iterations) + " iterations, lat_hw=" + std::to_string(latHw) + ")");
  line(rule60);
  const int C = model.outDim, dim = model.dim, tokens = model.config.audioContextTokens;
  // A fixed seed makes every run time the same inputs.
  mx::random::seed(42);
  auto normal = [&](const mx::Shape& shape) { return mx::astype(mx::random::normal(shape, mx::float32), dtype); };
  // x and y are 5-frame latents with C channels on a latHw square grid; ctx holds 5 frames of
  // audio tokens; t is a single timestep.
  array x = normal({1, C, 5, latHw, latHw});
  array y = normal({1, C, 5, latHw, latHw});
  array ctx = normal({1, 5, tokens, dim});
  array t = mx::array({937.0f});
  mx::eval({x, y, ctx, t});
  // Evaluates every cached key and value, so their work falls inside the timed step.
  auto evalCache = [](const std::optional<KVCache>& cache) {
    if (cache)
      for (const auto& [k, v] : *cache) mx::eval({k, v});
  };
  // Two untimed forward passes run before timing starts.
  for (int i = 0; i < 2; ++i) mx::eval(model.forwardPrecomputed(x, t, ctx, y, std::nullopt).first);
  line("  Warmup done");

  // Mean and minimum over all samples except the first.
  auto stats = [](const std::vector<double>& times) {
    std::vector<double> rest(times.begin() + 1, times.end());
    return std::pair<double, double>{mean(rest), minimum(rest)};
  };
  std::vector<double> step0;
  for (int i = 0; i < iterations; ++i) {
    const double s = wallClock();
    auto [out, cache] = model.forwardPrecomputed(x, t, ctx, y, std::nullopt);
    mx::eval(out);
    evalCache(cache);
    step0.push_back((wallClock() - s) * 1000.0);
    if (i == 0) line("  Step 0 first: " + format("%.0f", step0[0]) + "ms");
  }
  auto [s0avg, s0min] = stats(step0);
  line("  Step 0 avg: " + format("%.0f", s0avg) + "ms, min: " + format("%.0f", s0min) + "ms");

  // One more first step produces the cache that every later step reuses. It is copied once, or
  // left empty when the model returns none.
  auto [outC, cacheC] = model.forwardPrecomputed(x, t, ctx, y, std::nullopt);
  evalCache(cacheC);
  const KVCache cache = cacheC ? *cacheC : KVCache{};
  std::vector<double> stepN;
  for (int i = 0; i < iterations; ++i) {
    const double s = wallClock();
    mx::eval(model.forwardFast(x, t, ctx, y, cache));
    stepN.push_back((wallClock() - s) * 1000.0);
    if (i == 0) line("  Step N first: " + format("%.0f", stepN[0]) + "ms");
  }
  auto [sNavg, sNmin] = stats(stepN);
  line("  Step N avg: " + format("%.0f", sNavg) + "ms, min: " + format("%.0f", sNmin) + "ms");

  // One block on 720 tokens; for other grids the rotary rows are repeated to 720.
  const DiTAudioBlock& block = *model.blocks.front();
  // Example: dim 1536 with 12 heads gives a headDim of 128.
  const int headDim = dim / block.numHeads;
  auto [patched, grid] = model.patchify(mx::concatenate({x, y}, 1));
  array mod = normal({1, 6, dim});
  auto [cosT, sinT] = buildGridFreqs(model.cosFreqs, model.sinFreqs, grid, headDim);
  // The block always runs on 720 random tokens, whatever the grid, so the rotary tables need 720
  // rows.
  array tokensIn = normal({1, 720, dim});
  mx::eval({mod, cosT, sinT, tokensIn});
  // L is the number of patches in the grid that patchify returned.
  const int L = grid[0] * grid[1] * grid[2];
  if (L != 720) {
    // Rotary tables for 720 tokens: repeat the grid's rows as needed.
    std::vector<int32_t> idx(720);
    // Row i takes table row i mod L, and max(1, L) keeps the modulo defined. Example: L = 360
    // repeats rows 0 to 359 twice.
    for (int i = 0; i < 720; ++i) idx[i] = i % std::max(1, L);
    array index(idx.begin(), {720}, mx::int32);
    cosT = mx::take(cosT, index, 0);
    sinT = mx::take(sinT, index, 0);
    // The grid becomes 5 × 144 × 1 = 720, matching the token count.
    grid = {5, 144, 1};
  }
  array blockCtx = ctx;
  // One untimed run of the block before its timing loop.
  mx::eval(block(tokensIn, blockCtx, mod, cosT, sinT, grid, std::nullopt).first);
  std::vector<double> blockTimes;
  for (int i = 0; i < iterations; ++i) {
    const double s = wallClock();
    mx::eval(block(tokensIn, blockCtx, mod, cosT, sinT, grid, std::nullopt).first);
    blockTimes.push_back((wallClock() - s) * 1000.0);
  }
  auto [bAvg, bMin] = stats(blockTimes);
  line("\n  Single block: min=" + format("%.1f", bMin) + "ms, avg=" + format("%.1f", bAvg) + "ms");
  // The estimate for the whole model is the best block time times 30.
  line("  30 blocks est: " + format("%.0f", bMin * 30) + "ms");
  line("  Python block:  12.5ms (30x = 376ms, but fused = 209ms)");

  array a = normal({1, 720, 1536});
  array b = normal({1536, 8960});
  mx::eval({a, b});
  (void)mx::matmul(a, b);
  mx::eval(mx::matmul(a, b));
  std::vector<double> mm;
  for (int i = 0; i < 20; ++i) {
    const double s = wallClock();
    mx::eval(mx::matmul(a, b));
    mm.push_back((wallClock() - s) * 1000.0);
  }
  // Drops the first two of the 20 samples before taking the minimum.
  const double mmMin = minimum(std::vector<double>(mm.begin() + 2, mm.end()));
  line("\n  Matmul [720x1536]@[1536x8960]: " + format("%.2f", mmMin) + "ms (Python: 1.58ms, ratio: " +
       format("%.2f", mmMin / 1.58) + "x)");

  std::vector<double> graph;
  for (int i = 0; i < 5; ++i) {
    const double s = wallClock();
    // No eval is called, so only MLX's lazy graph is built; reading the shape forces no
    // computation.
    auto [out, c] = model.forwardPrecomputed(x, t, ctx, y, std::nullopt);
    (void)out.shape();
    graph.push_back((wallClock() - s) * 1000.0);
  }
  const double gMin = minimum(std::vector<double>(graph.begin() + 1, graph.end()));
  line("\n  Graph construction: min=" + format("%.1f", gMin) + "ms (Python: 2.6ms)");
  // GPU time is estimated as the best step-0 time minus the best graph-construction time.
  line("  GPU execution (estimated): " + format("%.0f", s0min - gMin) + "ms (Python: 223ms)");
  // A two-step chunk is step 0 plus step N; e.g. 300 ms gives 24000 / 300 = 80 FPS.
  const double sumMin = s0min + sNmin, sumAvg = s0avg + sNavg;
  line("\n  2-step total (min): " + format("%.0f", sumMin) + "ms = " + format("%.1f", 24000.0 / sumMin) + " FPS");
  line("  2-step total (avg): " + format("%.0f", sumAvg) + "ms = " + format("%.1f", 24000.0 / sumAvg) + " FPS");
  line("  Python 2-step:      424ms = 56.6 FPS");
  line("  Ratio (min): " + format("%.2f", sumMin / 424.0) + "x");
  line(rule60);
  std::fflush(stdout);
}

}  // namespace qv::avatar
