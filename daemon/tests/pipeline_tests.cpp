// Tests of the streaming road on tiny models: the serial executor, the chunk
// sampler, the streaming pipeline, the pipeline operations, the facade and
// the identity swap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <mlx/export.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "avatar/ane_decoder.hpp"
#include "avatar/frame_converter.hpp"
#include "avatar/image_preprocess.hpp"
#include "avatar/loaders.hpp"
#include "avatar/errors.hpp"
#include "avatar/pipeline_internal.hpp"
#include "avatar/profilers.hpp"
#include "avatar/model_config.hpp"
#include "avatar/quorvale.hpp"
#include "avatar/thread_streams.hpp"
#include "tiny_models.hpp"

using namespace qv::avatar;
using namespace qv::avatar::tests;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- helpers

bool sameArray(const array& a, const array& b) { return a.shape() == b.shape() && maxAbsDiff(a, b) == 0.0f; }

// Slices frames [from, to) along axis 1 of a [channels, frames, h, w] latent and keeps every other
// axis whole; framesOf(ref, 0, 1) on a [4, 5, 2, 2] reference gives its first frame as [4, 1, 2,
// 2].
array framesOf(const array& latent, int from, int to) {
  return mx::slice(latent, {0, from, 0, 0}, {latent.shape(0), to, latent.shape(2), latent.shape(3)});
}

// Waits up to 30 s for cond.
template <typename F>
bool waitFor(F cond) {
  // The deadline is fixed once before polling, so a condition that never becomes true costs 30 s
  // and then returns false for the caller's ASSERT or EXPECT to report, instead of hanging the
  // run.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Polling every 2 ms keeps this loop from spinning a core while the worker threads it waits on
    // do their MLX work.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each latent cell becomes 32 × 32 pixels in the tiny decoder below, so a 2 × 2 grid decodes to
// the 64 × 64 frames that later tests check.
constexpr int kLatHw = 2;  // latent grid of the tiny models; 64 × 64 pixels decoded

// A decoder function in the exported form: latent [1, 4, 5, h, w] -> video
// [1, 3, 33, 32h, 32w]: three channels, later latent frames repeated 8 times,
// each cell repeated over 32 × 32 pixels, squashed by tanh.
std::string exportTinyDecoder(const fs::path& dir) {
  // Creates the directory first because the export writes the file straight into it and the
  // decoder is later loaded from the directory, not the file.
  fs::create_directories(dir);
  const std::string file = (dir / "decoder.mlxfn").string();
  auto fn = [](const mx::Kwargs& kw) {
    array x = kw.at("latent");
    // Keeps the first 3 of the 4 latent channels, so the output already has the three colour
    // channels of a video.
    x = mx::slice(x, {0, 0, 0, 0, 0}, {1, 3, x.shape(2), x.shape(3), x.shape(4)});
    // Builds the frame index list: frame 0 once, then each later frame 8 times; with 5 latent
    // frames that is 1 + 4 × 8 = 33 output frames, the length of a first chunk.
    std::vector<int32_t> idx{0};
    for (int f = 1; f < x.shape(2); ++f)
      for (int r = 0; r < 8; ++r) idx.push_back(f);
    x = mx::take(x, array(idx.begin(), {static_cast<int>(idx.size())}, mx::int32), 2);
    // Repeats along height (axis 3) and width (axis 4) by 32 each, turning the 2 × 2 grid into 64
    // × 64 pixels.
    x = mx::repeat(mx::repeat(x, 32, 3), 32, 4);
    // tanh bounds every pixel value to (-1, 1), whatever the latent holds.
    return std::vector<array>{mx::tanh(x)};
  };
  // The function is traced with a zero latent of shape [1, 4, 5, 2, 2], the shape the pipeline
  // passes when it decodes a chunk.
  mx::export_function(file, fn, {{"latent", mx::zeros({1, 4, 5, kLatHw, kLatHw})}});
  // Returns the directory rather than the file path, which is what the ANEDecoder constructor is
  // given in loadedBox.
  return dir.string();
}

// Holds the two networks and a reference latent built together from one seed; shared pointers let
// a StreamingPipeline keep the same network objects.
struct TinyModel {
  std::shared_ptr<WanModelAudioProject> dit;
  std::shared_ptr<Wav2Vec2AudioModel> wav2vec;
  // MLX arrays have no default constructor, so a one-element placeholder stands here until
  // makeTinyModel assigns the real reference.
  array ref = mx::zeros({1});
};

TinyModel makeTinyModel(uint64_t seed = 7) {
  // Seeding before the networks and the reference are built makes two calls with the same seed
  // build identical models, which the patch-embedding test relies on when it compares a reshaped
  // model against a reference one.
  mx::random::seed(seed);
  TinyModel m;
  m.dit = std::make_shared<WanModelAudioProject>(tinyDiT());
  m.wav2vec = std::make_shared<Wav2Vec2AudioModel>(tinyWav2Vec2());
  // Evaluating every parameter now keeps lazy initialisation out of the first timed or compared
  // computation.
  m.dit->evalAll();
  m.wav2vec->evalAll();
  // The reference latent is [channels 4, frames 5, h, w], the chunk shape every generated latent
  // in these tests must match.
  m.ref = mx::random::normal({4, 5, kLatHw, kLatHw});
  mx::eval(m.ref);
  return m;
}

PipelineSettings tinySettings(bool compile = false) {
  // Only the network sizes and the compile switch differ from the defaults; every other pipeline
  // setting stays as PipelineSettings sets it.
  PipelineSettings s;
  s.dit = tinyDiT();
  s.wav2vec2 = tinyWav2Vec2();
  s.useCompile = compile;
  return s;
}

// A scratch directory unique to this process and instance, removed with everything in it when the
// object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // The process id separates concurrent test runs and the counter separates instances within one
    // run, so two TempDirs never share a path.
    path = fs::temp_directory_path() / ("qv-pipeline-test-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;

 private:
  // A function-local static gives one counter for the whole process and is initialised on first
  // use, whatever the order of static initialisation.
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
};

// A box loaded with a tiny model; all its MLX work on its queue.
std::shared_ptr<PipelineBox> loadedBox(const TempDir& dir, bool compile = false) {
  // The shared pointer lets the facade tests hand the same box to Quorvale while keeping their own
  // handle to it.
  auto box = std::make_shared<PipelineBox>();
  // Builds the model, pipeline and decoder on the box's own queue, as the comment above requires;
  // submitAndWait blocks, so capturing dir and box by reference stays valid.
  box->queue.submitAndWait([&] {
    TinyModel m = makeTinyModel();
    box->pipeline = std::make_shared<StreamingPipeline>(m.dit, m.wav2vec, m.ref, 2, tinySettings(compile));
    box->decoder = std::make_shared<ANEDecoder>(exportTinyDecoder(dir.path / "decoder"));
  });
  return box;
}

// Consecutive distinct values let a test tell from a sample which input position it came from; a
// start of 1.0 keeps every value non-zero.
std::vector<float> ramp(size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// A quiet sine of amplitude 0.3 stands in for speech; the phase lets two calls give different
// signals of the same length.
std::vector<float> speech(size_t n, float phase = 0.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(0.01f * static_cast<float>(i) + phase);
  return v;
}

}  // namespace

// ---------------------------------------------------------------- serial executor

TEST(SerialExecutor, RunsInOrderOnOneThreadAndReportsErrors) {
  // The 50 tasks append to an unguarded vector and set, which is only sound because a single
  // worker runs them one after another.
  SerialExecutor ex("test.serial");
  std::vector<int> seen;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 50; ++i)
    ex.submit([&, i] {
      seen.push_back(i);
      threads.insert(std::this_thread::get_id());
    });
  // submitAndWait queues behind the 50 earlier tasks, so its result of 50 shows that all of them
  // ran before it.
  EXPECT_EQ(ex.submitAndWait([&] { return static_cast<int>(seen.size()); }), 50);
  EXPECT_EQ(threads.size(), 1u);
  // The worker thread is not the test thread: submit never runs work inline on the caller.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  // An exception thrown in a submitAndWait task reaches the caller with its type kept.
  EXPECT_THROW(ex.submitAndWait([]() -> int { throw PreconditionError("boom"); }), PreconditionError);
  // An exception from a fire-and-forget task goes nowhere; the nested call that follows shows the
  // worker still runs after it.
  ex.submit([] { throw std::runtime_error("ignored"); });
  // The inner submitAndWait is issued from the worker itself; queueing it there would wait on the
  // very thread that has to run it, so it must run at once.
  EXPECT_EQ(ex.submitAndWait([&] { return ex.submitAndWait([] { return 3; }); }), 3);  // nested call runs inline
}

