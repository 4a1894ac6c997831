/*
 * Turns audio into video latents one chunk at a time. processAudio trims the audio and encodes it
 * once with speechFeatures. It then slides a FRAME_NUM-frame window over the per-frame features in
 * steps of NEW_FRAMES_PER_CHUNK, and for each window calls generateChunk with the reference latent
 * and the motion frames carried over from the previous chunk. Both constructors end in
 * finishConstruction, which checks the reference against the transformer, casts it to the compute
 * type, seeds the motion frames with its first latent frame and warms up the denoiser.
 * motionFrames and chunkIndex are the streaming state; reset and replaceRefLatent set them back to
 * the start.
 */
#include "avatar/streaming_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "avatar/constants.hpp"
#include "avatar/errors.hpp"
#include "avatar/shown_text.hpp"
#include "avatar/weight_files.hpp"

namespace qv::avatar {

namespace {

// Seconds on the monotonic clock; only the difference between two calls is used, for a chunk's
// total time.
double wallClock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Keeps axis 1 (frames) at length 1, giving [C, 1, H, W], the motion frames a stream starts from.
array firstFrame(const array& latent) {
  return mx::slice(latent, {0, 0, 0, 0}, {latent.shape(0), 1, latent.shape(2), latent.shape(3)});
}

// The last n frames along axis 1: with F = 9 and n = 2 the slice starts at frame 7 and covers
// frames 7 and 8. The caller keeps n at most F.
array lastFrames(const array& latent, int n) {
  const int F = latent.shape(1);
  return mx::slice(latent, {0, F - n, 0, 0}, latent.shape());
}

// The reference latent of a .npy file. The file is checked before MLX sees
// it and read at once, so that a file that cannot be read is reported with
// its path and the reason instead of MLX's bare text at the array's first use.
array loadReferenceLatent(const std::string& path) {
  checkNpyFile(path);
  try {
    array ref = mx::load(path, mx::Device(mx::Device::cpu));
    // Evaluation happens inside the try, so a failed read is caught here and rethrown with the
    // path.
    mx::eval(ref);
    return ref;
  } catch (const std::exception& e) {
    throw WeightFileError("weight file " + path + ": cannot be read \u2014 " + e.what());
  }
}

}  // namespace

// refLatent and motionFrames start as one-element placeholders that finishConstruction replaces;
// the speech encoder is loaded before the transformer, and the reference last.
StreamingPipeline::StreamingPipeline(const std::string& ditWeightsPath, const std::string& wav2vecWeightsPath,
                                     const std::string& refLatentPath, int64_t nSteps_,
                                     const PipelineSettings& settings)
    : refLatent(mx::zeros({1})), nSteps(nSteps_), motionFrames(mx::zeros({1})), dtype(settings.dtype) {
  wav2vec = std::shared_ptr<Wav2Vec2AudioModel>(
      loadWav2Vec2Model(wav2vecWeightsPath, dtype, settings.load, settings.wav2vec2));
  dit = std::shared_ptr<WanModelAudioProject>(loadDiTModel(ditWeightsPath, dtype, settings.load, settings.dit));
  array ref = loadReferenceLatent(refLatentPath);
  finishConstruction(ref, settings.useCompile);
}

StreamingPipeline::StreamingPipeline(std::shared_ptr<WanModelAudioProject> dit_,
                                     std::shared_ptr<Wav2Vec2AudioModel> wav2vec_, const array& ref,
                                     int64_t nSteps_, const PipelineSettings& settings)
    : dit(std::move(dit_)), wav2vec(std::move(wav2vec_)), refLatent(mx::zeros({1})), nSteps(nSteps_),
      motionFrames(mx::zeros({1})), dtype(settings.dtype) {
  // Null networks are refused before finishConstruction dereferences dit.
  require(dit != nullptr && wav2vec != nullptr, "StreamingPipeline: networks missing");
  finishConstruction(ref, settings.useCompile);
}

void StreamingPipeline::checkReference(const array& ref) const {
  // One latent frame for the window's first frame plus one per vaeScale frames after it; a
  // 33-frame window with a vaeScale of 4 would need 1 + 32 / 4 = 9.
  const int expectedFrames = static_cast<int>(1 + (FRAME_NUM - 1) / dit->vaeScale);
  require(ref.ndim() == 4, "StreamingPipeline: the reference latent must be [channels, frames, height, width]");
  require(ref.shape(0) == dit->outDim, "StreamingPipeline: the reference latent's channels do not fit the transformer");
  // The noisy latent and the conditioning enter the patch embedding side by
  // side, each with the reference's channels; the weight's layout is its own.
  require(dit->inputChannels() == 2 * static_cast<int64_t>(ref.shape(0)),
          "StreamingPipeline: the patch embedding of shape " + formatShape(dit->patchEmbeddingWeight.shape()) +
              " does not take the reference latent of shape " + formatShape(ref.shape()) + " (it needs " +
              std::to_string(2 * static_cast<int64_t>(ref.shape(0))) + " latent channels over a patch of " +
              std::to_string(dit->patchSize[0]) + " x " + std::to_string(dit->patchSize[1]) + " x " +
              std::to_string(dit->patchSize[2]) + ")");
  require(ref.shape(1) == expectedFrames,
          "StreamingPipeline: the reference latent must have " + std::to_string(expectedFrames) + " latent frames");
  require(ref.shape(2) >= 1 && ref.shape(3) >= 1 && ref.shape(2) <= 256 && ref.shape(3) <= 256,
          "StreamingPipeline: the reference latent's grid must be 1 to 256 cells a side");
  // Any float or integer type passes because the reference is cast to the compute dtype
  // afterwards.
  require(mx::issubdtype(ref.dtype(), mx::floating) || mx::issubdtype(ref.dtype(), mx::integer),
          "StreamingPipeline: the reference latent must hold numbers");
}

void StreamingPipeline::finishConstruction(const array& ref, bool useCompile) {
  checkReference(ref);
  // Cast and evaluated once, so every chunk reuses the same evaluated reference.
  refLatent = mx::astype(ref, dtype);
  mx::eval(refLatent);
  motionFrames = firstFrame(refLatent);
  chunkIndex = 0;
  denoiser = std::make_shared<CompiledDenoiser>(dit, useCompile);
  // The warm-up takes height, frames and width in that order, which are axes 2, 1 and 3 of the
  // reference.
  denoiser->warmup(dtype, refLatent.shape(2), refLatent.shape(1), refLatent.shape(3));
}

array StreamingPipeline::speechFeatures(const array& audio, int T) {
  // The first returned state is dropped and the rest are stacked, so at least two states are
  // needed for a non-empty stack.
  std::vector<array> states = (*wav2vec)(audio, T);
  require(states.size() >= 2, "StreamingPipeline: the speech encoder returned no layers");
  array stacked = mx::stack(std::vector<array>(states.begin() + 1, states.end()), 1);  // [1, L, T, D]
  // Dropping the batch axis and swapping the first two gives one [L, D] slab per video frame, so
  // take along axis 0 picks whole frames.
  array features = mx::transpose(mx::squeeze(stacked, 0), {1, 0, 2});               // [T, L, D]
  mx::eval(features);
  const int W = static_cast<int>(AUDIO_WINDOW_SIZE), half = W / 2;
  std::vector<int32_t> idx(static_cast<size_t>(T) * W);
  // Each frame i reads the W frames centred on it, clamped at the ends: with W = 5 (half 2) and T
  // = 10, frame 0 reads 0,0,0,1,2 and frame 9 reads 7,8,9,9,9.
  for (int i = 0; i < T; ++i)
    for (int j = 0; j < W; ++j) idx[static_cast<size_t>(i) * W + j] = std::clamp(i - half + j, 0, T - 1);
  array index(idx.begin(), {T, W}, mx::int32);
  array embeddings = mx::expand_dims(mx::take(features, index, 0), 0);  // [1, T, 5, L, D]
  mx::eval(embeddings);
  return embeddings;
}

std::vector<ChunkResult> StreamingPipeline::processAudio(const array& input, std::optional<float> maxSeconds,
                                                         std::optional<int64_t> maxChunks) {
  require(input.ndim() == 1 || (input.ndim() == 2 && input.shape(0) == 1),
          "StreamingPipeline: audio must be [N] or [1, N]");
  array audio = mx::astype(input, mx::float32);
  // A NaN, infinite or negative maxSeconds is ignored and all the audio is used.
  if (maxSeconds && std::isfinite(*maxSeconds) && *maxSeconds >= 0.0f) {
    const float product = *maxSeconds * static_cast<float>(SAMPLE_RATE);
    // Products at or past the int32 range are clamped so the cast cannot overflow; 2.5 s at 16000
    // Hz gives a limit of 40000 samples.
    const int64_t limit = product >= 2147483647.0f ? INT32_MAX : static_cast<int64_t>(product);
    const int n = audio.shape(-1);
    if (n > limit) {
      if (audio.ndim() == 1)
        audio = mx::slice(audio, {0}, {static_cast<int>(limit)});
      else
        audio = mx::slice(audio, {0, 0}, {1, static_cast<int>(limit)});
    }
  }
  if (audio.ndim() == 1) audio = mx::expand_dims(audio, 0);
  const int N = audio.shape(1);
  // Video frames the audio covers, truncated: 40000 samples at 16 kHz and, say, 25 fps give 2.5 ×
  // 25 = 62.5, so T = 62.
  const int T = static_cast<int>(static_cast<float>(N) / static_cast<float>(SAMPLE_RATE) * static_cast<float>(TGT_FPS));
  std::vector<ChunkResult> results;
  // Audio shorter than one video frame, or a chunk limit of zero or less, returns no chunks
  // without running the encoder or touching the streaming state.
  if (T == 0) return results;
  if (maxChunks && *maxChunks <= 0) return results;

  array embeddings = speechFeatures(audio, T);
  const int window = static_cast<int>(FRAME_NUM);
  int offset = 0;
  // Windows start at 0 and then every NEW_FRAMES_PER_CHUNK frames; the loop stops once a start
  // reaches T or the chunk limit is hit.
  for (;;) {
    if (maxChunks && static_cast<int64_t>(results.size()) >= *maxChunks) break;
    const int end = std::min(T, offset + window);
    mx::Shape lo{0, offset, 0, 0, 0};
    mx::Shape hi = embeddings.shape();
    hi[1] = end;
    array win = mx::slice(embeddings, lo, hi);
    // A short last window is padded with zero features so the denoiser always sees FRAME_NUM
    // frames: with T = 62, a 33-frame window and stride 24, the starts are 0, 24 and 48, and the
    // third window has 14 real frames and 19 zero ones.
    if (end - offset < window) {
      mx::Shape padShape = win.shape();
      padShape[1] = window - (end - offset);
      win = mx::concatenate({win, mx::zeros(padShape, win.dtype())}, 1);
    }
    const double start = wallClock();
    auto [latent, timings] =
        generateChunk(*denoiser, refLatent, motionFrames, win, dtype, chunkIndex + 42, nSteps);
    mx::eval(latent);
    auto it = timings.find("total_denoise");
    // A sampler that reports no total_denoise time gives ditMs 0; the reported value is multiplied
    // by 1000 for milliseconds.
    results.push_back(ChunkResult{latent, chunkIndex, it == timings.end() ? 0.0 : it->second * 1000.0,
                                  (wallClock() - start) * 1000.0});
    // The chunk's last MOTION_FRAMES_LATENT_NUM latent frames, or all of them when it has fewer,
    // become the motion frames the next chunk continues from.
    motionFrames = lastFrames(latent, static_cast<int>(std::min<int64_t>(MOTION_FRAMES_LATENT_NUM, latent.shape(1))));
    ++chunkIndex;
    offset += static_cast<int>(NEW_FRAMES_PER_CHUNK);
    if (offset >= T) break;
  }
  return results;
}

void StreamingPipeline::reset() {
  motionFrames = firstFrame(refLatent);
  chunkIndex = 0;
}

// The latent is checked and cast before any state changes, so a refused latent leaves the old
// reference and streaming state as they were.
void StreamingPipeline::replaceRefLatent(const array& latent) {
  checkReference(latent);
  array ref = mx::astype(latent, dtype);
  mx::eval(ref);
  refLatent = ref;
  reset();
}

}  // namespace qv::avatar