TEST(SerialExecutor, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    SerialExecutor ex("test.serial");
    // The 20 tasks are only queued when the executor goes out of scope; the count of 20 shows that
    // destruction runs queued work before it ends.
    for (int i = 0; i < 20; ++i) ex.submit([&] { ran++; });
  }
  EXPECT_EQ(ran.load(), 20);
  // Released from its own last task.
  auto ex = std::make_shared<SerialExecutor>("test.self");
  std::atomic<bool> done{false};
  // The raw pointer is taken before ex is moved into the task, which leaves the task holding the
  // only owner of its own executor.
  SerialExecutor* raw = ex.get();
  raw->submit([holder = std::move(ex), &done]() mutable {
    // Dropping the last owner destroys the executor from inside its own worker's task; the test
    // passes if that neither deadlocks nor crashes and the flag is still set.
    holder.reset();
    done = true;
  });
  EXPECT_TRUE(waitFor([&] { return done.load(); }));
}

TEST(SerialExecutor, StartAndExitHooksRunOnTheWorker) {
  std::vector<std::string> seen;
  std::thread::id worker;
  {
    SerialExecutor ex(
        "test.hooks",
        [&] {
          seen.push_back("start");
          worker = std::this_thread::get_id();
        },
        [&] {
          EXPECT_EQ(std::this_thread::get_id(), worker);
          seen.push_back("exit");
        });
    for (int i = 0; i < 3; ++i) ex.submit([&, i] { seen.push_back(std::to_string(i)); });
  }
  // The exact order shows the start hook before the first task and the exit hook after the last
  // queued task, all run during destruction.
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "0", "1", "2", "exit"}));
}

TEST(ThreadStreams, ThreadsThatComeAndGoReuseTheirStreams) {
  // Each round is a thread that computes on its default stream and on two
  // extra streams, then ends: after the first round no stream is made.
  auto round = [] {
    // Each round runs in a fresh thread that binds streams, uses its default stream and two extra
    // ones, then releases them before it ends.
    std::thread t([] {
      bindThreadStreams();
      array a = mx::sum(mx::multiply(mx::ones({1000}), array(2.0f)));
      array b = mx::add(mx::ones({10}, mx::float32, threadStream(0)), array(1.0f), threadStream(1));
      mx::eval(a, b);
      // The sum of 1000 ones times 2 is 2000, showing that the bound streams compute correctly.
      EXPECT_EQ(a.item<float>(), 2000.0f);
      releaseThreadStreams();
    });
    t.join();
  };
  round();
  // The counts after the first round are the baseline; five more rounds must not raise either, so
  // released streams are handed to later threads rather than made again.
  const int made = threadStreamsMade();
  const size_t streams = mx::get_streams().size();
  for (int i = 0; i < 5; ++i) round();
  EXPECT_EQ(threadStreamsMade(), made);
  EXPECT_EQ(mx::get_streams().size(), streams);
}

// ---------------------------------------------------------------- sampler

class Sampler : public ::testing::Test {
 protected:
  // The audio context is drawn once per test from MLX's random state; its 33 matches the frame
  // count of a first chunk.
  void SetUp() override {
    m = makeTinyModel();
    audio = mx::random::normal({1, 33, 5, 3, 8});
    mx::eval(audio);
  }
  TinyModel m;
  array audio = mx::zeros({1});
};

TEST_F(Sampler, DeterministicPerSeedAndMotionFramesInFront) {
  CompiledDenoiser den(m.dit, false);
  array motion1 = framesOf(m.ref, 0, 1);
  // Seed 42 twice and seed 43 once over the same inputs; the last argument is the step count,
  // which produces the step_0 and step_1 timings below.
  auto [a, ta] = generateChunk(den, m.ref, motion1, audio, mx::float32, 42, 2);
  auto [b, tb] = generateChunk(den, m.ref, motion1, audio, mx::float32, 42, 2);
  auto [c, tc] = generateChunk(den, m.ref, motion1, audio, mx::float32, 43, 2);
  EXPECT_EQ(a.shape(), m.ref.shape());
  EXPECT_TRUE(sameArray(a, b));
  EXPECT_GT(maxAbsDiff(a, c), 0.0f);
  // With a single motion frame the first latent frame is the motion frame copied unchanged, not a
  // denoised one.
  EXPECT_TRUE(sameArray(framesOf(a, 0, 1), framesOf(m.ref, 0, 1)));  // m = 1 after a reset
  // Frames 3 and 4 are the last two of chunk a, the history a continuing chunk receives.
  array motion2 = framesOf(a, 3, 5);
  auto [d, td] = generateChunk(den, m.ref, motion2, audio, mx::float32, 43, 2);
  EXPECT_TRUE(sameArray(framesOf(d, 0, 2), motion2));  // m = 2: the previous chunk's last two
  // Different history changes the new frames even with an identical seed, so motion frames do
  // condition the result.
  EXPECT_FALSE(sameArray(framesOf(d, 2, 5), framesOf(a, 2, 5)));
  std::set<std::string> keys;
  for (const auto& [k, v] : ta) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"audio_proj", "fps", "step_0", "step_1", "total_denoise"}));
  // The total is exactly the sum of the per-step times, and fps is 24 divided by that total, both
  // compared as doubles without tolerance.
  EXPECT_DOUBLE_EQ(ta["total_denoise"], ta["step_0"] + ta["step_1"]);
  EXPECT_DOUBLE_EQ(ta["fps"], 24.0 / ta["total_denoise"]);
}

TEST_F(Sampler, OneStepIsOnePrediction) {
  CompiledDenoiser den(m.dit, false);
  array motion = framesOf(m.ref, 0, 1);
  // A single step must give the same result as the hand computation that follows.
  auto [chunk, t] = generateChunk(den, m.ref, motion, audio, mx::float32, 5, 1);
  EXPECT_EQ(t.count("step_0"), 1u);
  EXPECT_EQ(t.count("step_1"), 0u);
  // The same by hand: x = first draw after seeding, one step at t = 1000.
  mx::random::seed(5);
  array x = mx::random::normal(m.ref.shape(), mx::float32);
  // The noisy input has the motion frame in place of noise frame 0, followed by noise frames 1 to
  // 4.
  array xin = mx::concatenate({motion, framesOf(x, 1, 5)}, 1);
  array ctx = m.dit->prepareAudioContext(audio);
  auto [out, cache] = m.dit->forwardPrecomputed(mx::expand_dims(xin, 0), mx::array({1000.0f}), ctx,
                                                mx::expand_dims(m.ref, 0), std::nullopt);
  // One prediction at t = 1000 taken off the input is the whole one-step sample.
  array expected = mx::subtract(xin, mx::squeeze(out, 0));
  // Only frames 1 to 4 are compared with a 1e-5 tolerance; frame 0 must match the motion frame
  // exactly.
  EXPECT_LT(maxAbsDiff(framesOf(chunk, 1, 5), framesOf(expected, 1, 5)), 1e-5f);
  EXPECT_TRUE(sameArray(framesOf(chunk, 0, 1), motion));
}

TEST_F(Sampler, CompiledEqualsUncompiled) {
  CompiledDenoiser plain(m.dit, false), compiled(m.dit, true);
  // Warming up at this grid size lets the compiled denoiser prepare its graph for this shape
  // before it is compared with the plain one.
  compiled.warmup(mx::float32, kLatHw);
  array motion = framesOf(m.ref, 0, 1);
  auto [a, ta] = generateChunk(plain, m.ref, motion, audio, mx::float32, 42, 2);
  auto [b, tb] = generateChunk(compiled, m.ref, motion, audio, mx::float32, 42, 2);
  EXPECT_LT(maxAbsDiff(a, b), 1e-5f);
}

TEST_F(Sampler, CallerErrorsThrow) {
  CompiledDenoiser den(m.dit, false);
  array motion = framesOf(m.ref, 0, 1);
  // Each call breaks one input rule: a negative seed, a motion tensor of 6 frames against a
  // 5-frame reference, and a stepN call whose last argument is empty.
  EXPECT_THROW(generateChunk(den, m.ref, motion, audio, mx::float32, -1, 2), PreconditionError);
  EXPECT_THROW(generateChunk(den, m.ref, mx::zeros({4, 6, kLatHw, kLatHw}), audio, mx::float32, 1, 2),
               PreconditionError);
  array x = mx::zeros({1, 4, 5, kLatHw, kLatHw});
  EXPECT_THROW(den.stepN(x, mx::array({1.0f}), m.dit->prepareAudioContext(audio), x, {}), PreconditionError);
}

// ---------------------------------------------------------------- streaming pipeline

TEST(StreamingPipelineTest, WindowsChunkIndicesAndLimits) {
  TinyModel m = makeTinyModel();
  StreamingPipeline p(m.dit, m.wav2vec, m.ref, 2, tinySettings());
  // 21120 samples of 16 kHz audio; the same window is reused for the continuation checks after the
  // table.
  array window = mx::array(speech(21120).data(), {21120});
  struct Case {
    int samples;
    std::optional<float> maxSeconds;
    std::optional<int64_t> maxChunks;
    size_t chunks;
  };
  // Each case is samples, time cap, chunk cap and expected chunks: 639 samples give none and 640
  // give one, a chunk cap of 0 gives none, and a 1 s cap on 32000 samples still yields two.
  const Case cases[] = {
      {21120, std::nullopt, 1, 1}, {21120, std::nullopt, std::nullopt, 2}, {639, std::nullopt, std::nullopt, 0},
      {640, std::nullopt, std::nullopt, 1}, {21120, std::nullopt, 0, 0}, {32000, 1.0f, std::nullopt, 2},
      {21120, 100.0f, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    // Each case starts from a reset so its chunk indices and motion frames count from zero.
    p.reset();
    auto audio = mx::array(speech(c.samples).data(), {c.samples});
    auto results = p.processAudio(audio, c.maxSeconds, c.maxChunks);
    ASSERT_EQ(results.size(), c.chunks) << c.samples;
    EXPECT_EQ(p.chunkIndex, static_cast<int64_t>(c.chunks));
    // Motion frames hold one frame after a reset and two once any chunk has been made.
    EXPECT_EQ(p.motionFrames.shape(1), c.chunks ? 2 : 1);
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].chunkIndex, static_cast<int64_t>(i));
      EXPECT_EQ(results[i].latent.shape(), m.ref.shape());
    }
  }
  // Seeds follow the chunk index: chunk 1 of a continued stream equals a
  // fresh pipeline's chunk 1 with the same history.
  p.reset();
  auto first = p.processAudio(window, std::nullopt, 1);
  auto second = p.processAudio(window, std::nullopt, 1);
  EXPECT_EQ(second[0].chunkIndex, 1);
  p.reset();
  // The [1, N] shape is accepted like a flat window, and after a reset the same audio gives a
  // bit-identical first chunk.
  auto again = p.processAudio(mx::reshape(window, {1, 21120}), std::nullopt, 1);
  EXPECT_TRUE(sameArray(again[0].latent, first[0].latent));
  // A leading axis of 2 means two streams at once, which processAudio refuses.
  EXPECT_THROW(p.processAudio(mx::zeros({2, 100})), PreconditionError);
  // A new reference resets the state.
  p.processAudio(window, std::nullopt, 1);
  // A new reference must have the old one's shape; installing it sets the chunk index back to 0
  // and the motion frames to one frame.
  p.replaceRefLatent(mx::ones({4, 5, kLatHw, kLatHw}));
  EXPECT_EQ(p.chunkIndex, 0);
  EXPECT_EQ(p.motionFrames.shape(1), 1);
  // Three frames against the pipeline's five is refused.
  EXPECT_THROW(p.replaceRefLatent(mx::ones({4, 3, kLatHw, kLatHw})), PreconditionError);
}

// The patch embedding's weight is read as [dim, the rest], whatever its
// layout: every layout of the same elements streams the same windows, and a
// weight of another width is refused by its own name and both shapes.
TEST(StreamingPipelineTest, PatchEmbeddingInAnyLayoutOfItsWidth) {
  array window = mx::array(speech(21120).data(), {21120});
  TinyModel base = makeTinyModel();
  StreamingPipeline reference(base.dit, base.wav2vec, base.ref, 2, tinySettings());
  // The untouched model's first chunk is the baseline the reshaped weights must reproduce bit for
  // bit.
  const array expected = reference.processAudio(window, std::nullopt, 1).at(0).latent;
  // All three layouts hold 48 × 8 = 384 elements, so each is the same weight read as [48, 8].
  for (const mx::Shape& layout : {mx::Shape{48, 8}, mx::Shape{48, 2, 4}, mx::Shape{48, 4, 2, 1}}) {
    TinyModel m = makeTinyModel();
    m.dit->patchEmbeddingWeight = mx::reshape(m.dit->patchEmbeddingWeight, layout);
    StreamingPipeline p(m.dit, m.wav2vec, m.ref, 2, tinySettings());
    EXPECT_TRUE(sameArray(p.processAudio(window, std::nullopt, 1).at(0).latent, expected)) << layout.size();
  }

  struct Refusal {
    std::optional<mx::Shape> weight;  // a patch embedding of this shape
    std::optional<mx::Shape> ref;     // a reference latent of this shape
    std::string text;
  };
  // Builds the text "[4, 5, 2, 2]" that appears in the expected error message.
  const std::string refShape = "[4, 5, " + std::to_string(kLatHw) + ", " + std::to_string(kLatHw) + "]";
  // The first two weights have 12 and 10 elements per row instead of 8 and are refused with both
  // shapes; the third keeps the weight and gives the reference 3 channels instead of 4.
  const Refusal refusals[] = {
      {mx::Shape{48, 12}, std::nullopt,
       "StreamingPipeline: the patch embedding of shape [48, 12] does not take the reference latent of shape " +
           refShape + " (it needs 8 latent channels over a patch of 1 x 1 x 1)"},
      {mx::Shape{48, 2, 5}, std::nullopt, "StreamingPipeline: the patch embedding of shape [48, 2, 5] does not take"},
      {std::nullopt, mx::Shape{3, 5, kLatHw, kLatHw},
       "StreamingPipeline: the reference latent's channels do not fit the transformer"},
  };
  for (const Refusal& c : refusals) {
    TinyModel m = makeTinyModel();
    if (c.weight) m.dit->patchEmbeddingWeight = mx::ones(*c.weight);
    const array ref = c.ref ? mx::ones(*c.ref) : m.ref;
    try {
      StreamingPipeline p(m.dit, m.wav2vec, ref, 2, tinySettings());
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const PreconditionError& e) {
      // Only the expected prefix is compared, so text after it in the message does not affect the
      // test.
      EXPECT_EQ(std::string(e.what()).substr(0, c.text.size()), c.text);
    }
  }
}

// ---------------------------------------------------------------- pipeline operations

TEST(PipelineOpsTest, ProcessChunkFramesAndAudio) {
  TempDir dir;
  auto empty = std::make_shared<PipelineBox>();
  // A box with no pipeline gives no chunk instead of throwing.
  EXPECT_FALSE(PipelineOps::processChunk(*empty, speech(21120), ramp(31680), false).has_value());
  auto box = loadedBox(dir);
  struct Case {
    size_t samples24;
    bool isIdle;
    size_t frames;
    std::optional<size_t> audioStart;  // absent: no audio
  };
  // Cases run in order on one box, so the first makes chunk 0 and the rest continue the sequence:
  // a first chunk has 33 frames and uses the whole 31680-sample window; a later one has 24 frames
  // and the last 24 × 960 = 23040 samples, starting at 31680 − 23040 = 8640; idle chunks and
  // windows too short for that carry no audio.
  const Case cases[] = {
      {31680, false, 33, 0}, {31680, false, 24, 8640}, {31680, true, 24, std::nullopt}, {30000, false, 24, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<float> a24 = ramp(c.samples24, 1.0f);
    // processChunk does MLX work, so it runs on the box's queue like everything else that touches
    // the pipeline.
    auto chunk = box->queue.submitAndWait([&] { return PipelineOps::processChunk(*box, speech(21120), a24, c.isIdle); });
    ASSERT_TRUE(chunk.has_value());
    ASSERT_EQ(chunk->frames.size(), c.frames);
    EXPECT_EQ(chunk->frames[0].width(), 64);
    // Frames are 64 × 64 RGB with one byte per channel: 12288 bytes.
    EXPECT_EQ(chunk->frames[0].size(), 64u * 64u * 3u);
    ASSERT_EQ(chunk->audio24k.has_value(), c.audioStart.has_value());
    if (c.audioStart) {
      // The audio covers exactly the chunk's frames at 960 samples of 24 kHz audio per frame and
      // ends on the window's last sample.
      ASSERT_EQ(chunk->audio24k->size(), c.frames * 960);
      EXPECT_EQ(chunk->audio24k->front(), a24[*c.audioStart]);
      EXPECT_EQ(chunk->audio24k->back(), a24.back());
    }
  }
  // The idle frame leaves the streaming state alone.
  box->queue.submitAndWait([&] {
    // The reset makes the chunk index 0 before the idle frame, so a changed index afterwards could
    // only come from the idle frame itself.
    box->pipeline->reset();
    auto idle = PipelineOps::generateStaticIdleFrame(*box->pipeline, *box->decoder);
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->height(), 64);
    EXPECT_EQ(box->pipeline->chunkIndex, 0);
  });
}

TEST(PipelineBoxTest, ChunkQueueIsFifo) {
  PipelineBox box;
  EXPECT_FALSE(box.dequeueChunk().has_value());
  // Each chunk is told apart by a one-sample audio vector holding 1, 2 or 3.
  for (float i : {1.0f, 2.0f, 3.0f}) box.enqueueChunk(TimedChunk{{}, std::vector<float>{i}});
  EXPECT_EQ(box.chunkCount(), 3u);
  EXPECT_EQ(box.dequeueChunk()->audio24k->front(), 1.0f);
  EXPECT_EQ(box.dequeueChunk()->audio24k->front(), 2.0f);
  box.clearChunks();
  EXPECT_TRUE(box.chunksEmpty());
}

// ---------------------------------------------------------------- facade

namespace {

// A chunk processor around the real one that can hold windows back and
// records what it was given.
struct GatedProcessor {
  std::mutex m;
  std::condition_variable cv;
  // A count of windows allowed through, compared with each window's start index and guarded by m.
  int released = 0;  // windows allowed to finish
  int started = 0;
  // Atomic because the pump thread in the gap test reads it without the mutex.
  std::atomic<int> finished{0};
  std::vector<std::vector<float>> windows16, windows24;

  ChunkProcessor processor() {
    return [this](PipelineBox& box, const std::vector<float>& a16, const std::vector<float>& a24, bool idle) {
      int index;
      {
        // The inputs are recorded under the lock before blocking, so a test that has seen
        // waitStarted(n) can read the first n windows.
        std::unique_lock<std::mutex> lock(m);
        index = started++;
        windows16.push_back(a16);
        windows24.push_back(a24);
        // Wakes waitStarted, which waits on the same condition variable as the gated windows.
        cv.notify_all();
        cv.wait(lock, [&] { return released > index; });
      }
      // The real work runs outside the lock, so release calls and waitStarted are not held up by
      // model time.
      auto chunk = PipelineOps::processChunk(box, a16, a24, idle);
      finished++;
      return chunk;
    };
  }
  void release(int n = 1) {
    std::lock_guard<std::mutex> lock(m);
    released += n;
    cv.notify_all();
  }
  // A count of about a million lets every later window through without further calls.
  void releaseAll() { release(1 << 20); }
  bool waitStarted(int n) {
    std::unique_lock<std::mutex> lock(m);
    // Returns false after 30 s, so a window that never starts fails the test instead of hanging
    // it.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return started >= n; });
  }
};

class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    box = loadedBox(dir);
    // The cleanup callback only counts calls, so the shutdown test can check that it ran exactly
    // once.
    q = Quorvale::make(box, gate.processor(), [this] { cleanups++; });
  }
  void TearDown() override {
    // Stop the flow of windows and let the last one finish, so that the box
    // is released here and its thread joined before the process ends.
    gate.releaseAll();
    // Interrupt stops further windows; waiting for inFlight to clear lets the window being
    // processed finish before the box is dropped.
    q->interrupt();
    EXPECT_TRUE(waitFor([&] { return !q->snapshot().inFlight; }));
    // Draining before and after dropping the facade lets queued work finish, so the box's worker
    // can be joined before the process ends.
    box->queue.drain();
    q.reset();
    box->queue.drain();
  }
  Quorvale::Snapshot snap() { return q->snapshot(); }
  TempDir dir;
  GatedProcessor gate;
  std::shared_ptr<PipelineBox> box;
  std::shared_ptr<Quorvale> q;
  std::atomic<int> cleanups{0};
};

}  // namespace

TEST_F(Facade, CountsDispatchAndCaps) {
  // The facade reports 512 × 512 whatever the tiny decoder produces.
  EXPECT_EQ(q->frameSize(), (Quorvale::FrameSize{512, 512}));
  Quorvale::Snapshot s0 = snap();
  EXPECT_FALSE(s0.inFlight || s0.tailFlushedThisResponse);
  EXPECT_EQ(s0.pendingAudio16Count + s0.pendingAudio24Count + s0.generationEpoch, 0);

  // pushAudio takes 24 kHz audio first and 16 kHz second; 31679 samples is one short of the 31680
  // a first window needs, so nothing is dispatched.
  q->pushAudio(std::vector<float>(31679), std::vector<float>(21120));
  EXPECT_FALSE(snap().inFlight);  // one 24 kHz sample short
  q->pushAudio(std::vector<float>(1), {});
  Quorvale::Snapshot s = snap();
  EXPECT_TRUE(s.inFlight);
  // A first window leaves its overlap pending: 21120 − 15360 = 5760 samples at 16 kHz and 31680 −
  // 23040 = 8640 at 24 kHz.
  EXPECT_EQ(s.pendingAudio16Count, 5760);
  EXPECT_EQ(s.pendingAudio24Count, 8640);
  ASSERT_TRUE(gate.waitStarted(1));
  EXPECT_EQ(gate.windows16[0].size(), 21120u);
  EXPECT_EQ(gate.windows24[0].size(), 31680u);

  std::vector<float> big = ramp(200000);
  // With the gate closed this audio only buffers, and just the newest 160000 samples at 16 kHz are
  // kept.
  q->pushAudio({}, big);  // capped at the newest 160,000 while the window is in flight
  s = snap();
  EXPECT_EQ(s.pendingAudio16Count, 160000);
  q->pushAudio(ramp(300000), {});
  // The 24 kHz cap is 160000 × 1.5 = 240000, the same duration of audio.
  EXPECT_EQ(snap().pendingAudio24Count, 240000);
  gate.release();
  ASSERT_TRUE(gate.waitStarted(2));  // the buffered audio flows on without a push
  // Dropping the oldest samples means the next window starts at big[200000 − 160000], i.e.
  // big[40000].
  EXPECT_EQ(gate.windows16[1].front(), big[200000 - 160000]);
  q->setLLMGenerating(true);
  // The count shows the second window has taken one stride of 15360 samples from the capped
  // buffer.
  EXPECT_EQ(snap().pendingAudio16Count, 160000 - 15360);
}

TEST_F(Facade, FlushWithWindowInFlightKeepsItsChunkAndRestartsTheSequence) {
  // Enough audio for two windows: 31680 + 23040 samples at 24 kHz and 21120 + 15360 at 16 kHz.
  q->pushAudio(std::vector<float>(31680 + 23040), speech(21120 + 15360));
  ASSERT_TRUE(gate.waitStarted(1));
  // Flushing while the first window is held discards the pending audio for the second window but
  // not the window in flight.
  q->flush();
  EXPECT_EQ(snap().pendingAudio16Count, 0);
  gate.release();
  ASSERT_TRUE(waitFor([&] { return q->chunkQueueCount() == 1 && !snap().inFlight; }));
  // The held window still delivers its 33-frame chunk after the flush.
  EXPECT_EQ(q->tryDequeueChunk()->frames.size(), 33u);
  q->pushAudio(std::vector<float>(31680), speech(21120));
  gate.release();
  ASSERT_TRUE(waitFor([&] { return q->chunkQueueCount() == 1; }));
  // The window after a flush gives 33 frames again, so the flush started a new sequence.
  EXPECT_EQ(q->tryDequeueChunk()->frames.size(), 33u);  // a first chunk again
}

TEST_F(Facade, InterruptDropsTheWindowInFlight) {
  q->pushAudio(std::vector<float>(31680), speech(21120));
  ASSERT_TRUE(gate.waitStarted(1));
  // A stray chunk queued behind the facade's back shows that interrupt empties the whole chunk
  // queue.
  box->enqueueChunk(TimedChunk{});
  q->interrupt();
  EXPECT_EQ(q->chunkQueueCount(), 0u);
  // Interrupt advances the generation epoch but leaves the held window running, so inFlight stays
  // true.
  EXPECT_EQ(snap().generationEpoch, 1);
  EXPECT_TRUE(snap().inFlight);
  gate.release();
  ASSERT_TRUE(waitFor([&] { return !snap().inFlight; }));
  EXPECT_EQ(gate.finished.load(), 1);
  // The window finishes yet its chunk is not queued, being from an older epoch.
  EXPECT_EQ(q->chunkQueueCount(), 0u);
  q->prepareForIdentitySwap();
  // Preparing for an identity swap advances the epoch too.
  EXPECT_EQ(snap().generationEpoch, 2);
}

TEST_F(Facade, TailFillOncePerResponse) {
  q->flushTailIfNeeded();  // nothing pending: no change
  EXPECT_FALSE(snap().tailFlushedThisResponse);
  // Both sides fall short of a window: 12000 samples at 24 kHz against 31680, and 10000 at 16 kHz
  // against 21120.
  q->pushAudio(std::vector<float>(12000, 0.5f), std::vector<float>(10000, 0.5f));
  q->flushTailIfNeeded();
  EXPECT_TRUE(snap().tailFlushedThisResponse);
  ASSERT_TRUE(gate.waitStarted(1));
  const std::vector<float>& w16 = gate.windows16[0];
  const std::vector<float>& w24 = gate.windows24[0];
  float peak = 0.0f;
  // The 16 kHz padding past the real 10000 samples is not silent but stays within 0.02, while the
  // 24 kHz padding after sample 12000 is exact zeros.
  for (size_t i = 10000; i < w16.size(); ++i) peak = std::max(peak, std::abs(w16[i]));
  EXPECT_GT(peak, 0.0f);
  EXPECT_LE(peak, 0.02f);
  EXPECT_EQ(w24[11999], 0.5f);
  EXPECT_EQ(w24[12000], 0.0f);
  const Quorvale::Snapshot after = snap();
  // Once a response has been tail-filled, a further call without new audio adds nothing.
  q->flushTailIfNeeded();  // a second call without a push fills nothing
  EXPECT_EQ(snap().pendingAudio16Count, after.pendingAudio16Count);
  gate.release();
  // Enough 16 kHz audio: only the short 24 kHz side is filled.
  q->flush();
  // 30000 samples at 16 kHz exceed a window while 100 at 24 kHz do not, so only the 24 kHz side
  // needs filling.
  q->pushAudio(std::vector<float>(100), std::vector<float>(30000));
  EXPECT_FALSE(snap().tailFlushedThisResponse);
  ASSERT_TRUE(waitFor([&] { return !snap().inFlight; }));
  q->flushTailIfNeeded();
  ASSERT_TRUE(gate.waitStarted(2));
  EXPECT_EQ(gate.windows16[1].size(), 21120u);
  // The window took one stride of 15360 from the 30000 real samples, showing the 16 kHz side was
  // not padded.
  EXPECT_EQ(snap().pendingAudio16Count, 30000 - 15360);
}

TEST_F(Facade, ShutdownWithWindowInFlight) {
  q->pushAudio(std::vector<float>(31680), speech(21120));
  ASSERT_TRUE(gate.waitStarted(1));
  box->enqueueChunk(TimedChunk{});
  // Shutdown empties the chunk queue and runs the cleanup callback exactly once while a window is
  // still held.
  q->shutdown();
  EXPECT_EQ(q->chunkQueueCount(), 0u);
  EXPECT_EQ(cleanups.load(), 1);
  gate.release();
  // The held window's chunk still lands in the queue after shutdown.
  ASSERT_TRUE(waitFor([&] { return q->chunkQueueCount() == 1; }));  // the late chunk still arrives
}

TEST_F(Facade, ChunksJoinWithoutGapAndAreQueuedBeforeNotInFlight) {
  gate.releaseAll();
  const size_t windows = 3;
  // Three windows need 31680 + 2 × 23040 = 77760 samples at 24 kHz and 21120 + 2 × 15360 = 51840
  // at 16 kHz.
  const size_t n24 = 31680 + (windows - 1) * 23040, n16 = 21120 + (windows - 1) * 15360;
  std::vector<float> a24 = ramp(n24, 1.0f);
  std::vector<float> a16 = speech(n16);
  std::atomic<bool> stop{false}, violated{false};
  std::vector<TimedChunk> got;
  std::mutex gotMutex;
  // Reads in the documented order: snapshot, then the queue count.
  std::thread pump([&] {
    while (!stop) {
      // Reading finished before the snapshot and the queue count means any chunk counted as
      // finished must be either in flight, already queued, or already collected.
      const int finishedBefore = gate.finished.load();
      const Quorvale::Snapshot s = q->snapshot();
      const size_t queued = q->chunkQueueCount();
      std::lock_guard<std::mutex> lock(gotMutex);
      // Not in flight, an empty queue and fewer chunks collected than finished would mean a window
      // had ended without its chunk yet in the queue.
      if (!s.inFlight && queued == 0 && static_cast<int>(got.size()) < finishedBefore) violated = true;
      while (auto c = q->tryDequeueChunk()) got.push_back(std::move(*c));
    }
  });
  // Pieces of 7000 samples at 24 kHz paired with the 16 kHz span at 2/3 of the same positions, so
  // windows never line up with the pushes.
  for (size_t i = 0; i < n24; i += 7000) {  // pieces of arbitrary size
    const size_t e24 = std::min(n24, i + 7000);
    const size_t s16 = i * 2 / 3, e16 = std::min(n16, e24 * 2 / 3);
    q->pushAudio(std::vector<float>(a24.begin() + i, a24.begin() + e24),
                 std::vector<float>(a16.begin() + s16, a16.begin() + e16));
  }
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(gotMutex);
    return got.size() == windows;
  }));
  stop = true;
  pump.join();
  EXPECT_FALSE(violated.load());
  std::vector<float> joined;
  for (size_t i = 0; i < got.size(); ++i) {
    // Frame counts are 33, 24, 24: 81 frames × 960 = 77760 samples.
    EXPECT_EQ(got[i].frames.size(), i == 0 ? 33u : 24u);
    ASSERT_TRUE(got[i].audio24k.has_value());
    EXPECT_EQ(got[i].audio24k->size(), got[i].frames.size() * 960);
    joined.insert(joined.end(), got[i].audio24k->begin(), got[i].audio24k->end());
  }
  // Joined end to end the chunks' audio is exactly the input: no gap, overlap or reordering
  // between windows.
  EXPECT_EQ(joined, a24);
}

// ---------------------------------------------------------------- identity swap

namespace {

std::string saveTinyVAE(const TempDir& dir) {
  LTXVideoEncoder vae(tinyVAE());
  std::unordered_map<std::string, array> params;
  for (const auto& [k, v] : vae.parameters()) params.emplace(k, v);
  const std::string path = (dir.path / "vae_encoder.safetensors").string();
  // The saved file uses the encoder's own parameter names, as the identity-swap tests load it with
  // tinyVAE sizes.
  mx::save_safetensors(path, params, {{"format", "mlx"}});
  return path;
}

PipelineOps::ReferenceVideoMaker constantFace(float value, std::atomic<int>* calls = nullptr) {
  // The maker fills a [1, 3, N, R, R] video with one value and counts its calls when given a
  // counter.
  return [value, calls](int R, int N) {
    if (calls) (*calls)++;
    return mx::full({1, 3, N, R, R}, value);
  };
}

}  // namespace

TEST(IdentitySwap, ReplacesReferenceAndResetsTheSequence) {
  TempDir dir;
  PipelineBox empty;
  // The catch checks the error kind and rethrows so EXPECT_THROW still sees a PipelineError.
  EXPECT_THROW(
      try { PipelineOps::swapIdentityWith(empty, constantFace(0.1f)); } catch (const PipelineError& e) {
        EXPECT_EQ(e.kind(), PipelineError::Case::pipelineNotReady);
        throw;
      },
      PipelineError);

  auto box = loadedBox(dir);
  auto kindOf = [&](const PipelineOps::ReferenceVideoMaker& maker) {
    try {
      PipelineOps::swapIdentityWith(*box, maker);
    } catch (const PipelineError& e) {
      return static_cast<int>(e.kind());
    }
    return -1;
  };
  // With no weights path set, the swap fails at the encoder step.
  EXPECT_EQ(kindOf(constantFace(0.1f)), static_cast<int>(PipelineError::Case::vaeEncoderMissingWeightsPath));
  box->encoderWeightsPath = (dir.path / "missing.safetensors").string();
  box->encoderConfig = tinyVAE();
  // A path that does not exist fails to load and leaves no encoder in the box.
  EXPECT_EQ(kindOf(constantFace(0.1f)), static_cast<int>(PipelineError::Case::vaeEncoderLoadFailed));
  EXPECT_EQ(box->encoder, nullptr);
  box->encoderWeightsPath = saveTinyVAE(dir);
  // The encoder loads from the saved file first; only then does the maker throw, which is reported
  // as a preprocessing failure.
  EXPECT_EQ(kindOf([](int, int) -> array { throw std::runtime_error("unreadable"); }),
            static_cast<int>(PipelineError::Case::preprocessFailed));
  ASSERT_NE(box->encoder, nullptr);  // loaded before the failing step, kept

  // The real chunk processor, with no gate, so windows run as soon as they are dispatched.
  auto q = Quorvale::make(box, Quorvale::defaultChunkProcessor);
  q->pushAudio(std::vector<float>(31680), speech(21120));
  ASSERT_TRUE(waitFor([&] { return q->chunkQueueCount() == 1 && !q->snapshot().inFlight; }));
  const array before = box->queue.submitAndWait([&] { return box->pipeline->refLatent; });
  const auto* encoder = box->encoder.get();
  std::atomic<int> calls{0};
  // The epoch is advanced first, as the facade expects before a swap; the swap then empties the
  // chunk queue.
  q->prepareForIdentitySwap();
  auto result = PipelineOps::swapIdentityWith(*box, constantFace(0.25f, &calls));
  // The reference video is made exactly once per swap.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(result.staticIdleImage.has_value());
  EXPECT_EQ(q->chunkQueueCount(), 0u);
  box->queue.submitAndWait([&] {
    // Checked on the queue: the reference changed, and the sequence restarted at chunk 0 with one
    // motion frame.
    EXPECT_GT(maxAbsDiff(box->pipeline->refLatent, before), 0.0f);
    EXPECT_EQ(box->pipeline->chunkIndex, 0);
    EXPECT_EQ(box->pipeline->motionFrames.shape(1), 1);
  });
  EXPECT_EQ(box->encoder.get(), encoder);  // not loaded again
  // Through the image reader: a missing file is a preprocessing failure.
  try {
    // A missing file fails in the image reader and is reported as a preprocessing failure.
    PipelineOps::swapIdentity(*box, (dir.path / "missing.png").string());
    ADD_FAILURE();
  } catch (const PipelineError& e) {
    EXPECT_EQ(e.kind(), PipelineError::Case::preprocessFailed);
  }
  q->pushAudio(std::vector<float>(31680), speech(21120));
  ASSERT_TRUE(waitFor([&] { return q->chunkQueueCount() == 1 && !q->snapshot().inFlight; }));
  // The first window after the swap gives 33 frames, the length of a first chunk.
  EXPECT_EQ(q->tryDequeueChunk()->frames.size(), 33u);
}

// ---------------------------------------------------------------- profilers

TEST(Profilers, MissingWeightsAndShortRuns) {
  // Every path is missing, so the profiler stops at DiT loading; its whole stdout is captured to
  // check where it begins and ends.
  testing::internal::CaptureStdout();
  profileFullPipeline("/nonexistent/dit.safetensors", "/nonexistent/ref.npy", "/nonexistent/audio.npy");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string rule(70, '=');
  // The banner, then the loader's own report lines, then the error line and nothing more.
  const std::string head = "\n" + rule + "\nFULL PIPELINE PROFILER\n" + rule + "\n\n--- Model Loading ---\n";
  const std::string tail = "  ERROR loading DiT\n";
  EXPECT_EQ(out.substr(0, head.size()), head);
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

  TinyModel m = makeTinyModel();
  // One iteration is refused; two produce a report.
  EXPECT_THROW(profileDiTForward(*m.dit, mx::float32, kLatHw, 1), PreconditionError);
  testing::internal::CaptureStdout();
  profileDiTForward(*m.dit, mx::float32, kLatHw, 2);
  const std::string report = testing::internal::GetCapturedStdout();
  // Fragments the report must contain, fixed text included, each found by substring so timings
  // between them may vary.
  for (const char* expected : {"DiT Profiling (2 iterations, lat_hw=2)\n", "  Warmup done\n", "  Step 0 avg: ",
                               "  Step N first: ", "\n  Single block: min=", "  30 blocks est: ",
                               "  Python block:  12.5ms (30x = 376ms, but fused = 209ms)\n",
                               "\n  Matmul [720x1536]@[1536x8960]: ", "  Python 2-step:      424ms = 56.6 FPS\n",
                               "  Ratio (min): "})
    EXPECT_NE(report.find(expected), std::string::npos) << expected;
}

// ---------------------------------------------------------------- creation from a container

namespace {

std::string fileBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // Reads the whole file as raw bytes; the extra parentheses keep the declaration from parsing as
  // a function declaration.
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes an .imx container (version 2) holding the given entries.
void writeContainer(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Writes the low `bytes` bytes of v, lowest first, i.e. little-endian.
  auto le = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // Header: 4-byte magic, 2-byte version 2, 2-byte entry count: 8 bytes in all.
  std::string header("IMX\0", 4);
  le(header, 2, 2);
  le(header, entries.size(), 2);
  size_t tableSize = 0;
  // Each table entry is a 2-byte name length, the name, an 8-byte offset and an 8-byte size: 18
  // bytes plus the name.
  for (const auto& [name, data] : entries) tableSize += 18 + name.size();
  // The first body starts right after the header and table; one entry named "a" of 3 bytes gives a
  // table of 19 bytes, an offset of 27 and a 30-byte file.
  uint64_t offset = 8 + tableSize;
  std::string table, body;
  for (const auto& [name, data] : entries) {
    le(table, name.size(), 2);
    table += name;
    le(table, offset, 8);
    le(table, data.size(), 8);
    // Bodies are laid out back to back in table order, so each offset is the previous offset plus
    // the previous size.
    offset += data.size();
    body += data;
  }
  std::ofstream(path, std::ios::binary) << header << table << body;
}

// Saves the VAE encoder's parameters under the checkpoint's key names (its
// down blocks as "down_blocks.<i>.", which the loader maps back).
void saveVAEAsCheckpoint(const LTXVideoEncoder& vae, const fs::path& path) {
  std::unordered_map<std::string, array> params;
  for (const auto& [k, v] : vae.parameters()) {
    std::string key = k;
    // "down_blocks_" is 12 characters, so index 11 is its last underscore: "down_blocks_0.conv"
    // becomes "down_blocks.0.conv"; other keys pass through unchanged.
    if (key.rfind("down_blocks_", 0) == 0) key[11] = '.';
    params.emplace(key, v);
  }
  mx::save_safetensors(path.string(), params, {{"format", "mlx"}});
}

// A tiny Tessiloran container: the tiny networks' weights under their module
// keys (which the loaders keep; the VAE encoder's under the checkpoint's), the
// reference latent, the exported decoder and the sizes in the manifest's
// "config". The loose files stay in dir: dit.safetensors, w2v.safetensors,
// vae.safetensors, ref.npy and the decoder directory dec.
fs::path writeTinyContainer(const TempDir& dir, bool badReference = false) {
  // Seeded with the default seed, so the container holds the same networks and reference as
  // makeTinyModel gives elsewhere.
  TinyModel m = makeTinyModel();
  // Checkpoints hold one-dimensional convolutions as [out, in, kernel].
  auto save = [&](const Module& module, const std::string& name, bool convInKernelOrder = false) {
    std::unordered_map<std::string, array> params;
    for (const auto& [k, v] : module.parameters())
      params.emplace(k, convInKernelOrder && v.ndim() == 3 ? mx::swapaxes(v, 1, 2) : v);
    mx::save_safetensors((dir.path / name).string(), params, {{"format", "mlx"}});
    return fileBytes(dir.path / name);
  };
  LTXVideoEncoder vae(tinyVAE());
  saveVAEAsCheckpoint(vae, dir.path / "vae.safetensors");
  const std::string vaeBytes = fileBytes(dir.path / "vae.safetensors");
  // The bad variant stores a [3, 3] zero array as the reference, a shape the pipeline cannot use.
  mx::save((dir.path / "ref.npy").string(), badReference ? mx::zeros({3, 3}) : m.ref);
  exportTinyDecoder(dir.path / "dec");
  ModelConfig config;
  config.dit = tinyDiT();
  config.wav2vec2 = tinyWav2Vec2();
  config.vaeEncoder = tinyVAE();
  // The manifest records the sizes of all three networks under "config", the sizes the tiny
  // weights were made with.
  nlohmann::json manifest = {{"model_type", "tessiloran"}, {"config", modelConfigToJson(config)}};
  const fs::path path = dir.path / "tiny.imx";
  // Entries are the manifest, the three weight files, the reference latent and the exported
  // decoder, under the entry names the loader reads.
  writeContainer(path, {{"manifest.json", manifest.dump()},
                        {"weights/dmd2_run9.safetensors", save(*m.dit, "dit.safetensors")},
                        {"weights/wav2vec2.safetensors", save(*m.wav2vec, "w2v.safetensors", true)},
                        {"weights/vae_encoder.safetensors", vaeBytes},
                        {"weights/default_ref_latent.npy", fileBytes(dir.path / "ref.npy")},
                        {"weights/turbo_vaed_ane_384.mlpackage/decoder.mlxfn", fileBytes(dir.path / "dec" / "decoder.mlxfn")}});
  return path;
}

// Work directories left in the temporary directory.
size_t workDirectories(const fs::path& tmp) {
  size_t n = 0;
  // Counts entries of the temporary directory whose name contains "tessiloran-", the work
  // directories left by loading a container.
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().find("tessiloran-") != std::string::npos) ++n;
  return n;
}

}  // namespace

TEST(FacadeCreate, LoadsStreamsAndCleansUp) {
  TempDir dir, tmp;
  const fs::path good = writeTinyContainer(dir);
  TempDir badDir;
  const fs::path bad = writeTinyContainer(badDir, true);
  const char* former = std::getenv("TMPDIR");
  const std::string saved = former ? former : "";
  ::setenv("TMPDIR", tmp.path.c_str(), 1);

  struct Case {
    std::string path;
    std::string prefix;
  };
  // A loose .npy file is not a container and fails as an invalid model file; the container with
  // the [3, 3] reference fails during loading.
  const Case failures[] = {
      {(dir.path / "ref.npy").string(), "Quorvale.create: invalid model file \u2014 "},
      {bad.string(), "Quorvale.create: load failed \u2014 "},
  };
  for (const Case& c : failures) {
    try {
      Quorvale::create(c.path);
      ADD_FAILURE() << c.path;
    } catch (const QuorvaleCreateError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.prefix.size()), c.prefix) << e.what();
    }
    // A failed create leaves no work directory behind.
    EXPECT_EQ(workDirectories(tmp.path), 0u);
  }

  auto created = Quorvale::create(good.string());
  ASSERT_TRUE(created.staticIdleImage.has_value());
  EXPECT_EQ(created.staticIdleImage->width(), 64);
  // A loaded model keeps one work directory while it runs.
  EXPECT_EQ(workDirectories(tmp.path), 1u);
  auto q = created.quorvale;
  q->pushAudio(std::vector<float>(31680), speech(21120));
  ASSERT_TRUE(waitFor([&] { return q->chunkQueueCount() == 1 && !q->snapshot().inFlight; }));
  EXPECT_EQ(q->tryDequeueChunk()->frames.size(), 33u);
  q->shutdown();
  // Shutdown removes the work directory.
  EXPECT_EQ(workDirectories(tmp.path), 0u);
  if (former)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// ---------------------------------------------------------------- identity swap from an image file

namespace {

// A grey cartoon face (head, eyes, brows, nose, mouth) on a dark ground,
// slightly blurred, that OpenCV's frontal-face cascade finds; written as a
// colour PNG with a warm tint so the three channels differ.
void writeFacePng(const fs::path& path, int W, int H, float cx, float cy, float s) {
  // A single-channel grey image with background level 60; the features are filled ovals drawn into
  // it.
  cv::Mat img(H, W, CV_8UC1, cv::Scalar(60));
  auto oval = [&](float x, float y, float rx, float ry, int value) {
    cv::ellipse(img, cv::RotatedRect(cv::Point2f(x, y), cv::Size2f(2 * rx, 2 * ry), 0), cv::Scalar(value),
                cv::FILLED);
  };
  // The head is an oval 0.75 s wide and s tall centred on (cx, cy); eyes, brows, nose and mouth
  // are placed as fractions of s from that centre.
  oval(cx, cy, 0.75f * s, s, 200);
  for (float dx : {-0.33f, 0.33f}) {
    oval(cx + dx * s, cy - 0.25f * s, 0.16f * s, 0.08f * s, 30);
    oval(cx + dx * s, cy - 0.45f * s, 0.2f * s, 0.04f * s, 50);
  }
  oval(cx, cy + 0.1f * s, 0.07f * s, 0.2f * s, 150);
  oval(cx, cy + 0.5f * s, 0.3f * s, 0.07f * s, 40);
  // A 5 × 5 box blur softens the edges.
  cv::blur(img, img, cv::Size(5, 5));
  // Scaling blue down and red up makes the three channels differ, so a channel mix-up in
  // preprocessing would change the result.
  cv::Mat blue = img * 0.8, red = cv::min(img * 1.1, 255);
  cv::Mat bgr;
  // OpenCV writes channels in BGR order, so this is blue, green, red with green left at the grey
  // values.
  cv::merge(std::vector<cv::Mat>{blue, img, red}, bgr);
  ASSERT_TRUE(cv::imwrite(path.string(), bgr));
}

// A landscape picture without a face: a horizontal colour ramp.
void writeRampPng(const fs::path& path, int W, int H) {
  cv::Mat bgr(H, W, CV_8UC3);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(255 * x / W, 255 - 255 * x / W, 128);
  ASSERT_TRUE(cv::imwrite(path.string(), bgr));
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool sameImage(const RGBImage& a, const RGBImage& b) {
  // Images match only when both sizes and every byte agree.
  return a.width() == b.width() && a.height() == b.height() &&
         std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
}

// The box's reference latent, motion frames and chunk index, read (and
// evaluated) on its queue.
struct SequenceState {
  // One-element placeholders and a chunk index of -1 until sequenceState fills them.
  array ref = mx::zeros({1});
  array motion = mx::zeros({1});
  int64_t chunkIndex = -1;
};

SequenceState sequenceState(PipelineBox& box) {
  // Reads on the box's queue and evaluates there, so the returned arrays are computed before the
  // caller compares them on another thread.
  return box.queue.submitAndWait([&] {
    SequenceState s{box.pipeline->refLatent, box.pipeline->motionFrames, box.pipeline->chunkIndex};
    mx::eval(s.ref, s.motion);
    return s;
  });
}

}  // namespace

TEST(IdentitySwap, FromAnImageFile) {
  TempDir dir;
  const fs::path model = writeTinyContainer(dir);
  const fs::path face = dir.path / "face.png", ramp = dir.path / "ramp.png";
  // A 400 × 300 picture with the face centred at (200, 150) and a head 80 pixels tall.
  writeFacePng(face, 400, 300, 200, 150, 80);
  writeRampPng(ramp, 160, 90);
  auto created = Quorvale::create(model.string());
  ASSERT_TRUE(created.staticIdleImage.has_value());
  auto q = created.quorvale;
  std::shared_ptr<PipelineBox> box = q->pipelineBox();
  // A loaded model has no encoder; the first swap loads it on demand.
  EXPECT_EQ(box->encoder, nullptr);  // nothing loads it before the first swap
  q->pushAudio(std::vector<float>(31680), speech(21120));
  ASSERT_TRUE(waitFor([&] { return q->chunkQueueCount() == 1 && !q->snapshot().inFlight; }));
  const SequenceState before = sequenceState(*box);
  // One first chunk has been made, so the index stands at 1.
  ASSERT_EQ(before.chunkIndex, 1);

  q->prepareForIdentitySwap();
  testing::internal::CaptureStdout();
  const PipelineOps::LoadResult swapped = PipelineOps::swapIdentity(*box, face.string());
  const std::string out = testing::internal::GetCapturedStdout();
  // Stdout shows the face box found by preprocessing and the encoder load during this first swap.
  EXPECT_NE(out.find("[ImagePreprocess] face bb=("), std::string::npos) << out;
  EXPECT_NE(out.find("VAE encoder loaded"), std::string::npos) << out;
  ASSERT_TRUE(swapped.staticIdleImage.has_value());
  EXPECT_EQ(swapped.staticIdleImage->width(), 64);
  EXPECT_EQ(swapped.staticIdleImage->height(), 64);
  // The idle image comes from the new reference, so it differs from the one made at creation.
  EXPECT_FALSE(sameImage(*swapped.staticIdleImage, *created.staticIdleImage));
  EXPECT_EQ(q->chunkQueueCount(), 0u);
  ASSERT_NE(box->encoder, nullptr);
  const LTXVideoEncoder* encoder = box->encoder.get();

  const SequenceState after = sequenceState(*box);
  EXPECT_EQ(after.ref.shape(), (mx::Shape{4, 5, kLatHw, kLatHw}));
  EXPECT_GT(maxAbsDiff(after.ref, before.ref), 0.0f);
  EXPECT_EQ(after.chunkIndex, 0);
  box->queue.submitAndWait([&] {
    // The motion frames after the swap are the new reference's first frame, the start of a new
    // sequence.
    EXPECT_TRUE(sameArray(after.motion, framesOf(after.ref, 0, 1)));
    // The installed latent is what an encoder with the file's weights makes
    // of the preprocessed picture (64 pixels for a 2 × 2 latent grid).
    array video = ImagePreprocess::loadReferenceVideo(face.string(), 32 * kLatHw, 33);
    EXPECT_EQ(video.shape(), (mx::Shape{1, 3, 33, 64, 64}));
    LoadOptions quiet;
    std::ostringstream report;
    // The loader's report goes to a string stream instead of stdout.
    quiet.out = &report;
    auto fresh = loadVAEEncoder((dir.path / "vae.safetensors").string(), box->pipeline->dtype, quiet, tinyVAE());
    // A freshly loaded encoder with the file's weights, applied to the same preprocessed video,
    // must reproduce the installed reference within 1e-5.
    EXPECT_LE(maxAbsDiff(after.ref, (*fresh)(video)), 1e-5f);
  });

  // The next window starts a new sequence; the one after continues it.
  q->pushAudio(std::vector<float>(31680 + 23040), speech(21120 + 15360));
  ASSERT_TRUE(waitFor([&] { return q->chunkQueueCount() == 2 && !q->snapshot().inFlight; }));
  EXPECT_EQ(q->tryDequeueChunk()->frames.size(), 33u);
  EXPECT_EQ(q->tryDequeueChunk()->frames.size(), 24u);

  // A second swap, from a picture without a face, reuses the encoder.
  testing::internal::CaptureStdout();
  const PipelineOps::LoadResult again = PipelineOps::swapIdentity(*box, ramp.string());
  const std::string out2 = testing::internal::GetCapturedStdout();
  // Without a face, preprocessing falls back to a centre crop and says so on stdout.
  EXPECT_NE(out2.find("[ImagePreprocess] No face detected \u2014 using center crop\n"), std::string::npos) << out2;
  // No encoder line at all shows that the second swap reused the encoder instead of loading it
  // again.
  EXPECT_EQ(out2.find("VAE encoder"), std::string::npos) << out2;
  EXPECT_EQ(box->encoder.get(), encoder);
  ASSERT_TRUE(again.staticIdleImage.has_value());
  EXPECT_FALSE(sameImage(*again.staticIdleImage, *swapped.staticIdleImage));
  // The ramp picture installs a different reference again.
  EXPECT_GT(maxAbsDiff(sequenceState(*box).ref, after.ref), 0.0f);
  q->shutdown();
}

TEST(IdentitySwap, FailuresFromTheImageFileRoad) {
  TempDir dir;
  const fs::path model = writeTinyContainer(dir);
  const fs::path face = dir.path / "face.png";
  writeFacePng(face, 400, 300, 200, 150, 80);
  const std::string faceBytes = fileBytes(face), vaeBytes = fileBytes(dir.path / "vae.safetensors");
  writeBytes(dir.path / "empty.png", "");
  writeBytes(dir.path / "text.png", "not an image at all");
  // The truncated file keeps the first 60 bytes of a valid PNG.
  writeBytes(dir.path / "truncated.png", faceBytes.substr(0, 60));
  // A PNG signature followed by 40 zero bytes: a recognisable start with no image data.
  writeBytes(dir.path / "signature.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0'));
  // A directory with an image file name.
  fs::create_directories(dir.path / "folder.png");
  writeBytes(dir.path / "garbage.safetensors", "definitely not a weights archive");
  // The first half of a valid weight file.
  writeBytes(dir.path / "half.safetensors", vaeBytes.substr(0, vaeBytes.size() / 2));
  LTXVideoEncoderConfig otherSizes = tinyVAE();
  // The same encoder with other channel sizes, saved under the checkpoint's names.
  otherSizes.channels = {8, 16, 16};
  saveVAEAsCheckpoint(LTXVideoEncoder(otherSizes), dir.path / "other.safetensors");
  {
    auto [params, meta] = mx::load_safetensors((dir.path / "vae.safetensors").string());
    // A valid weight file plus a 3-element "mean_of_means" entry that the tiny encoder's sizes do
    // not fit.
    params.insert_or_assign("mean_of_means", mx::zeros({3}));
    mx::save_safetensors((dir.path / "stats.safetensors").string(), params, meta);
  }

  // A box before load.
  PipelineBox empty;
  try {
    PipelineOps::swapIdentity(empty, face.string());
    ADD_FAILURE();
  } catch (const PipelineError& e) {
    EXPECT_EQ(e.kind(), PipelineError::Case::pipelineNotReady);
  }

  auto created = Quorvale::create(model.string());
  auto q = created.quorvale;
  std::shared_ptr<PipelineBox> box = q->pipelineBox();
  q->pushAudio(std::vector<float>(31680), speech(21120));
  ASSERT_TRUE(waitFor([&] { return q->chunkQueueCount() == 1 && !q->snapshot().inFlight; }));
  const SequenceState before = sequenceState(*box);
  // The weights path the container set, kept so the image cases can restore it.
  const std::optional<std::string> goodWeights = box->encoderWeightsPath;
  ASSERT_TRUE(goodWeights.has_value());

  struct Case {
    std::string name;
    std::optional<std::string> weights;  // the box's encoder weights path
    fs::path image;
    PipelineError::Case expected;
  };
  const auto w = [&](const char* file) { return std::optional<std::string>((dir.path / file).string()); };
  // Encoder cases come first and none keeps an encoder; the first image case loads it with the
  // good weights before its image fails, and the later ones reuse it.
  const Case cases[] = {
      // Encoder failures: none is kept, the next swap tries again.
      {"no weights path", std::nullopt, face, PipelineError::Case::vaeEncoderMissingWeightsPath},
      {"missing weights", w("missing.safetensors"), face, PipelineError::Case::vaeEncoderLoadFailed},
      {"garbage weights", w("garbage.safetensors"), face, PipelineError::Case::vaeEncoderLoadFailed},
      {"truncated weights", w("half.safetensors"), face, PipelineError::Case::vaeEncoderLoadFailed},
      {"weights of other sizes", w("other.safetensors"), face, PipelineError::Case::vaeEncoderLoadFailed},
      {"latent statistics of other sizes", w("stats.safetensors"), face, PipelineError::Case::vaeEncoderLoadFailed},
      // Image failures, with the encoder loaded by the first of them.
      {"missing image", goodWeights, dir.path / "missing.png", PipelineError::Case::preprocessFailed},
      {"empty file", goodWeights, dir.path / "empty.png", PipelineError::Case::preprocessFailed},
      {"text file", goodWeights, dir.path / "text.png", PipelineError::Case::preprocessFailed},
      {"truncated PNG", goodWeights, dir.path / "truncated.png", PipelineError::Case::preprocessFailed},
      {"PNG signature only", goodWeights, dir.path / "signature.png", PipelineError::Case::preprocessFailed},
      {"directory", goodWeights, dir.path / "folder.png", PipelineError::Case::preprocessFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the weights path the swap will use.
    box->encoderWeightsPath = c.weights;
    try {
      PipelineOps::swapIdentity(*box, c.image.string());
      ADD_FAILURE() << "no failure";
    } catch (const PipelineError& e) {
      EXPECT_EQ(e.kind(), c.expected) << e.what();
      if (c.expected == PipelineError::Case::preprocessFailed) {
        try {
          // Rethrowing the attached exception checks that the image reader failed with
          // decodeFailed on exactly the given path.
          std::rethrow_exception(e.underlying());
        } catch (const ImagePreprocessError& ie) {
          EXPECT_EQ(ie.kind(), ImagePreprocessError::Kind::decodeFailed);
          EXPECT_EQ(ie.path(), c.image.string());
        } catch (...) {
          ADD_FAILURE() << "underlying: " << describeError(e.underlying());
        }
      } else if (c.expected == PipelineError::Case::vaeEncoderLoadFailed) {
        EXPECT_NE(e.underlying(), nullptr);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a PipelineError: " << e.what();
    }
    // The encoder is present exactly when the case used the container's own weights.
    EXPECT_EQ(box->encoder == nullptr, c.weights != goodWeights);
    // A failed swap leaves the queued chunk and the reference, motion frames and chunk index
    // untouched.
    EXPECT_EQ(q->chunkQueueCount(), 1u);
    const SequenceState now = sequenceState(*box);
    EXPECT_TRUE(sameArray(now.ref, before.ref));
    EXPECT_TRUE(sameArray(now.motion, before.motion));
    EXPECT_EQ(now.chunkIndex, before.chunkIndex);
  }

  // A model loaded from paths that name no VAE encoder weights.
  ModelPaths paths;
  paths.ditWeights = (dir.path / "dit.safetensors").string();
  paths.wav2vecWeights = (dir.path / "w2v.safetensors").string();
  paths.refLatent = (dir.path / "ref.npy").string();
  paths.aneDecoder = (dir.path / "dec").string();
  paths.config.dit = tinyDiT();
  paths.config.wav2vec2 = tinyWav2Vec2();
  paths.config.vaeEncoder = tinyVAE();
  PipelineBox bare;
  // Loading from loose files with no encoder path set succeeds.
  ASSERT_NO_THROW(PipelineOps::load(bare, paths));
  // A load that fails (here: no decoder) throws and leaves its box empty.
  PipelineBox other;
  ModelPaths noDecoder = paths;
  noDecoder.aneDecoder = (dir.path / "none").string();
  // A missing decoder throws and leaves the box with no pipeline, no decoder and no encoder path.
  EXPECT_THROW(PipelineOps::load(other, noDecoder), DecoderLoadError);
  EXPECT_FALSE(other.pipeline || other.decoder || other.encoderWeightsPath);
  EXPECT_FALSE(bare.encoderWeightsPath.has_value());
  try {
    // A box loaded without an encoder path refuses a swap at the encoder step, before the image is
    // read.
    PipelineOps::swapIdentity(bare, face.string());
    ADD_FAILURE();
  } catch (const PipelineError& e) {
    EXPECT_EQ(e.kind(), PipelineError::Case::vaeEncoderMissingWeightsPath) << e.what();
  }

  // After all that, a good picture swaps.
  EXPECT_TRUE(PipelineOps::swapIdentity(*box, face.string()).staticIdleImage.has_value());
  EXPECT_EQ(q->chunkQueueCount(), 0u);
  EXPECT_EQ(sequenceState(*box).chunkIndex, 0);
  q->shutdown();
}

TEST(IdentitySwap, EncoderWeightsOfOtherSizesAreRefusedBeforeTheEncoderIsBuilt) {
  TempDir dir;
  auto created = Quorvale::create(writeTinyContainer(dir).string());
  std::shared_ptr<PipelineBox> box = created.quorvale->pipelineBox();
  // The tiny encoder's weights against the production sizes: refused from the
  // file's header, with the entry and both shapes, and no encoder kept.
  box->encoderConfig = LTXVideoEncoderConfig{};
  try {
    PipelineOps::swapIdentityWith(*box, constantFace(0.1f));
    ADD_FAILURE() << "no failure";
  } catch (const PipelineError& e) {
    EXPECT_EQ(e.kind(), PipelineError::Case::vaeEncoderLoadFailed);
    try {
      std::rethrow_exception(e.underlying());
    } catch (const WeightFileError& w) {
      const std::string what = w.what();
      EXPECT_NE(what.find("vae_encoder.safetensors: entry '"), std::string::npos) << what;
      EXPECT_NE(what.find("' has shape ["), std::string::npos) << what;
      EXPECT_NE(what.find("] where the network's sizes need ["), std::string::npos) << what;
    } catch (...) {
      ADD_FAILURE() << "underlying: " << describeError(e.underlying());
    }
  }
  // The refusal leaves no encoder kept in the box.
  EXPECT_EQ(box->encoder, nullptr);
  // With the sizes that fit, the same file loads.
  box->encoderConfig = tinyVAE();
  // Restoring the tiny sizes lets the same file load, and the swap then succeeds.
  EXPECT_TRUE(PipelineOps::swapIdentityWith(*box, constantFace(0.1f)).staticIdleImage.has_value());
  EXPECT_NE(box->encoder, nullptr);
  created.quorvale->shutdown();
}
