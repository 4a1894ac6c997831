// Unit tests of the avatar network library: schedule, rotary tables, module
// tree, layer behaviour, real-size structure and key rewriting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "avatar/errors.hpp"
#include "avatar/loaders.hpp"
#include "avatar/ops.hpp"
#include "avatar/thread_streams.hpp"
#include "avatar/ops/vector_kernels.hpp"
#include "avatar/ops/worker_pool.hpp"
#include "avatar/weight_files.hpp"
#include "tiny_models.hpp"

using namespace qv::avatar;
using namespace qv::avatar::tests;

namespace {

// These tests hold the layers to MLX's own float32 operations: the products
// stay in float32 (the bfloat16 products have their own tests).
const ops::ComputeType kProducts = ops::setComputeType(ops::ComputeType::Float32);

// findParameter gives nullptr for any path that names no parameter, which the module-tree tests
// compare against.
const array* param(const Module& m, const std::string& key) { return m.findParameter(key); }

}  // namespace

// ---------------------------------------------------------------- constants and schedule

TEST(ModelConstants, Values) {
  EXPECT_EQ(FRAME_NUM, 33);
  EXPECT_EQ(MOTION_FRAMES_NUM + NEW_FRAMES_PER_CHUNK, FRAME_NUM);
  // 33 frames encode to 5 latent frames: the first frame alone, then one for every VAE_STRIDE_T
  // frames after it.
  EXPECT_EQ(1 + (FRAME_NUM - 1) / VAE_STRIDE_T, 5);
  EXPECT_EQ(DIT_DIM / DIT_NUM_HEADS, DIT_HEAD_DIM);
  EXPECT_EQ(SAMPLE_SHIFT, 5.0f);
  EXPECT_EQ(AUDIO_WINDOW_SIZE, 5);
}

TEST(Timesteps, StoredTablesAndShift) {
  // Stored counts give n + 1 values from 1000 down to 0. The inner values are shifted ones, e.g.
  // 833.33 is timestepTransform(500, 5, 1000), as TransformEnds checks.
  EXPECT_EQ(getTimesteps(1), (std::vector<float>{1000.0f, 0.0f}));
  EXPECT_EQ(getTimesteps(2), (std::vector<float>{1000.0f, 833.33331298828125f, 0.0f}));
  EXPECT_EQ(getTimesteps(4), (std::vector<float>{1000.0f, 937.5f, 833.33331298828125f, 625.0f, 0.0f}));
}

TEST(Timesteps, LinearRule) {
  // Counts without a stored table follow a linear rule with the shift. The loops pin which counts
  // keep n + 1 values and which lose their last base value and keep n.
  auto three = getTimesteps(3);
  ASSERT_EQ(three.size(), 4u);
  EXPECT_FLOAT_EQ(three[1], 833.6109f);
  EXPECT_FLOAT_EQ(three[2], 4.98008f);
  auto six = getTimesteps(6);
  ASSERT_EQ(six.size(), 6u);  // the sixth base value falls just below 1 and is dropped
  EXPECT_FLOAT_EQ(six[4], 556.7879f);
  for (int n : {11, 12, 20, 24, 30, 32}) EXPECT_EQ(getTimesteps(n).size(), static_cast<size_t>(n)) << n;
  for (int n : {5, 7, 10, 50}) EXPECT_EQ(getTimesteps(n).size(), static_cast<size_t>(n + 1)) << n;
}

TEST(Timesteps, NonPositiveAndHugeCounts) {
  // Any count of zero or below gives just the final 0. The largest int64 is refused before any
  // allocation, and MAX_TIMESTEP_STEPS itself is accepted and still ends at 0.
  EXPECT_EQ(getTimesteps(0), std::vector<float>{0.0f});
  EXPECT_EQ(getTimesteps(-7), std::vector<float>{0.0f});
  EXPECT_EQ(getTimesteps(std::numeric_limits<int64_t>::min()), std::vector<float>{0.0f});
  EXPECT_THROW(getTimesteps(std::numeric_limits<int64_t>::max()), PreconditionError);
  EXPECT_EQ(getTimesteps(MAX_TIMESTEP_STEPS).back(), 0.0f);
}

TEST(Timesteps, TransformEnds) {
  for (float shift : {1.0f, 3.0f, 5.0f, 8.5f}) {
    // Whatever the shift, the transform keeps both ends fixed, so the schedule always starts at
    // 1000 and ends at 0.
    EXPECT_EQ(timestepTransform(0.0f, shift, 1000), 0.0f);
    EXPECT_EQ(timestepTransform(1000.0f, shift, 1000), 1000.0f);
  }
  EXPECT_EQ(timestepTransform(500.0f, 5.0f, 1000), 833.33331298828125f);
}

// ---------------------------------------------------------------- rotary tables

TEST(Rotary, ThreePartTables) {
  // Head width 128 gives 64 columns, one angle per pair of values. Row 0, position 0, has every
  // angle 0: cos 1, sin 0. At position 1, columns 0, 22 and 43 hold cos(1), so each of the three
  // parts starts there with frequency 1, and their widths are 22, 21 and 21.
  auto [c, s] = precomputeFreqsCis3D(128, 1024, 10000.0f);
  EXPECT_EQ(c.shape(), (mx::Shape{1024, 64}));
  EXPECT_EQ(s.shape(), (mx::Shape{1024, 64}));
  auto c0 = toVector(mx::slice(c, {0, 0}, {1, 64}));
  auto s0 = toVector(mx::slice(s, {0, 0}, {1, 64}));
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(c0[i], 1.0f);
    EXPECT_EQ(s0[i], 0.0f);
  }
  auto c1 = toVector(mx::slice(c, {1, 0}, {2, 64}));
  for (int col : {0, 22, 43}) EXPECT_NEAR(c1[col], std::cos(1.0f), 1e-6) << col;
  EXPECT_GT(c1[1], c1[0]);  // frequencies fall within each part
}

TEST(Rotary, GridTables) {
  auto [c, s] = precomputeFreqsCis3D(128, 1024, 10000.0f);
  // Grid 5 x 12 x 12 gives 720 tokens, each with a [1, 64] row. Tokens 0 and 1 differ only in the
  // width position, so only columns from 43 on, the width part, change. This shows the width index
  // runs fastest.
  auto [gc, gs] = buildGridFreqs(c, s, {5, 12, 12}, 128);
  EXPECT_EQ(gc.shape(), (mx::Shape{720, 1, 64}));
  auto t0 = toVector(mx::slice(gc, {0, 0, 0}, {1, 1, 64}));
  auto t1 = toVector(mx::slice(gc, {1, 0, 0}, {2, 1, 64}));
  auto s0 = toVector(mx::slice(gs, {0, 0, 0}, {1, 1, 64}));
  auto s1 = toVector(mx::slice(gs, {1, 0, 0}, {2, 1, 64}));
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(t0[i], 1.0f);
    if (i < 43) {
      EXPECT_EQ(t1[i], t0[i]) << i;
      EXPECT_EQ(s1[i], s0[i]) << i;
    } else {
      EXPECT_NE(s1[i], s0[i]) << i;  // the width position moved by one
    }
  }
  // 1025 frames exceed the 1024 rows of the tables. The second grid's token count overflows, and
  // both are refused.
  EXPECT_THROW(buildGridFreqs(c, s, {1025, 1, 1}, 128), PreconditionError);
  EXPECT_THROW(buildGridFreqs(c, s, {1 << 20, 1 << 20, 1 << 20}, 128), PreconditionError);
}

TEST(Rotary, ApplyRotatesPairs) {
  // Zero angles leave x unchanged.
  array x = randn({1, 6, 2, 12}, 1);
  // x is [batch 1, tokens 6, heads 2, width 12]. The grid 1 x 2 x 3 gives 6 tokens, and a 12-wide
  // head has 6 pairs, hence tables of [6, 1, 6].
  array ones = mx::ones({6, 1, 6}), zeros = mx::zeros({6, 1, 6});
  EXPECT_EQ(maxAbsDiff(ropeApply(x, ones, zeros, {1, 2, 3}), x), 0.0f);
  // A single pair (1, 0) at angle a becomes (cos a, sin a).
  const float a = 0.7f;
  array one = mx::zeros({1, 1, 1, 2});
  one = mx::concatenate({mx::ones({1, 1, 1, 1}), mx::zeros({1, 1, 1, 1})}, 3);
  auto out = toVector(ropeApply(one, mx::full({1, 1, 1}, std::cos(a)), mx::full({1, 1, 1}, std::sin(a)), {1, 1, 1}));
  EXPECT_NEAR(out[0], std::cos(a), 1e-6);
  EXPECT_NEAR(out[1], std::sin(a), 1e-6);
  // A three-axis input without the batch axis is refused.
  EXPECT_THROW(ropeApply(mx::zeros({6, 2, 12}), ones, zeros, {1, 2, 3}), PreconditionError);
}

// ---------------------------------------------------------------- module tree

TEST(ModuleTree, PathsListsAndCustomKeys) {
  WanModelAudioProject m(tinyDiT());
  // The tiny network has two blocks. An index past the list, a non-numeric index, a path that ends
  // at a module and a parameter of a norm without weights all give nullptr.
  ASSERT_NE(param(m, "blocks.1.selfAttn.normQ.weight"), nullptr);
  EXPECT_EQ(param(m, "blocks.1.selfAttn.normQ.weight")->shape(), (mx::Shape{48}));
  EXPECT_EQ(param(m, "blocks.2.modulation"), nullptr);
  EXPECT_EQ(param(m, "blocks.x.modulation"), nullptr);
  EXPECT_EQ(param(m, "blocks.1"), nullptr);
  EXPECT_EQ(param(m, "blocks.1.norm1.weight"), nullptr);  // not affine
  EXPECT_EQ(param(m, "ditHead.modulation.extra"), nullptr);
  LTXVideoEncoder vae;
  // The VAE keeps the file's snake_case names as its module keys, so the camelCase form of the
  // same path finds nothing.
  EXPECT_EQ(param(vae, "down_blocks_2.conv_shortcut.weight")->shape(), (mx::Shape{256, 1, 1, 1, 128}));
  EXPECT_EQ(param(vae, "downBlock2.convShortcut.weight"), nullptr);
}

TEST(ModuleTree, UpdateWithoutVerificationCastAndEval) {
  WanModelAudioProject m(tinyDiT());
  const size_t n = m.parameterCount();
  // Only "blocks.0.modulation" names a parameter, so 1 is applied. The unknown key and block 9 of
  // a two-block network are skipped without an error.
  size_t applied = m.update({{"blocks.0.modulation", mx::zeros({2, 2})},
                             {"nothing.here", mx::zeros({1})},
                             {"blocks.9.modulation", mx::zeros({1})}});
  EXPECT_EQ(applied, 1u);
  EXPECT_EQ(m.blocks[0]->modulation.shape(), (mx::Shape{2, 2}));  // shapes are not compared
  // The cast changes the element type of every parameter but not their number, and the dtype
  // report then lists all n under float16.
  m.castParameters(mx::float16);
  m.evalAll();
  for (const auto& [k, v] : m.parameters()) EXPECT_EQ(v.dtype(), mx::float16) << k;
  EXPECT_EQ(m.parameterCount(), n);
  EXPECT_EQ(formatDtypeCounts(m), "[\"float16\": " + std::to_string(n) + "]");
}

// ---------------------------------------------------------------- real-size structure

TEST(RealSize, TransformerKeysAndShapes) {
  WanModelAudioProject m;
  auto params = m.parameters();
  // The default network has 845 parameters, listed with the patch embedding first. The last check
  // shows no key is listed twice.
  EXPECT_EQ(params.size(), 845u);
  EXPECT_EQ(params[0].first, "patchEmbeddingWeight");
  const std::map<std::string, mx::Shape> spots = {
      {"patchEmbeddingWeight", {1536, 256, 1, 1, 1}},
      {"textEmbeddingLinear1.weight", {1536, 4096}},
      {"timeProjectionLinear.weight", {9216, 1536}},
      {"blocks.29.ffnLinear1.weight", {8960, 1536}},
      {"blocks.0.crossAttn.normK.weight", {1536}},
      {"blocks.13.modulation", {1, 6, 1536}},
      {"ditHead.head.weight", {128, 1536}},
      {"ditHead.modulation", {1, 2, 1536}},
      {"cosFreqs", {1024, 64}},
      {"audioEmb.linear2.weight", {1536, 768}},
      {"audioProj.proj1.weight", {512, 46080}},
      {"audioProj.proj1Vf.weight", {512, 110592}},
      {"audioProj.proj3.bias", {49152}},
      {"audioProj.norm.weight", {1536}},
  };
  for (const auto& [k, shape] : spots) {
    ASSERT_NE(param(m, k), nullptr) << k;
    EXPECT_EQ(param(m, k)->shape(), shape) << k;
  }
  std::set<std::string> keys;
  for (auto& [k, v] : params) keys.insert(k);
  EXPECT_EQ(keys.size(), params.size());
}

TEST(RealSize, SpeechEncoderKeysAndShapes) {
  Wav2Vec2AudioModel m;
  // The default speech encoder has 12 layers of 16 parameters each plus the groups outside them.
  EXPECT_EQ(m.parameterCount(), 9u + 4u + 2u + 12u * 16u + 2u);
  EXPECT_EQ(param(m, "featureExtractor.convLayers.0.conv.weight")->shape(), (mx::Shape{512, 10, 1}));
  EXPECT_EQ(param(m, "featureExtractor.convLayers.4.conv.weight")->shape(), (mx::Shape{512, 3, 512}));
  EXPECT_EQ(param(m, "featureExtractor.convLayers.6.conv.weight")->shape(), (mx::Shape{512, 2, 512}));
  // Only the first feature convolution has a layer norm in this layout, and the convolutions have
  // no bias.
  EXPECT_EQ(param(m, "featureExtractor.convLayers.1.layerNorm.weight"), nullptr);
  EXPECT_EQ(param(m, "featureExtractor.convLayers.1.conv.bias"), nullptr);
  EXPECT_EQ(param(m, "encoder.posConvEmbed.conv.weight")->shape(), (mx::Shape{768, 128, 48}));
  EXPECT_EQ(param(m, "encoder.layers.11.feedForwardIntermediateDense.weight")->shape(), (mx::Shape{3072, 768}));
  // 400 samples is the shortest input that yields one feature frame; 399 yields none, which the
  // model refuses in HiddenStates.
  EXPECT_EQ(m.featureExtractor->outputLength(21120), 65);
  EXPECT_EQ(m.featureExtractor->outputLength(400), 1);
  EXPECT_EQ(m.featureExtractor->outputLength(399), 0);
}

TEST(RealSize, SpeechEncoderWindow) {
  // One 1.32 s window at 16 kHz: 65 feature frames, resampled to 33 rows.
  Wav2Vec2AudioModel m;
  array audio = mx::multiply(randn({1, 21120}, 36), array(0.1f));
  array features = (*m.featureExtractor)(audio);
  EXPECT_EQ(features.shape(), (mx::Shape{1, 65, 512}));
  // For 33 rows there are 13 states: the projected input and one per layer.
  auto states = m(audio, 33);
  ASSERT_EQ(states.size(), 13u);
  mx::eval(states);
  for (auto& s : states) EXPECT_EQ(s.shape(), (mx::Shape{1, 33, 768}));
  // Row i of the resampled features is feature frame 2i.
  array rows = mx::slice(features, {0, 0, 0}, {1, 65, 512}, {1, 2, 1});
  // The resampling step from 65 frames to 33 rows is (65 - 1) / (33 - 1) = 2 frames, so each row
  // lands on an even frame with no blending and the first state equals the projection of those
  // frames.
  EXPECT_LT(maxAbsDiff(states[0], (*m.featureProjection)(rows)), 1e-5f);
}

TEST(RealSize, VaeEncoderKeysAndShapes) {
  LTXVideoEncoder m;
  // Convolution weights are stored channels-last as [out, kernel t, kernel h, kernel w, in]. The
  // parameter list begins with meanOfMeans.
  EXPECT_EQ(m.parameterCount(), 96u);
  EXPECT_EQ(param(m, "conv_in.conv.weight")->shape(), (mx::Shape{128, 3, 3, 3, 48}));
  EXPECT_EQ(param(m, "down_blocks_0.res_blocks.3.conv2.conv.bias")->shape(), (mx::Shape{128}));
  EXPECT_EQ(param(m, "down_blocks_1.conv.weight")->shape(), (mx::Shape{128, 3, 3, 3, 128}));
  EXPECT_EQ(param(m, "down_blocks_2.norm3.norm.weight")->shape(), (mx::Shape{128}));
  EXPECT_EQ(param(m, "conv_out.conv.weight")->shape(), (mx::Shape{129, 3, 3, 3, 512}));
  EXPECT_EQ(m.parameters()[0].first, "meanOfMeans");
}

// ---------------------------------------------------------------- transformer layers

TEST(Layers, SinusoidalEmbedding) {
  auto v = toVector(sinusoidalEmbedding1D(256, mx::zeros({1})));
  ASSERT_EQ(v.size(), 256u);
  // At time 0 the first half holds cos 0 = 1 and the second half sin 0 = 0; the embedding keeps
  // the input's float16.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(v[i], 1.0f);
  for (int i = 128; i < 256; ++i) EXPECT_EQ(v[i], 0.0f);
  EXPECT_EQ(sinusoidalEmbedding1D(8, mx::zeros({3}, mx::float16)).dtype(), mx::float16);
}

TEST(Layers, CrossAttentionCache) {
  // Width 24 with 2 heads gives 12-wide heads. The cache holds keys and values as [batch, heads,
  // context tokens, 12].
  CrossAttention ca(24, 2, 1e-6f, false);
  array x = randn({3, 5, 24}, 2), ctx = randn({3, 4, 24}, 3);
  auto [out, cache] = ca(x, ctx, std::nullopt);
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->first.shape(), (mx::Shape{3, 2, 4, 12}));
  // With a cache given the layer returns no new one and, reading the same keys and values, the
  // same output bit for bit. A cache of the wrong head width is refused.
  auto [out2, cache2] = ca(x, ctx, cache);
  EXPECT_FALSE(cache2.has_value());
  EXPECT_EQ(maxAbsDiff(out, out2), 0.0f);
  EXPECT_THROW(ca(x, ctx, KVPair{mx::zeros({3, 2, 4, 11}), mx::zeros({3, 2, 4, 11})}), PreconditionError);
  CrossAttention img(24, 2, 1e-6f, true);
  EXPECT_NE(param(img, "kImg.weight"), nullptr);
  // With image attention on, the first 257 context tokens are taken as image tokens, so a 4-token
  // context is refused.
  EXPECT_THROW(img(x, ctx, std::nullopt), PreconditionError);  // fewer than 257 context tokens
}

TEST(Layers, BlockAttendsPerFrame) {
  // Grid 3 x 2 x 2 gives 12 tokens, 4 per frame. The context [1, 3, 4, 24] holds 4 audio tokens
  // for each of the 3 frames, and the cache is [batch x frames, heads, tokens, head width].
  DiTAudioBlock block(false, 24, 2, 32, 1e-6f, 0, 1);
  auto [c, s] = precomputeFreqsCis3D(12, 64, 10000.0f);
  auto [gc, gs] = buildGridFreqs(c, s, {3, 2, 2}, 12);
  array x = randn({1, 12, 24}, 4), ctx = randn({1, 3, 4, 24}, 5), tMod = randn({1, 6, 24}, 6);
  auto [y, cache] = block(x, ctx, tMod, gc, gs, {3, 2, 2}, std::nullopt);
  EXPECT_EQ(y.shape(), (mx::Shape{1, 12, 24}));
  EXPECT_EQ(cache->first.shape(), (mx::Shape{3, 2, 4, 12}));
  // Changing the audio of frame 2 changes only tokens of frame 2 after the
  // cross-attention step — but self-attention mixes frames only before it, so
  // the block output differs only in frame 2's tokens.
  array ctx2 = mx::concatenate({mx::slice(ctx, {0, 0, 0, 0}, {1, 2, 4, 24}), randn({1, 1, 4, 24}, 7)}, 1);
  auto [y2, unused] = block(x, ctx2, tMod, gc, gs, {3, 2, 2}, std::nullopt);
  // Tokens 0 to 7 are frames 0 and 1 and must match exactly; tokens 8 to 11, frame 2, must change.
  EXPECT_EQ(maxAbsDiff(mx::slice(y, {0, 0, 0}, {1, 8, 24}), mx::slice(y2, {0, 0, 0}, {1, 8, 24})), 0.0f);
  EXPECT_GT(maxAbsDiff(mx::slice(y, {0, 8, 0}, {1, 12, 24}), mx::slice(y2, {0, 8, 0}, {1, 12, 24})), 0.0f);
  // 11 tokens do not fill the 3 x 2 x 2 grid and are refused.
  EXPECT_THROW(block(mx::zeros({1, 11, 24}), ctx, tMod, gc, gs, {3, 2, 2}, std::nullopt), PreconditionError);
}

TEST(Layers, BlockWithZeroModulationKeepsOnlyTheCrossAttention) {
  // Zero gates remove the self-attention and feed-forward branches; the
  // cross-attention branch has no gate and stays.
  DiTAudioBlock block(false, 24, 2, 32, 1e-6f, 0, 1);
  block.modulation = mx::zeros({1, 6, 24});
  auto [c, s] = precomputeFreqsCis3D(12, 64, 10000.0f);
  auto [gc, gs] = buildGridFreqs(c, s, {3, 2, 2}, 12);
  array x = randn({1, 12, 24}, 30), ctx = randn({1, 3, 4, 24}, 31);
  auto [y, cache] = block(x, ctx, mx::zeros({1, 6, 24}), gc, gs, {3, 2, 2}, std::nullopt);
  // norm3's output is regrouped as [frames, tokens per frame, width] so each frame attends only to
  // its own 4 audio tokens. The block output must then be x plus that branch alone.
  array xq = mx::reshape((*block.norm3)(x), {3, 4, 24});
  auto [cross, unused] = (*block.crossAttn)(xq, mx::reshape(ctx, {3, 4, 24}), std::nullopt);
  EXPECT_LT(maxAbsDiff(y, mx::add(x, mx::reshape(cross, {1, 12, 24}))), 1e-6f);
}

TEST(Layers, BlockIndexAndLayerCountAreTakenAndChangeNothing) {
  // The constructor takes the block's index and the layer count, and only
  // with them.
  static_assert(std::is_constructible_v<DiTAudioBlock, bool, int, int, int, float, int, int>);
  static_assert(!std::is_constructible_v<DiTAudioBlock, bool, int, int, int, float>);
  static_assert(!std::is_constructible_v<DiTAudioBlock, bool, int, int, int, float, int>);
  DiTAudioBlock first(false, 24, 2, 32, 1e-6f, 0, 2);
  DiTAudioBlock last(false, 24, 2, 32, 1e-6f, 29, 30);
  const ParameterList a = first.parameters(), b = last.parameters();
  ASSERT_EQ(a.size(), b.size());
  std::map<std::string, array> weights;
  for (size_t i = 0; i < a.size(); ++i) {
    // Both blocks list the same keys in the same order with equal shapes and types, so the first
    // block's weights can be copied into the last one key by key.
    EXPECT_EQ(a[i].first, b[i].first);
    EXPECT_EQ(a[i].second.shape(), b[i].second.shape()) << a[i].first;
    EXPECT_EQ(a[i].second.dtype(), b[i].second.dtype()) << a[i].first;
    weights.emplace(a[i].first, a[i].second);
  }
  // With the same weights, the same output.
  EXPECT_EQ(last.update(weights), a.size());
  auto [c, s] = precomputeFreqsCis3D(12, 64, 10000.0f);
  auto [gc, gs] = buildGridFreqs(c, s, {3, 2, 2}, 12);
  array x = randn({1, 12, 24}, 40), ctx = randn({1, 3, 4, 24}, 41), tMod = randn({1, 6, 24}, 42);
  auto [y1, cache1] = first(x, ctx, tMod, gc, gs, {3, 2, 2}, std::nullopt);
  auto [y2, cache2] = last(x, ctx, tMod, gc, gs, {3, 2, 2}, std::nullopt);
  EXPECT_EQ(maxAbsDiff(y1, y2), 0.0f);
  ASSERT_TRUE(cache1 && cache2);
  EXPECT_EQ(maxAbsDiff(cache1->first, cache2->first), 0.0f);
}

TEST(Layers, HeadModulatesEachRunOfTokensWithItsOwnEmbedding) {
  Head head(24, 4, {1, 1, 1}, 1e-6f);
  array x = randn({1, 6, 24}, 32), t = randn({3, 24}, 33);
  // Six tokens and three embeddings: each embedding covers 6 / 3 = 2 consecutive tokens, so
  // running each pair alone with its own row must give the same slice.
  array all = head(x, t);  // Ft = 3: tokens 2i and 2i + 1 take embedding i
  for (int i = 0; i < 3; ++i) {
    array part = head(mx::slice(x, {0, 2 * i, 0}, {1, 2 * i + 2, 24}), mx::slice(t, {i, 0}, {i + 1, 24}));
    EXPECT_LT(maxAbsDiff(mx::slice(all, {0, 2 * i, 0}, {1, 2 * i + 2, 4}), part), 1e-6f) << i;
  }
}

TEST(Layers, CrossAttentionImageTokensComeFirstAndAreNotCached) {
  CrossAttention ca(24, 2, 1e-6f, true);
  array x = randn({1, 5, 24}, 34), ctx = randn({1, 257 + 4, 24}, 35);
  auto [out, cache] = ca(x, ctx, std::nullopt);
  ASSERT_TRUE(cache.has_value());
  // With 257 image tokens and 4 text tokens, only the 4 text tokens go into the cache.
  EXPECT_EQ(cache->first.shape(), (mx::Shape{1, 2, 4, 12}));  // text tokens only
  auto heads = [](const array& a) { return mx::transpose(mx::reshape(a, {1, a.shape(1), 2, 12}), {0, 2, 1, 3}); };
  auto merge = [](const array& a) { return mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {1, 5, 24}); };
  array image = mx::slice(ctx, {0, 0, 0}, {1, 257, 24});
  array text = mx::slice(ctx, {0, 257, 0}, {1, 261, 24});
  const float scale = 1.0f / std::sqrt(12.0f);
  array q = heads((*ca.normQ)((*ca.q)(x)));
  // The expected output sums text attention and image attention, each with its own key, value and
  // key norm, before the one output projection o.
  array a = merge(mx::fast::scaled_dot_product_attention(q, heads((*ca.normK)((*ca.k)(text))),
                                                          heads((*ca.v)(text)), scale));
  a = mx::add(a, merge(mx::fast::scaled_dot_product_attention(q, heads((*ca.normKImg)((*ca.kImg)(image))),
                                                               heads((*ca.vImg)(image)), scale)));
  EXPECT_LT(maxAbsDiff(out, (*ca.o)(a)), 1e-5f);
  // With the cache the image path is computed again from the context.
  EXPECT_EQ(maxAbsDiff(ca(x, ctx, cache).first, out), 0.0f);
}

TEST(Layers, JoinedProjectionsFollowReplacedParameters) {
  // The query, key and value projections run as one product of their weights
  // joined on first use; weights assigned afterwards (loading, casting, a
  // test) take effect, and the layers keep their own values and shapes.
  SelfAttention sa(24, 2, 1e-6f);
  auto [c, s] = precomputeFreqsCis3D(12, 16, 10000.0f);
  auto [gc, gs] = buildGridFreqs(c, s, {1, 2, 3}, 12);
  array x = randn({2, 6, 24}, 131);
  // The weights are kept to check that the joined product leaves the layers' own weights
  // unchanged.
  const array q0 = sa.q->weight, k0 = sa.k->weight, v0 = sa.v->weight;
  // The same layer computed from its parts, with MLX's fused attention.
  auto reference = [&] {
    auto heads = [](const array& t) { return mx::reshape(t, {2, 6, 2, 12}); };
    array q = mx::transpose(ropeApply(heads((*sa.normQ)((*sa.q)(x))), gc, gs, {1, 2, 3}), {0, 2, 1, 3});
    array k = mx::transpose(ropeApply(heads((*sa.normK)((*sa.k)(x))), gc, gs, {1, 2, 3}), {0, 2, 1, 3});
    array v = mx::transpose(heads((*sa.v)(x)), {0, 2, 1, 3});
    array a = mx::fast::scaled_dot_product_attention(q, k, v, 1.0f / std::sqrt(12.0f));
    return (*sa.o)(mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {2, 6, 24}));
  };
  array first = sa(x, gc, gs, {1, 2, 3});
  EXPECT_LT(maxAbsDiff(first, reference()), 1e-5f);
  EXPECT_EQ(sa.q->weight.shape(), q0.shape());
  EXPECT_EQ(maxAbsDiff(sa.q->weight, q0), 0.0f);
  EXPECT_EQ(maxAbsDiff(sa.k->weight, k0), 0.0f);
  EXPECT_EQ(maxAbsDiff(sa.v->weight, v0), 0.0f);
  // A new key weight through update(), a new value bias by assignment.
  EXPECT_EQ(sa.update({{"k.weight", randn({24, 24}, 132)}}), 1u);
  sa.v->bias = randn({24}, 133);
  array second = sa(x, gc, gs, {1, 2, 3});
  // The output must move by more than 1e-3 yet still match the reference rebuilt from the current
  // weights, showing the joined product was rebuilt after the change.
  EXPECT_GT(maxAbsDiff(second, first), 1e-3f);
  EXPECT_LT(maxAbsDiff(second, reference()), 1e-5f);
  // A cast reaches the joined product too (other element types take MLX's operations).
  sa.castParameters(mx::float16);
  array half = sa(mx::astype(x, mx::float16), mx::astype(gc, mx::float16), mx::astype(gs, mx::float16), {1, 2, 3});
  EXPECT_EQ(half.dtype(), mx::float16);
  // The float16 run is only held within 5e-2 of the float32 result.
  EXPECT_LT(maxAbsDiff(mx::astype(half, mx::float32), second), 5e-2f);
}

TEST(Layers, HeadShapesAndPreconditions) {
  Head head(24, 4, {1, 1, 1}, 1e-6f);
  // Batch 2 with 2 embeddings gives one per item. Batch 1 with 3 embeddings splits the tokens into
  // 3 runs, and 2 items with 3 embeddings fit neither and are refused.
  EXPECT_EQ(head(randn({2, 6, 24}, 8), randn({2, 24}, 9)).shape(), (mx::Shape{2, 6, 4}));
  EXPECT_EQ(head(randn({1, 6, 24}, 8), randn({3, 24}, 9)).shape(), (mx::Shape{1, 6, 4}));
  EXPECT_THROW(head(randn({2, 6, 24}, 8), randn({3, 24}, 9)), PreconditionError);
  // Zero heads are refused when the layer is built.
  EXPECT_THROW(SelfAttention(24, 0, 1e-6f), PreconditionError);
}

TEST(Transformer, CachePathsAndPreconditions) {
  WanModelAudioProject m(tinyDiT());
  // x and y are [batch 1, 4 channels, 2 frames, 2 rows, 3 columns], and joined they give the tiny
  // network's 8 input channels. The audio [1, 9, 5, 3, 8] becomes a context of 4 tokens for each
  // of the 2 frames.
  array x = randn({1, 4, 2, 2, 3}, 10), y = randn({1, 4, 2, 2, 3}, 11);
  array ctx = m.prepareAudioContext(randn({1, 9, 5, 3, 8}, 12));
  EXPECT_EQ(ctx.shape(), (mx::Shape{1, 2, 4, 48}));
  array t = mx::array({1000.0f});
  auto [out, cache] = m.forwardPrecomputed(x, t, ctx, y, std::nullopt);
  ASSERT_TRUE(cache.has_value());
  // One cache entry per layer; forwardFast from that cache must give the same output bit for bit.
  EXPECT_EQ(cache->size(), 2u);
  EXPECT_EQ(out.shape(), (mx::Shape{1, 4, 2, 2, 3}));
  EXPECT_EQ(maxAbsDiff(m.forwardFast(x, t, ctx, y, *cache), out), 0.0f);
  EXPECT_FALSE(m.forwardPrecomputed(x, t, ctx, y, cache).second.has_value());
  KVCache shortCache(cache->begin(), cache->begin() + 1);
  // A cache shorter than the number of layers is refused by both paths. So are 10 audio frames and
  // a context of 5 frames for 2 video frames.
  EXPECT_THROW(m.forwardFast(x, t, ctx, y, shortCache), PreconditionError);
  EXPECT_THROW(m.forwardPrecomputed(x, t, ctx, y, shortCache), PreconditionError);
  EXPECT_THROW(m.prepareAudioContext(randn({1, 10, 5, 3, 8}, 12)), PreconditionError);
  EXPECT_THROW(m.forwardFast(x, t, mx::zeros({1, 5, 4, 48}), y, *cache), PreconditionError);
  // Zero patch embedding (the state before loading) gives zero tokens.
  EXPECT_EQ(maxAbsDiff(m.patchify(mx::concatenate({x, y}, 1)).first, mx::zeros({1, 12, 48})), 0.0f);
  // Unpatchify puts token t at frame t / (h·w), row (t / w) % h, column t % w.
  array tokens = mx::reshape(mx::arange(0, 12 * 4, 1), {1, 12, 4});
  // Token t holds the values 4t to 4t + 3. Token 11 of a 2 x 2 x 3 grid is frame 11 / 6 = 1, row
  // (11 / 3) % 2 = 1, column 11 % 3 = 2. In the [channels, frames, rows, columns] output with 12
  // values per channel, that is index 6 + 3 + 2 = 11, holding 44.
  auto v = toVector(m.unpatchify(mx::astype(tokens, mx::float32), {2, 2, 3}));
  EXPECT_EQ(v[0 * 12 + 1 * 6 + 1 * 3 + 2], 4.0f * 11);  // channel 0 of token 11
  WanModelConfig none = tinyDiT();
  none.numLayers = 0;
  WanModelAudioProject empty(none);
  // A network of zero layers is refused when run, not when built.
  EXPECT_THROW(empty.forwardPrecomputed(x, t, ctx, y, std::nullopt), PreconditionError);
}

TEST(Transformer, BatchItemsAreIndependent) {
  // Two batch items with their own timesteps give what each gives alone: the
  // per-frame cross-attention and the head keep batch items and frames apart.
  WanModelAudioProject m(tinyDiT());
  // Random modulations make the gated branches add to the outputs being compared.
  for (auto& b : m.blocks) b->modulation = mx::multiply(randn({1, 6, 48}, 40), array(0.3f));
  array xa = randn({1, 4, 2, 2, 3}, 41), xb = randn({1, 4, 2, 2, 3}, 42);
  array ya = randn({1, 4, 2, 2, 3}, 43), yb = randn({1, 4, 2, 2, 3}, 44);
  array aa = randn({1, 9, 5, 3, 8}, 45), ab = randn({1, 9, 5, 3, 8}, 46);
  array ctx2 = m.prepareAudioContext(mx::concatenate({aa, ab}, 0));
  // The two items carry different timesteps, 1000 and 500, so a mix-up of timestep rows would
  // show.
  auto [out2, cache2] = m.forwardPrecomputed(mx::concatenate({xa, xb}, 0), mx::array({1000.0f, 500.0f}), ctx2,
                                             mx::concatenate({ya, yb}, 0), std::nullopt);
  ASSERT_TRUE(cache2.has_value());
  EXPECT_EQ(cache2->front().first.shape(), (mx::Shape{4, 2, 4, 24}));  // [B·F, heads, tokens, head width]
  auto [outA, ca] = m.forwardPrecomputed(xa, mx::array({1000.0f}), m.prepareAudioContext(aa), ya, std::nullopt);
  auto [outB, cb] = m.forwardPrecomputed(xb, mx::array({500.0f}), m.prepareAudioContext(ab), yb, std::nullopt);
  EXPECT_LT(maxAbsDiff(mx::slice(out2, {0, 0, 0, 0, 0}, {1, 4, 2, 2, 3}), outA), 1e-5f);
  EXPECT_LT(maxAbsDiff(mx::slice(out2, {1, 0, 0, 0, 0}, {2, 4, 2, 2, 3}), outB), 1e-5f);
}

TEST(Transformer, Float16ModelRunsInFloat16) {
  WanModelAudioProject m(tinyDiT());
  // A non-zero patch embedding makes the output depend on x, which the zero embedding of a fresh
  // network would hide.
  m.patchEmbeddingWeight = mx::multiply(randn({48, 8, 1, 1, 1}, 50), array(0.3f));
  array x = randn({1, 4, 2, 2, 3}, 51), y = randn({1, 4, 2, 2, 3}, 52);
  array audio = randn({1, 9, 5, 3, 8}, 53);
  array t = mx::array({833.3333f});
  // The float32 reference is taken before the cast. The timestep stays float32 while context,
  // output and cache follow the float16 parameters.
  array ref32 = m.forwardPrecomputed(x, t, m.prepareAudioContext(audio), y, std::nullopt).first;
  m.castParameters(mx::float16);
  array ctx = m.prepareAudioContext(mx::astype(audio, mx::float16));
  EXPECT_EQ(ctx.dtype(), mx::float16);
  auto [out, cache] = m.forwardPrecomputed(mx::astype(x, mx::float16), t, ctx, mx::astype(y, mx::float16), std::nullopt);
  EXPECT_EQ(out.dtype(), mx::float16);
  EXPECT_EQ(cache->front().first.dtype(), mx::float16);
  EXPECT_LT(maxAbsDiff(out, ref32), 0.05f);
}

// ---------------------------------------------------------------- speech encoder

TEST(SpeechEncoder, Interpolation) {
  // The values run 0 to 129, two per frame, so frame i holds 2i and 2i + 1.
  array x = mx::reshape(mx::astype(mx::arange(0, 65 * 2, 1), mx::float32), {1, 65, 2});
  EXPECT_EQ(maxAbsDiff(linearInterpolateFeatures(x, 33), mx::slice(x, {0, 0, 0}, {1, 65, 2}, {1, 2, 1})), 0.0f);
  // Asking for the frame count the input already has returns the very same array, not a copy.
  EXPECT_TRUE(linearInterpolateFeatures(x, 65).id() == x.id());
  EXPECT_EQ(maxAbsDiff(linearInterpolateFeatures(x, 1), mx::slice(x, {0, 0, 0}, {1, 1, 2})), 0.0f);
  auto two = toVector(linearInterpolateFeatures(x, 2));
  // Two rows take the first and last frames: frame 64 holds 128 and 129.
  EXPECT_EQ(two, (std::vector<float>{0, 1, 128, 129}));
  // Zero rows give an empty array, a negative count is refused, and one frame is repeated for
  // every row.
  EXPECT_EQ(linearInterpolateFeatures(x, 0).shape(), (mx::Shape{1, 0, 2}));
  EXPECT_THROW(linearInterpolateFeatures(x, -1), PreconditionError);
  auto single = toVector(linearInterpolateFeatures(mx::ones({1, 1, 2}), 3));
  EXPECT_EQ(single, std::vector<float>(6, 1.0f));
}

TEST(SpeechEncoder, PositionalConvolutionKeepsLength) {
  Wav2Vec2Config c;
  c.hiddenDim = 32;
  Wav2Vec2PositionalConvEmbed pos(c);
  // The positional convolution gives back as many frames as it takes, for odd and even lengths
  // alike.
  for (int T : {1, 2, 5, 33, 130}) EXPECT_EQ(pos(randn({1, T, 32}, 13)).shape(), (mx::Shape{1, T, 32})) << T;
}

TEST(SpeechEncoder, HiddenStates) {
  Wav2Vec2Config c;
  c.convDim = 8;
  c.hiddenDim = 32;
  c.numHeads = 4;
  c.ffnDim = 16;
  c.numLayers = 3;
  Wav2Vec2AudioModel m(c);
  array audio = randn({1, 21120}, 14);
  auto states = m(audio, 33);
  // Three layers give four states: the projected input and one per layer.
  ASSERT_EQ(states.size(), 4u);
  for (auto& s : states) EXPECT_EQ(s.shape(), (mx::Shape{1, 33, 32}));
  array proj = (*m.featureProjection)(linearInterpolateFeatures((*m.featureExtractor)(audio), 33));
  // With exact equality, the first state is exactly the projection of the resampled features, with
  // nothing else applied.
  EXPECT_EQ(maxAbsDiff(states[0], proj), 0.0f);
  // 399 samples yield no feature frame and are refused, as is a negative row count.
  EXPECT_THROW(m(mx::zeros({1, 399}), 1), PreconditionError);
  EXPECT_THROW(m(audio, -2), PreconditionError);
}

// ---------------------------------------------------------------- VAE encoder

TEST(VaeEncoder, FramesAndPatching) {
  LTXVideoEncoderConfig c;
  c.channels = {8, 16, 16};
  c.latentChannels = 4;
  c.midBlockLayers = {1, 1, 1, 1, 1};
  LTXVideoEncoder m(c);
  // A 32-pixel side encodes to one latent position, and 9 frames to 2 latent frames (the first
  // frame plus one per 8). latentChannels gives the 4 output channels.
  EXPECT_EQ(m(randn({3, 1, 32, 32}, 15)).shape(), (mx::Shape{4, 1, 1, 1}));
  EXPECT_EQ(m(randn({2, 3, 9, 64, 32}, 16)).shape(), (mx::Shape{4, 2, 2, 1}));
  // A height of 30 is not a multiple of the spatial reduction and is refused.
  EXPECT_THROW(m(randn({3, 1, 30, 32}, 15)), PreconditionError);
  array x = randn({1, 1, 1, 2, 2}, 17);
  // A patch of 1 x 1 returns the input array itself.
  EXPECT_TRUE(patchify(x, 1, 1).id() == x.id());
  array px = mx::reshape(mx::astype(mx::arange(0, 4, 1), mx::float32), {1, 1, 1, 2, 2});
  // Values 0 to 3 fill a 2 x 2 image row by row. One 2 x 2 patch then lists 0, 2, 1, 3, so the
  // height offset varies fastest among the patch's channels.
  EXPECT_EQ(toVector(patchify(px, 2, 1)), (std::vector<float>{0, 2, 1, 3}));
  EXPECT_THROW(patchify(px, 0, 1), PreconditionError);
  array h = mx::astype(randn({1, 2, 2, 2, 8}, 18), mx::float16);
  // Pixel norm keeps the input's float16.
  EXPECT_EQ(PixelNormOp::apply(h, -1).dtype(), mx::float16);
}

TEST(VaeEncoder, CausalConvolutionPadsWithEdgeFrames) {
  // A kernel that passes one temporal tap of the centre pixel shows which
  // input frame each output frame sees.
  array x = mx::reshape(mx::array({1.0f, 2.0f, 3.0f, 4.0f}), {1, 4, 1, 1, 1});
  // The kernel is 3 x 3 x 3 with one input and output channel; stride applies to time, as the last
  // case shows.
  auto run = [&](int tap, bool causal, int stride) {
    CausalConv3d conv(1, 1, 3, stride, true);
    std::vector<float> w(27, 0.0f);
    // Index tap * 9 + 4 is the centre pixel of temporal tap tap, so the output copies the frame
    // that tap reads.
    w[tap * 9 + 4] = 1.0f;
    conv.conv->weight = mx::reshape(array(w.begin(), {27}), {1, 3, 3, 3, 1});
    conv.conv->bias = mx::zeros({1});
    return toVector(conv.call(x, causal));
  };
  EXPECT_EQ(run(2, true, 1), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(run(0, true, 1), (std::vector<float>{1, 1, 1, 2}));   // two copies of the first frame in front
  EXPECT_EQ(run(0, false, 1), (std::vector<float>{1, 1, 2, 3}));  // one copy in front ...
  EXPECT_EQ(run(2, false, 1), (std::vector<float>{2, 3, 4, 4}));  // ... and one of the last frame behind
  EXPECT_EQ(run(2, true, 2), (std::vector<float>{1, 3}));         // floor((T - 1) / 2) + 1 frames
}

// ---------------------------------------------------------------- key rewriting

TEST(KeyRewriting, TransformerTable) {
  ArrayMap in;
  for (const char* k : {"blocks.7.self_attn.norm_q.weight", "blocks.7.ffn.2.bias", "audio_proj.proj1_vf.weight",
                        "head.head.weight", "time_projection.1.weight", "audio_emb.proj.3.bias",
                        "audio_proj.norm.bias", "blocks.0.norm3.weight", "rope.cos_freqs", "x.sin_freqs.y",
                        "cosFreqs", "head.modulation"})
    in.emplace(k, mx::zeros({1}));
  // Snake_case source keys become module keys. "rope.cos_freqs" and "x.sin_freqs.y" are dropped,
  // "cosFreqs" passes unchanged, and both "head." keys go under ditHead. The output comes back
  // sorted by key.
  ArrayMap out = remapToModuleKeys(in);
  std::vector<std::string> keys;
  for (auto& [k, v] : out) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"audioEmb.linear2.bias", "audioProj.norm.bias", "audioProj.proj1Vf.weight",
                                            "blocks.0.norm3.weight", "blocks.7.ffnLinear2.bias",
                                            "blocks.7.selfAttn.normQ.weight", "cosFreqs", "ditHead.head.weight",
                                            "ditHead.modulation", "timeProjectionLinear.weight"}));
}

TEST(KeyRewriting, CollisionsResolveInKeyOrder) {
  ArrayMap in{{"time_projection.0.weight", mx::full({1}, 1.0f)},
              {"time_projection.1.weight", mx::full({1}, 2.0f)},
              {"time_projection.linear.weight", mx::full({1}, 3.0f)}};
  std::vector<KeyCollision> collisions;
  // All three keys map to "timeProjectionLinear.weight". They are taken in key order, "0", "1",
  // "linear", so the last one, value 3, is kept, and each replacement records a collision.
  ArrayMap out = remapToModuleKeys(in, &collisions);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(toVector(out.at("timeProjectionLinear.weight"))[0], 3.0f);
  ASSERT_EQ(collisions.size(), 2u);
  EXPECT_EQ(collisions[1].dropped, "time_projection.1.weight");
  EXPECT_EQ(collisions[1].kept, "time_projection.linear.weight");
}

TEST(KeyRewriting, SpeechEncoder) {
  // The "wav2vec2." prefix is stripped and snake_case becomes camelCase. Keys with no place in the
  // network, such as the language-model head and the mask embedding, give nullopt.
  EXPECT_EQ(remapWav2Vec2Key("wav2vec2.encoder.layers.3.attention.k_proj.bias"), "encoder.layers.3.kProj.bias");
  EXPECT_EQ(remapWav2Vec2Key("encoder.layers.3.attention.k_proj.bias"), "encoder.layers.3.kProj.bias");
  EXPECT_EQ(remapWav2Vec2Key("feature_extractor.conv_layers.0.layer_norm.weight"),
            "featureExtractor.convLayers.0.layerNorm.weight");
  EXPECT_EQ(remapWav2Vec2Key("encoder.layer_norm.bias"), "encoder.layerNorm.bias");
  EXPECT_EQ(remapWav2Vec2Key("lm_head.weight"), std::nullopt);
  EXPECT_EQ(remapWav2Vec2Key("wav2vec2.masked_spec_embed"), std::nullopt);
}

TEST(WeightNorm, FoldsOverTheGainsUnitAxes) {
  array v = randn({6, 2, 5}, 19);
  array g = mx::abs(randn({1, 1, 5}, 20));
  // The gain's unit axes say which axes the norm is taken over: with g [1, 1, 5], every column
  // over axes 0 and 1 is scaled to its gain.
  array w = foldWeightNorm(g, v);
  // Every kernel column of the folded weight has the norm of its gain.
  array norms = mx::sqrt(mx::sum(mx::square(w), std::vector<int>{0, 1}));
  EXPECT_LT(maxAbsDiff(norms, mx::reshape(g, {5})), 1e-5f);
  array gOut = mx::abs(randn({6, 1, 1}, 21));  // a gain per output channel
  array norms0 = mx::sqrt(mx::sum(mx::square(foldWeightNorm(gOut, v)), std::vector<int>{1, 2}));
  EXPECT_LT(maxAbsDiff(norms0, mx::reshape(gOut, {6})), 1e-5f);
  // A gain whose non-unit axes do not match v's, or one of a single axis, is refused as a
  // weight-file error.
  EXPECT_THROW(foldWeightNorm(mx::ones({1, 2, 4}), v), WeightFileError);
  EXPECT_THROW(foldWeightNorm(mx::ones({5}), v), WeightFileError);
}

// ---------------------------------------------------------------- files and reports

TEST(WeightFiles, NpyChecks) {
  // The process id in the folder name keeps test processes running at once apart.
  auto dir = std::filesystem::temp_directory_path() / ("avatar_tests_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string good = (dir / "good.npy").string();
  mx::save(good, mx::ones({3, 4}));
  EXPECT_EQ(checkNpyFile(good).shape, (std::vector<int64_t>{3, 4}));
  std::string bytes;
  {
    std::ifstream f(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  const std::string cut = (dir / "cut.npy").string();
  // Cutting the last 4 bytes leaves the data one float short of the header's shape, which must be
  // refused.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 4);
  EXPECT_THROW(checkNpyFile(cut), WeightFileError);
  const std::string junk = (dir / "junk.npy").string();
  std::ofstream(junk, std::ios::binary) << "not an array at all";
  EXPECT_THROW(checkNpyFile(junk), WeightFileError);
  EXPECT_THROW(checkSafetensorsFile((dir / "missing.safetensors").string()), WeightFileError);
  std::filesystem::remove_all(dir);
}

// A safetensors archive of the given JSON header and data bytes.
std::string safetensorsBytes(const std::string& header, const std::string& data) {
  // Eight little-endian bytes give the header's length, then the JSON header, then the data.
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
  return out + header + data;
}

// A version `major` .npy file of the given header text (padded with spaces
// and a newline) and data bytes.
std::string npyWithHeader(std::string header, const std::string& data, int major = 1) {
  // The header text is padded with spaces and a closing newline to a multiple of 64 characters; 63
  // characters get only the newline.
  header.append(63 - header.size() % 64, ' ').push_back('\n');
  std::string out = std::string("\x93NUMPY", 6) + static_cast<char>(major) + '\0';
  // Version 1 stores the header length in 2 little-endian bytes, later versions in 4.
  for (int i = 0; i < (major == 1 ? 2 : 4); ++i) out.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
  return out + header + data;
}

// A version `major` .npy file of the given element type and shape text.
std::string npyBytes(const std::string& descr, const std::string& shape, const std::string& data, int major = 1) {
  return npyWithHeader("{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }", data, major);
}

TEST(WeightFiles, ContentMlxCannotLoadOrWouldMisreadIsRefused) {
  auto dir = std::filesystem::temp_directory_path() / ("avatar_tests_content_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Eight zero bytes: the data of two float32 values, shared by most cases.
  const std::string f32x2(8, '\0');
  // error is a text the refusal must contain; nullptr means the file must be accepted.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: accepted
  };
  // In the deep case, the outer object, the entry's object and 63 brackets make 65 levels, one
  // more than allowed. In the .npy cases the header text starts at offset 10 after the magic,
  // version and 2-byte length. The shape's '(' then sits at offset 60, the zeroed shape byte after
  // it at 61, and the padding begins at offset 67.
  const Case cases[] = {
      {"null-metadata.safetensors",
       safetensorsBytes(R"({"__metadata__": null, "a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}})", f32x2),
       nullptr},
      {"bools.safetensors",
       safetensorsBytes(R"({"a": {"dtype": "BOOL", "shape": [3], "data_offsets": [0, 3]}})", std::string("\0\1\1", 3)),
       nullptr},
      {"adjacent-and-empty.safetensors",
       safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},)"
                        R"( "e": {"dtype": "F32", "shape": [0], "data_offsets": [4, 4]},)"
                        R"( "b": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]}})",
                        f32x2),
       nullptr},
      {"f64.safetensors", safetensorsBytes(R"({"a": {"dtype": "F64", "shape": [1], "data_offsets": [0, 8]}})", f32x2),
       "unsupported element type F64"},
      {"bool-two.safetensors",
       safetensorsBytes(R"({"a": {"dtype": "BOOL", "shape": [2], "data_offsets": [0, 2]}})", std::string("\0\2", 2)),
       "neither 0 nor 1"},
      {"repeated.safetensors",
       safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},)"
                        R"( "b": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}})",
                        f32x2),
       "share bytes"},
      {"overlapping.safetensors",
       safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]},)"
                        R"( "b": {"dtype": "U8", "shape": [6], "data_offsets": [0, 6]}})",
                        f32x2),
       "share bytes"},
      // What the JSON library would take but a header must not hold.
      {"repeated-key.safetensors",
       safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},)"
                        R"( "a": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]}})",
                        f32x2),
       "header repeats the key 'a'"},
      {"repeated-field.safetensors",
       safetensorsBytes(R"({"a": {"dtype": "F64", "dtype": "F32", "shape": [2], "data_offsets": [0, 8]}})", f32x2),
       "header repeats the key 'dtype'"},
      {"deep.safetensors",
       safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8], "x": )" +
                            std::string(63, '[') + std::string(63, ']') + "}}",
                        f32x2),
       "header nested deeper than 64 levels"},
      {"fraction.safetensors",
       safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [2.0], "data_offsets": [0, 8]}})", f32x2),
       "invalid dimension"},
      {"exponent.safetensors",
       safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8e0]}})", f32x2),
       "invalid data offsets"},
      {"negative-zero.safetensors",
       safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [2, -0], "data_offsets": [0, 8]}})", f32x2),
       "invalid dimension"},
      {"beyond-64-bits.safetensors",
       safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [18446744073709551618], "data_offsets": [0, 8]}})", f32x2),
       "invalid dimension"},
      {"not-utf8.safetensors",
       safetensorsBytes("{\"a\xff\": {\"dtype\": \"F32\", \"shape\": [2], \"data_offsets\": [0, 8]}}", f32x2),
       "header is not a JSON object"},
      {"lone-surrogate.safetensors",
       safetensorsBytes(R"({"a\ud800": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}})", f32x2),
       "header is not a JSON object"},
      {"escaped-name.safetensors",
       safetensorsBytes(R"({"a\u00e9\ud83d\ude00": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}})", f32x2),
       nullptr},
      {"f4.npy", npyBytes("<f4", "(2,)", f32x2), nullptr},
      {"v2.npy", npyBytes("<f4", "(2,)", f32x2, 2), nullptr},
      {"b1.npy", npyBytes("|b1", "(2,)", std::string("\1\0", 2)), nullptr},
      {"v3.npy", npyBytes("<f4", "(2,)", f32x2, 3), "unsupported .npy version"},
      {"text.npy", npyBytes("<U2", "(1,)", f32x2), "unsupported element type <U2"},
      {"bytes.npy", npyBytes("|S8", "(1,)", f32x2), "unsupported element type |S8"},
      {"void.npy", npyBytes("|V8", "(1,)", f32x2), "unsupported element type |V8"},
      {"object.npy", npyBytes("|O", "(1,)", f32x2), "unsupported element type |O"},
      {"c16.npy", npyBytes("<c16", "(1,)", std::string(16, '\0')), "unsupported element type <c16"},
      {"b1-two.npy", npyBytes("|b1", "(2,)", std::string("\1\2", 2)), "neither 0 nor 1"},
      // The header as MLX writes it, and in Fortran order.
      {"mlx-layout.npy", npyWithHeader("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 1, )}", f32x2), nullptr},
      {"fortran.npy", npyWithHeader("{'descr': '<f4', 'fortran_order': True, 'shape': (1, 2), }", f32x2), nullptr},
      {"scalar.npy", npyBytes("<f4", "()", f32x2.substr(0, 4)), nullptr},
      // Headers MLX's reader would misread, or fail on with a text naming nothing.
      {"zeroed-shape.npy", npyBytes("<f4", std::string("(\0,)", 4), f32x2),
       "header holds a byte that is not ASCII text: 0x00 at file offset 61"},
      {"zeroed-padding.npy", [&] {
         std::string b = npyBytes("<f4", "(2,)", f32x2);
         // Offset 70 lies in the space padding after the header text.
         b[70] = '\0';
         return b;
       }(),
       "header holds a byte that is not ASCII text: 0x00 at file offset 70"},
      {"latin1.npy", npyBytes("<f4", "(2,)", f32x2).replace(60, 1, "\xe9"),
       "header holds a byte that is not ASCII text: 0xe9 at file offset 60"},
      {"no-space.npy", npyBytes("<f4", "(2,1)", f32x2), "malformed shape"},
      {"space-before-comma.npy", npyBytes("<f4", "(2 ,1)", f32x2), "malformed shape"},
      {"signed.npy", npyBytes("<f4", "(+2,)", f32x2), "malformed shape"},
      {"later-parentheses.npy",
       npyWithHeader("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), 'x': (99999, 99999), }", f32x2),
       "malformed shape"},
      {"type-not-first.npy", npyWithHeader("{'fortran_order': False, 'descr': '<f4', 'shape': (2,), }", f32x2),
       "header does not begin with the element type"},
      {"type-without-order.npy", npyBytes("f4", "(2,)", f32x2), "unsupported element type f4"},
      {"order-after-shape.npy", npyWithHeader("{'descr': '<f4', 'shape': (2,), 'fortran_order': False, }", f32x2),
       "header does not give 'fortran_order' right after the element type"},
      {"order-not-a-truth-value.npy",
       npyWithHeader("{'descr': '<f4', 'fortran_order': 0, 'shape': (2,), }", f32x2),
       "header does not give 'fortran_order' right after the element type"},
  };
  // Each file is written, then judged by its extension. An unexpected refusal stops the test
  // through ASSERT_NE. Every accepted file must also load in MLX on the CPU, and a .npy file must
  // load with the shape the check reports.
  for (const Case& c : cases) {
    const std::string path = (dir / c.name).string();
    std::ofstream(path, std::ios::binary) << c.bytes;
    const bool npy = std::string(c.name).ends_with(".npy");
    try {
      if (npy) checkNpyFile(path);
      else checkSafetensorsFile(path);
      EXPECT_EQ(c.error, nullptr) << c.name << " was accepted";
    } catch (const WeightFileError& e) {
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
    if (!c.error) {  // what the checks accept, MLX loads, and an array as the checks read it
      if (npy) {
        const std::vector<int64_t> shape = checkNpyFile(path).shape;
        try {
          array a = mx::load(path, mx::Device(mx::Device::cpu));
          mx::eval(a);
          EXPECT_EQ(std::vector<int64_t>(a.shape().begin(), a.shape().end()), shape) << c.name;
        } catch (const std::exception& e) {
          ADD_FAILURE() << c.name << ": " << e.what();
        }
      } else {
        EXPECT_NO_THROW(mx::load_safetensors(path, mx::Device(mx::Device::cpu))) << c.name;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// A header of many keys is read in time about linear in their number, and
// its entries are checked in the order the header lists them ("b" before
// "a").
TEST(WeightFiles, ManyEntriesAreCheckedInTheirOrder) {
  auto dir = std::filesystem::temp_directory_path() / ("avatar_tests_many_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string header = R"({"b": null, )";
  // 300000 null entries sit between "b" and "a". The refusal must name 'b', the first in the
  // header, although "a" sorts first.
  for (int i = 0; i < 300000; ++i) header += "\"k" + std::to_string(i) + "\": null, ";
  header += R"("a": null})";
  const std::string path = (dir / "many.safetensors").string();
  std::ofstream(path, std::ios::binary) << safetensorsBytes(header, "");
  const auto start = std::chrono::steady_clock::now();
  try {
    checkSafetensorsFile(path);
    ADD_FAILURE() << "entries that are not objects were accepted";
  } catch (const WeightFileError& e) {
    EXPECT_NE(std::string(e.what()).find("entry 'b' is not an object"), std::string::npos) << e.what();
  }
  // A second or so, under the sanitizers too; minutes for a parser that
  // looks every new key up among the ones before it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- weight checks before loading

namespace {

using Weights = std::map<std::string, array>;

// A folder under the system's temporary directory, removed with its files.
struct ScratchDir {
  explicit ScratchDir(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  // Removing the folder in the destructor cleans up even when an ASSERT returns from the test
  // early.
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

std::string saveWeights(const std::filesystem::path& path, const Weights& w) {
  mx::save_safetensors(path.string(), std::unordered_map<std::string, array>(w.begin(), w.end()));
  return path.string();
}

// Seeded values for every parameter of a network that its weight file
// holds (not the rotary tables), under the network's key paths.
Weights seededWeights(const Module& model, uint64_t seed) {
  Weights w;
  // Each parameter gets its own seed, counted up from the given one, and values scaled by 0.3, in
  // the network's own shapes.
  for (const auto& [k, v] : model.parameters()) {
    if (k == "cosFreqs" || k == "sinFreqs") continue;
    w.emplace(k, mx::multiply(randn(v.shape(), seed++), array(0.3f)));
  }
  return w;
}

Weights withoutPrefix(Weights w, const std::string& prefix) {
  // erase returns the next iterator, so each matching key is removed without skipping. The
  // prefix's trailing dot keeps "blocks.1." from also matching "blocks.10".
  for (auto it = w.begin(); it != w.end();) it = it->first.rfind(prefix, 0) == 0 ? w.erase(it) : std::next(it);
  return w;
}

// A change of a weight file of the network's own shapes. A file the check
// refuses gives that refusal (after "weight file <path>: "); a file it
// accepts must load and give the network the output of the file changed by
// `sameValues` instead, which keeps the network's shapes (nothing to do when
// the change gives the same values another shape, or touches a layer that
// no forward operation uses).
struct WeightCase {
  std::string name;
  std::function<void(Weights&)> change;
  std::string refusal;  // empty: the file fits
  // By default the reference file is the unchanged base.
  std::function<void(Weights&)> sameValues = [](Weights&) {};
};

void reshapeEntry(Weights& w, const std::string& key, const mx::Shape& shape) {
  // Only the shape changes; the values keep their order. at() throws for a key the weights lack.
  w.at(key) = mx::reshape(w.at(key), shape);
}

// Runs each case: the check's verdict, then, for the files it accepts, the
// loaded network's output under both compute types against the output of
// the same values in the network's own shapes.
template <class Load, class Run>
void runWeightCases(const std::vector<WeightCase>& cases, const Weights& base, const std::string& scratch,
                    std::function<void(const std::string&)> check, Load load, Run run) {
  ScratchDir dir(scratch);
  for (const WeightCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of base: changed gets the case's change, and same gets
    // the values the loader should end up with.
    Weights changed = base, same = base;
    c.change(changed);
    c.sameValues(same);
    const std::string path = saveWeights(dir.path / "changed.safetensors", changed);
    const std::string samePath = saveWeights(dir.path / "same.safetensors", same);
    if (!c.refusal.empty()) {
      try {
        check(path);
        ADD_FAILURE() << "accepted";
      } catch (const WeightFileError& e) {
        // The refusal must match the whole message, path prefix included, not just contain it.
        EXPECT_EQ(std::string(e.what()), "weight file " + path + ": " + c.refusal);
      }
      continue;
    }
    EXPECT_NO_THROW(check(path));
    // Accepted files must give identical outputs under both compute types, the loaded file
    // compared against the file of the same values in the network's own shapes.
    for (ops::ComputeType type : {ops::ComputeType::Float32, ops::ComputeType::BFloat16}) {
      SCOPED_TRACE(ops::computeTypeName(ops::setComputeType(type)));
      try {
        auto model = load(path);
        auto reference = load(samePath);
        EXPECT_EQ(maxAbsDiff(run(*model), run(*reference)), 0.0f);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the accepted file does not load and run: " << e.what();
      }
    }
    // setComputeType is process-wide, so the float32 products the other tests expect are set again
    // after each case.
    ops::setComputeType(kProducts);
  }
}

}  // namespace

TEST(WeightChecks, TransformerFilesAreJudgedByWhatTheLoaderAndTheForwardPassDoWithThem) {
  const WanModelConfig config = tinyDiT();  // dim 48, inDim 8, ffnDim 64, 2 layers
  const Weights base = seededWeights(WanModelAudioProject(config), 200);
  const array mod48 = randn({48}, 90), headMod2 = randn({2}, 91);
  const std::vector<WeightCase> cases = {
      // Entries for a layer beyond the network's are dropped by the loader.
      {"entries for layer 2 of 2", [&](Weights& w) {
         // Block 2 of a two-block network is beyond the network; the loader drops it and the
         // output equals the base file's.
         w.emplace("blocks.2.modulation", w.at("blocks.0.modulation"));
         w.emplace("blocks.2.selfAttn.q.weight", w.at("blocks.0.selfAttn.q.weight"));
       }, ""},
      // Weights read as a matrix [first axis, the rest]: the patch embedding,
      // and every linear layer.
      {"patch embedding [dim, inDim]", [](Weights& w) { reshapeEntry(w, "patchEmbeddingWeight", {48, 8}); }, ""},
      {"patch embedding [dim, 2, 4]", [](Weights& w) { reshapeEntry(w, "patchEmbeddingWeight", {48, 2, 4}); }, ""},
      {"linear weights of other layouts", [](Weights& w) {
         // [64, 6, 8] holds the same 64 x 48 values as [64, 48]: the loader reads the first axis
         // against all the rest.
         reshapeEntry(w, "blocks.0.ffnLinear1.weight", {64, 6, 8});
         reshapeEntry(w, "blocks.1.selfAttn.k.weight", {48, 48, 1});
         reshapeEntry(w, "audioProj.proj1.weight", {16, 5, 3, 8});
       }, ""},
      // Modulations as the forward pass broadcasts them.
      {"block modulation [6, dim]", [](Weights& w) { reshapeEntry(w, "blocks.1.modulation", {6, 48}); }, ""},
      {"block modulation [dim]", [&](Weights& w) { w.at("blocks.0.modulation") = mod48; }, "",
       [&](Weights& w) { w.at("blocks.0.modulation") = mx::broadcast_to(mod48, {1, 6, 48}); }},
      {"head modulation [2]", [&](Weights& w) { w.at("ditHead.modulation") = headMod2; }, "",
       [&](Weights& w) { w.at("ditHead.modulation") = mx::broadcast_to(mx::reshape(headMod2, {1, 2, 1}), {1, 2, 48}); }},
      // Layers that no forward operation uses.
      {"text embedding of other sizes", [](Weights& w) {
         // The forward pass never uses the text embedding, so any sizes fit.
         w.at("textEmbeddingLinear1.weight") = mx::ones({48, 5});
         w.at("textEmbeddingLinear1.bias") = mx::ones({7});
         w.at("textEmbeddingLinear2.weight") = mx::ones({3});
       }, ""},
      {"audio embedding of other sizes", [](Weights& w) {
         w.at("audioEmb.norm1.weight") = mx::ones({5});
         w.at("audioEmb.linear1.weight") = mx::ones({9, 9});
         w.at("audioEmb.linear2.weight") = mx::ones({2, 3, 4});
       }, ""},
      // Refused: another attention width, a layer without any entry, arrays
      // that the product or the broadcast cannot take.
      {"attention width", [](Weights& w) { w.at("blocks.1.selfAttn.q.weight") = mx::ones({48, 40}); },
       "entry 'blocks.1.selfAttn.q.weight' has shape [48, 40] where the network's sizes need [48, 48]"},
      {"a layer without entries", [](Weights& w) { w = withoutPrefix(w, "blocks.1."); },
       "no entry for layer 1 of 'blocks' (the network's sizes give it 2 layers)"},
      {"patch embedding with another first axis", [](Weights& w) { reshapeEntry(w, "patchEmbeddingWeight", {8, 48}); },
       "entry 'patchEmbeddingWeight' has shape [8, 48] where the network's sizes need [48, 8, 1, 1, 1]"},
      {"patch embedding of another input width", [](Weights& w) { w.at("patchEmbeddingWeight") = mx::ones({48, 16}); },
       "entry 'patchEmbeddingWeight' has shape [48, 16] where the network's sizes need [48, 8, 1, 1, 1]"},
      {"linear weight of one axis", [](Weights& w) { reshapeEntry(w, "blocks.0.ffnLinear2.weight", {48 * 64}); },
       "entry 'blocks.0.ffnLinear2.weight' has shape [3072] where the network's sizes need [48, 64]"},
      {"block modulation of another width", [](Weights& w) { w.at("blocks.0.modulation") = mx::ones({1, 6, 47}); },
       "entry 'blocks.0.modulation' has shape [1, 6, 47] where the network's sizes need [1, 6, 48]"},
      {"block modulation of two rows", [](Weights& w) { w.at("blocks.0.modulation") = mx::ones({2, 6, 48}); },
       "entry 'blocks.0.modulation' has shape [2, 6, 48] where the network's sizes need [1, 6, 48]"},
      {"head modulation [2, dim]", [](Weights& w) { reshapeEntry(w, "ditHead.modulation", {2, 48}); },
       "entry 'ditHead.modulation' has shape [2, 48] where the network's sizes need [1, 2, 48]"},
  };
  std::ostringstream sink;
  // The loader's report goes to a string stream and the key dump is off, so nothing is printed
  // during the cases.
  LoadOptions quiet;
  quiet.out = &sink;
  quiet.dumpKeys = false;
  runWeightCases(
      cases, base, "avatar_tests_dit_check", [&](const std::string& path) { checkDiTWeights(path, config); },
      [&](const std::string& path) { return loadDiTModel(path, mx::float32, quiet, config); },
      [](const WanModelAudioProject& m) {
        // Fixed seeds give both loaded networks the same inputs. The 4 + 4 channels of x and y
        // make the network's 8 input channels, and the timestep is 500.
        array x = randn({1, 4, 2, 2, 2}, 71), y = randn({1, 4, 2, 2, 2}, 72);
        array ctx = m.prepareAudioContext(randn({1, 9, 5, 3, 8}, 70));
        return m.forwardPrecomputed(x, mx::full({1}, 500.0f), ctx, y, std::nullopt).first;
      });
}

TEST(WeightChecks, SpeechEncoderFilesAreJudgedByWhatTheLoaderAndTheForwardPassDoWithThem) {
  const Wav2Vec2Config config = tinyWav2Vec2();  // width 8, 3 layers
  Weights base = seededWeights(Wav2Vec2AudioModel(config), 300);
  // The network keeps feature convolutions as [out, kernel, in] (e.g. [512, 10, 1]); swapping the
  // last two axes gives the file's layout for the loader to read.
  for (auto& [k, v] : base)  // the feature convolutions in the file's layout [out, in, kernel]
    if (k.rfind("featureExtractor.convLayers.", 0) == 0 && k.find(".conv.weight") != std::string::npos)
      v = mx::transpose(v, {0, 2, 1});
  const std::vector<WeightCase> cases = {
      {"entries for layer 3 of 3", [](Weights& w) {
         w.emplace("encoder.layers.3.qProj.weight", w.at("encoder.layers.0.qProj.weight"));
         w.emplace("encoder.layers.3.finalLayerNorm.bias", w.at("encoder.layers.0.finalLayerNorm.bias"));
       }, ""},
      {"linear weights of other layouts", [](Weights& w) {
         // [8, 2, 4] holds the 8 x 8 values of the query weight.
         reshapeEntry(w, "encoder.layers.0.qProj.weight", {8, 2, 4});
         reshapeEntry(w, "encoder.layers.2.feedForwardIntermediateDense.weight", {16, 1, 8});
         reshapeEntry(w, "featureProjection.projection.weight", {8, 8, 1});
       }, ""},
      {"attention width", [](Weights& w) { w.at("encoder.layers.0.qProj.weight") = mx::ones({8, 4}); },
       "entry 'encoder.layers.0.qProj.weight' has shape [8, 4] where the network's sizes need [8, 8]"},
      {"a layer without entries", [](Weights& w) { w = withoutPrefix(w, "encoder.layers.2."); },
       "no entry for layer 2 of 'encoder.layers' (the network's sizes give it 3 layers)"},
      {"linear weight of one axis", [](Weights& w) { reshapeEntry(w, "encoder.layers.1.outProj.weight", {64}); },
       "entry 'encoder.layers.1.outProj.weight' has shape [64] where the network's sizes need [8, 8]"},
  };
  std::ostringstream sink;
  LoadOptions quiet;
  quiet.out = &sink;
  runWeightCases(
      cases, base, "avatar_tests_w2v_check", [&](const std::string& path) { checkWav2Vec2Weights(path, config); },
      [&](const std::string& path) { return loadWav2Vec2Model(path, mx::float32, quiet, config); },
      [](const Wav2Vec2AudioModel& m) { return mx::stack(m(randn({1, 1600}, 80), 5), 0); });
}

TEST(Reports, Formatting) {
  EXPECT_EQ(formatShape({1536, 256, 1, 1, 1}), "[1536, 256, 1, 1, 1]");
  EXPECT_EQ(formatShape({}), "[]");
  EXPECT_EQ(dtypeName(mx::bfloat16), "bfloat16");
  // False here because the tests run without "--dump-keys".
  EXPECT_FALSE(commandLineHasDumpKeys());
  EXPECT_EQ(defaultComputeDtype(), mx::float32);
}

TEST(Parallel, PooledEvaluationMatchesSerial) {
  // The same operations evaluated alone (split over the worker pool) and as
  // three copies on three streams at once (those that find the pool busy run
  // on their own thread) give the same bits.
  array x = randn({3, 517, 700}, 22);  // large enough to be split, rows not a multiple of the parts
  array q = randn({1, 6, 600, 16}, 23), k = randn({1, 6, 500, 16}, 24), v = randn({1, 6, 500, 16}, 25);
  Linear l(700, 300);
  // Both GELU forms, SiLU, the attention kernel and a linear layer, all large enough for the
  // worker pool.
  auto ops = [&] { return std::vector<array>{geluFast(x), geluExact(x), silu(x), ops::attention(q, k, v, 0.25f), l(x)}; };
  std::vector<array> single = ops();
  mx::eval(single);
  std::vector<array> copies;
  for (int i = 0; i < 3; ++i) {
    // Operations built inside this scope run on thread stream i, so the three copies can run at
    // the same time.
    mx::StreamContext on(threadStream(i));
    for (const array& a : ops()) copies.push_back(a);
  }
  mx::eval(copies);
  for (size_t i = 0; i < copies.size(); ++i) {
    // copies holds three rounds of the five results, so i modulo five finds each one's serial
    // result.
    const array& want = single[i % single.size()];
    EXPECT_EQ(copies[i].shape(), want.shape()) << i;
    EXPECT_EQ(maxAbsDiff(copies[i], want), 0.0f) << i;
  }
  // geluFast is exactly x times sigmoid(1.702 x).
  EXPECT_EQ(maxAbsDiff(geluFast(x), mx::multiply(x, mx::sigmoid(mx::multiply(x, array(1.702f))))), 0.0f);
}

TEST(Parallel, ExceptionInAPartReachesTheCaller) {
  // A part that throws, on a worker or on the calling thread, ends the job:
  // the exception reaches the caller once every started part has returned
  // (their frames still in use), and the pool takes the next job as before.
  if (ops::poolThreads() < 2) GTEST_SKIP() << "one thread: no workers";
  // The failing part is the first, one in the middle and the last.
  for (const size_t failing : {size_t{0}, size_t{5}, size_t{63}}) {
    std::atomic<int> started{0}, returned{0};
    try {
      ops::parallelFor(64, [&](size_t i) {
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (i == failing) throw std::runtime_error("part " + std::to_string(i));
        ++returned;
      });
      ADD_FAILURE() << "no exception for part " << failing;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "part " + std::to_string(failing));
    }
    // Every part that started returned, except the failing one, before the exception reached the
    // caller; not every part needs to have started.
    EXPECT_EQ(started.load(), returned.load() + 1) << failing;
  }
  // Every part throws: one exception comes back, none is lost to terminate().
  EXPECT_THROW(ops::parallelFor(64, [](size_t) { throw std::logic_error("all"); }), std::logic_error);
  // After the failures the pool still runs each of 100 parts exactly once.
  std::vector<std::atomic<int>> hits(100);
  ops::parallelFor(hits.size(), [&](size_t i) { ++hits[i]; });
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].load(), 1) << i;
}

TEST(Parallel, WorkStartedInsideAJobRunsInPlace) {
  // A part that starts more work (a nested job, a hand-over to the team's
  // host) runs it on its own thread at once: waiting for the host, which is
  // waiting for that part, would never end. The host's own work runs in
  // place too, and the jobs of several threads come back whole.
  std::atomic<int> inner{0}, handed{0};
  ops::parallelFor(16, [&](size_t) {
    ops::parallelFor(4, [&](size_t) { ++inner; });
    ops::runOnTeam([&] { ++handed; });
  });
  // 16 outer parts times 4 inner parts is 64, and each outer part hands over once.
  EXPECT_EQ(inner.load(), 64);
  EXPECT_EQ(handed.load(), 16);
  std::atomic<int> onHost{0};
  ops::runOnTeam([&] {
    ops::runOnTeam([&] { ++onHost; });
    ops::parallelFor(8, [&](size_t) { ++onHost; });
  });
  // One hand-over plus 8 parts makes 9, all run inside the host's own work.
  EXPECT_EQ(onHost.load(), 9);
  std::vector<std::thread> callers;
  std::vector<std::atomic<int>> sums(4);
  // Four threads each run 50 jobs of 32 parts, so each counter must reach 1600 with no part lost
  // or run twice.
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&, c] {
      for (int job = 0; job < 50; ++job) ops::parallelFor(32, [&](size_t) { ++sums[c]; });
    });
  for (auto& t : callers) t.join();
  for (int c = 0; c < 4; ++c) EXPECT_EQ(sums[c].load(), 50 * 32) << c;
}

// ---------------------------------------------------------------- vectorised kernels

namespace {

// Inputs that reach every branch of the exponential: random values of several
// scales, the clamping bounds and their neighbours, values whose base-2
// exponent lies on a rounding tie, signed zeros, tiny, huge and non-finite
// values. 4099 values in all, so that vector tails are exercised.
std::vector<float> kernelInputs() {
  std::vector<float> v = toVector(mx::concatenate({mx::multiply(randn({2000}, 31), array(3.0f)),
                                                   mx::multiply(randn({1500}, 32), array(40.0f))}));
  const float inf = std::numeric_limits<float>::infinity();
  for (float b : {88.0f, -88.0f, 87.9f, -87.9f, 87.33f, -87.33f, 100.0f, -100.0f, 1e30f, -1e30f}) {
    v.push_back(b);
    v.push_back(std::nextafter(b, inf));
    v.push_back(std::nextafter(b, -inf));
  }
  for (int k = -120; k <= 120; k += 7) {
    // tie times 1.442695 lands on k + 0.5, halfway between two base-2 exponents. The scaled copies
    // carry such ties into activations that scale their input first, such as the 1.702 x of the
    // sigmoid GELU.
    const float tie = (static_cast<float>(k) + 0.5f) / 1.442695f;
    for (float t : {tie, std::nextafter(tie, inf), std::nextafter(tie, -inf)}) {
      v.push_back(t);
      v.push_back(t / 1.702f);
      v.push_back(t * 1.4142135f);
    }
  }
  for (float s : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-42f, -1e-42f, inf, -inf, std::nanf("")}) v.push_back(s);
  while (v.size() < 4099) v.push_back(static_cast<float>(v.size() % 97) - 48.0f);
  v.resize(4099);
  return v;
}

bool sameFloat(float a, float b) {
  // Any NaN matches any NaN. Other values must match bit for bit, so 0 and -0 differ.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::vector<VectorIsa> availableIsas() {
  std::vector<VectorIsa> out;
  // Every instruction set up to the machine's best is listed, relying on the enum's order Scalar,
  // Avx2, Avx512.
  for (VectorIsa isa : {VectorIsa::Scalar, VectorIsa::Avx2, VectorIsa::Avx512})
    if (static_cast<int>(isa) <= static_cast<int>(bestVectorIsa())) out.push_back(isa);
  return out;
}

struct IsaGuard {
  // The saved level is restored when the guard leaves scope, even after a failed ASSERT, so later
  // tests see the level the environment set.
  VectorIsa saved = vectorIsa();
  ~IsaGuard() { setVectorIsa(saved); }
};

}  // namespace

TEST(VectorKernels, InstructionSetFromEnvironment) {
  // QUORVALE_VECTOR_ISA lowers the kernels' instruction set at start.
  const char* v = std::getenv("QUORVALE_VECTOR_ISA");
  const std::string wanted = v ? v : "";
  // "avx2" can only take effect on a machine with more than the scalar code. Whatever the setting,
  // the level never exceeds the machine's best.
  if (wanted == "avx2" && bestVectorIsa() != VectorIsa::Scalar) EXPECT_EQ(vectorIsa(), VectorIsa::Avx2);
  else if (wanted == "scalar") EXPECT_EQ(vectorIsa(), VectorIsa::Scalar);
  else if (wanted.empty()) EXPECT_EQ(vectorIsa(), bestVectorIsa());
  EXPECT_LE(static_cast<int>(vectorIsa()), static_cast<int>(bestVectorIsa()));
}

TEST(VectorKernels, ActivationsEqualMlxBitForBit) {
  IsaGuard guard;
  const std::vector<float> values = kernelInputs();
  array x = array(values.data(), {static_cast<int>(values.size())}, mx::float32);
  for (VectorIsa isa : availableIsas()) {
    // Only available levels are requested, so each must be granted as asked.
    ASSERT_EQ(setVectorIsa(isa), isa);
    for (Activation kind : {Activation::Sigmoid, Activation::Silu, Activation::GeluSigmoid, Activation::GeluErf}) {
      const std::vector<float> got = toVector(activate(x, kind));
      const std::vector<float> want = toVector(activateReference(x, kind));
      ASSERT_EQ(got.size(), want.size());
      int mismatches = 0;
      // All mismatches are counted, but only the first five are reported.
      for (size_t i = 0; i < got.size(); ++i)
        if (!sameFloat(got[i], want[i]) && mismatches++ < 5)
          ADD_FAILURE() << vectorIsaName(isa) << " activation " << static_cast<int>(kind) << " at x = " << values[i]
                        << ": " << got[i] << " vs " << want[i];
      EXPECT_EQ(mismatches, 0) << vectorIsaName(isa) << " activation " << static_cast<int>(kind);
    }
  }
}

TEST(VectorKernels, SoftmaxMatchesMlxWithinRounding) {
  IsaGuard guard;
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  for (VectorIsa isa : availableIsas()) {
    setVectorIsa(isa);
    // Widths around the vector sizes, and 720, the token count of a 5 x 12 x 12 grid.
    for (int cols : {1, 7, 16, 33, 720}) {
      for (float scale : {1.0f, 30.0f, 1e4f}) {
        array x = mx::multiply(randn({3, 5, cols}, 40 + cols), array(scale));
        // Rows with a NaN, a +inf, all -inf and some -inf.
        std::vector<float> special = toVector(x);
        // Row 0 starts with a NaN, row 1 with +inf, row 2 is all -inf, and row 3 has -inf in every
        // other column.
        special[0] = nan;
        special[cols] = inf;
        for (int j = 0; j < cols; ++j) special[2 * cols + j] = -inf;
        for (int j = 0; j < cols; j += 2) special[3 * cols + j] = -inf;
        for (const array& in : {x, array(special.data(), {3, 5, cols}, mx::float32)}) {
          const std::vector<float> got = toVector(softmaxLastAxis(in));
          const std::vector<float> want = toVector(mx::softmax(in, std::vector<int>{-1}, true));
          ASSERT_EQ(got.size(), want.size());
          for (size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(want[i]) || std::isnan(got[i])) {
              EXPECT_TRUE(std::isnan(want[i]) && std::isnan(got[i])) << vectorIsaName(isa) << " " << cols << " " << i;
              continue;
            }
            // The allowance grows past 64 columns: 4e-7 for up to 64, 4.5e-6 for 720.
            EXPECT_NEAR(got[i], want[i], 4e-7f * std::max(1.0f, cols / 64.0f))
                << vectorIsaName(isa) << " cols " << cols << " scale " << scale << " at " << i;
          }
        }
      }
    }
  }
}

TEST(VectorKernels, LayoutsTypesAndShapes) {
  // Transposed and broadcast inputs are read in their logical order; other
  // element types take MLX's own operations; empty arrays stay empty.
  array base = randn({6, 9}, 51);
  // The transpose gives an input whose rows are not dense in memory.
  array t = mx::transpose(base);
  EXPECT_EQ(maxAbsDiff(activate(t, Activation::GeluSigmoid), activateReference(t, Activation::GeluSigmoid)), 0.0f);
  array b = mx::broadcast_to(randn({1, 9}, 52), {4, 9});
  EXPECT_LT(maxAbsDiff(softmaxLastAxis(b), mx::softmax(b, std::vector<int>{-1}, true)), 1e-6f);
  EXPECT_LT(maxAbsDiff(softmaxLastAxis(t), mx::softmax(t, std::vector<int>{-1}, true)), 1e-6f);
  array h = mx::astype(base, mx::float16);
  array a16 = activate(h, Activation::GeluErf);
  EXPECT_EQ(a16.dtype(), mx::float16);
  EXPECT_EQ(maxAbsDiff(a16, activateReference(h, Activation::GeluErf)), 0.0f);
  EXPECT_EQ(softmaxLastAxis(h).dtype(), mx::float16);
  array empty = mx::zeros({0, 5}, mx::float32);
  EXPECT_EQ(activate(empty, Activation::Silu).shape(), empty.shape());
  EXPECT_EQ(softmaxLastAxis(empty).shape(), empty.shape());
  // An input used twice is not overwritten by the first use.
  array x = randn({3, 1000}, 53);
  array y = mx::add(x, array(1.0f));
  array s1 = activate(y, Activation::Sigmoid), s2 = activate(y, Activation::Silu);
  mx::eval({s1, s2});
  // SiLU equals y times the sigmoid of y exactly, which holds only if y survived the first
  // activation.
  EXPECT_EQ(maxAbsDiff(s2, mx::multiply(y, s1)), 0.0f);
}

TEST(VectorKernels, AttentionMatchesFusedAttention) {
  IsaGuard guard;
  // Small, many small heads (evaluated in groups of heads on several
  // streams) and large heads (one stream).
  for (mx::Shape qs : {mx::Shape{2, 3, 45, 16}, mx::Shape{2, 8, 150, 16}, mx::Shape{1, 2, 700, 16}}) {
    mx::Shape ks = qs;
    // Keys number 37 for the small queries and 450 for the others, so query and key lengths
    // differ.
    ks[2] = qs[2] == 45 ? 37 : 450;
    array q = randn(qs, 61), k = randn(ks, 62), v = randn(ks, 63);
    array want = mx::fast::scaled_dot_product_attention(q, k, v, 0.25f);
    for (VectorIsa isa : availableIsas()) {
      setVectorIsa(isa);
      array got = ops::attention(q, k, v, 0.25f);
      EXPECT_EQ(got.shape(), want.shape());
      EXPECT_LT(maxAbsDiff(got, want), 2e-6f) << vectorIsaName(isa) << " " << formatShape(qs);
    }
  }
  // With the kernels turned off the layers compose MLX's operations.
  array x = randn({4, 300}, 64);
  // The switch is process-wide and is set back at once, so the rest of the tests run with the
  // kernels.
  ops::setKernelsEnabled(false);
  array off = geluFast(x);
  ops::setKernelsEnabled(true);
  EXPECT_EQ(maxAbsDiff(off, geluFast(x)), 0.0f);
}

TEST(VectorKernels, AttentionCopiesStridedInputsOnceTheyAreComputed) {
  // Views whose width axis is not dense are copied by the kernel: the copy
  // waits for the operations that compute them, which are still queued on
  // the stream when the kernel's evaluation starts.
  array base = randn({1, 2, 16, 300}, 65);
  // The sum is multiplied by zero, so adding it changes no value but makes q, k and v wait on a
  // costly computation.
  array slow = mx::multiply(mx::sum(mx::sin(mx::cos(randn({3000, 3000}, 66)))), array(0.0f));
  array q = mx::swapaxes(mx::add(base, slow), 2, 3);  // [1, 2, 300, 16], width stride 300
  array k = mx::swapaxes(mx::add(randn({1, 2, 16, 200}, 67), slow), 2, 3);
  array v = mx::add(randn({1, 2, 200, 16}, 68), slow);
  array got = ops::attention(q, k, v, 0.25f);
  mx::eval(got);
  array want = mx::fast::scaled_dot_product_attention(q, k, v, 0.25f);
  EXPECT_LT(maxAbsDiff(got, want), 2e-6f);
}

TEST(VectorKernels, NormsMatchMlxWithinRounding) {
  IsaGuard guard;
  // Largest difference relative to the largest magnitude of the reference.
  auto relDiff = [](const array& got, const array& want) {
    array scale = mx::maximum(mx::max(mx::abs(want)), array(1.0f));
    mx::eval(scale);
    return maxAbsDiff(got, want) / scale.item<float>();
  };
  for (VectorIsa isa : availableIsas()) {
    setVectorIsa(isa);
    for (int dim : {1, 15, 16, 17, 1536}) {
      // 3 x 70 rows: more than one part for the worker pool at the largest width.
      array x = mx::add(mx::multiply(randn({3, 70, dim}, 70 + dim), array(4.0f)), array(2.5f));
      array w = mx::add(randn({dim}, 71), array(1.0f)), b = randn({dim}, 72);
      const std::string what = std::string(vectorIsaName(isa)) + " dim " + std::to_string(dim);
      EXPECT_LT(relDiff(layerNorm(x, std::nullopt, std::nullopt, 1e-6f),
                        mx::fast::layer_norm(x, std::nullopt, std::nullopt, 1e-6f)),
                2e-6f)
          << what;
      EXPECT_LT(relDiff(layerNorm(x, w, b, 1e-5f), mx::fast::layer_norm(x, w, b, 1e-5f)), 2e-6f) << what;
      EXPECT_LT(relDiff(rmsNorm(x, w, 1e-6f), mx::fast::rms_norm(x, w, 1e-6f)), 2e-6f) << what;
      // Modulation shared by the batch or one per batch item.
      for (int groups : {1, 3}) {
        // One group shares the scale and shift across the batch; three give one per batch item.
        array sc = mx::add(randn({groups, 1, dim}, 73), array(1.0f)), sh = randn({groups, 1, dim}, 74);
        array want = mx::add(mx::multiply(mx::fast::layer_norm(x, std::nullopt, std::nullopt, 1e-6f), sc), sh);
        EXPECT_LT(relDiff(modulatedLayerNorm(x, 1e-6f, sc, sh), want), 2e-6f) << what << " groups " << groups;
      }
    }
  }
  // Inputs whose rows lie apart (columns of a wider matrix, as a joined
  // product's parts) are read in place, other layouts copied first: bit for
  // bit the norm of the same values made dense.
  {
    array wide = randn({2, 70, 3 * 48}, 79);
    array w = mx::add(randn({48}, 80), array(1.0f));
    std::vector<std::pair<std::string, array>> inputs;
    for (int c : {0, 48, 96}) inputs.emplace_back("columns " + std::to_string(c), mx::slice(wide, {0, 0, c}, {2, 70, c + 48}));
    inputs.emplace_back("one row", mx::slice(wide, {0, 3, 5}, {1, 4, 53}));
    inputs.emplace_back("batch items apart", mx::slice(wide, {0, 0, 0}, {2, 30, 48}));
    inputs.emplace_back("transposed", mx::swapaxes(mx::slice(wide, {0, 0, 0}, {2, 48, 48}), 1, 2));
    inputs.emplace_back("every other column", mx::slice(wide, {0, 0, 0}, {2, 70, 96}, {1, 1, 2}));
    // Rows start 7 values apart but are 48 wide, so they overlap in memory.
    inputs.emplace_back("overlapping rows", mx::as_strided(wide, {3, 1, 48}, {7, 7, 1}, 0));
    // Rows of 48 at offsets 5, 101 and 197, a unit axis between, and a second batch item 300
    // further on.
    inputs.emplace_back("rows apart, a unit axis between", mx::as_strided(wide, {2, 1, 3, 48}, {300, 1, 96, 1}, 5));
    for (auto& [what, x] : inputs) {
      array dense = mx::contiguous(x);
      mx::eval({x, dense});
      // Equality of whole vectors demands bit-for-bit agreement with the dense copy.
      EXPECT_EQ(toVector(rmsNorm(x, w, 1e-6f)), toVector(rmsNorm(dense, w, 1e-6f))) << what;
      EXPECT_EQ(toVector(layerNorm(x, w, w, 1e-6f)), toVector(layerNorm(dense, w, w, 1e-6f))) << what;
    }
    // The same inside a compiled graph, the slice unevaluated.
    auto body = [w](const std::vector<array>& in) {
      return std::vector<array>{rmsNorm(mx::slice(in[0], {0, 0, 48}, {2, 70, 96}), w, 1e-6f)};
    };
    auto compiled = mx::compile(body);
    // The compiled graph must give the eager result, and both the result of the dense slice.
    EXPECT_EQ(toVector(compiled({wide})[0]), toVector(body({wide})[0]));
    EXPECT_EQ(toVector(compiled({wide})[0]), toVector(rmsNorm(mx::contiguous(mx::slice(wide, {0, 0, 48}, {2, 70, 96})), w, 1e-6f)));
  }
  // A row with a NaN is NaN throughout, as MLX's; other rows are untouched.
  std::vector<float> v = toVector(randn({2, 40}, 75));
  // The NaN sits in row 0, so the first 40 outputs must be NaN and the next 40 finite.
  v[3] = std::nanf("");
  array x(v.data(), {2, 40}, mx::float32);
  for (const std::vector<float>& out : {toVector(layerNorm(x, std::nullopt, std::nullopt, 1e-5f)),
                                        toVector(rmsNorm(x, mx::ones({40}), 1e-5f))}) {
    for (int j = 0; j < 40; ++j) EXPECT_TRUE(std::isnan(out[j])) << j;
    for (int j = 40; j < 80; ++j) EXPECT_FALSE(std::isnan(out[j])) << j;
  }
  // Shapes the kernels do not take go through MLX's operations.
  array h = mx::astype(randn({2, 5, 8}, 76), mx::float16);
  EXPECT_EQ(layerNorm(h, std::nullopt, std::nullopt, 1e-5f).dtype(), mx::float16);
  // A [2, 1, 1] modulation is not one value per width, so the call goes through MLX's operations.
  array y = randn({2, 5, 8}, 77), odd = randn({2, 1, 1}, 78);
  EXPECT_LT(maxAbsDiff(modulatedLayerNorm(y, 1e-5f, odd, odd),
                       mx::add(mx::multiply(mx::fast::layer_norm(y, std::nullopt, std::nullopt, 1e-5f), odd), odd)),
            1e-6f);
}

TEST(VectorKernels, KernelsOnSeveralStreamsAtOnce) {
  // Kernels evaluated on several streams at the same time share the worker
  // pool (whoever finds it busy runs alone) and give the same results.
  array x = mx::multiply(randn({8, 300, 512}, 81), array(3.0f));
  std::vector<array> parts = mx::split(x, 8, 0), outs, want;
  for (int i = 0; i < 8; ++i) {
    // Eight slices on four thread streams: each stream runs two slices' kernels while the others
    // run theirs.
    mx::Stream s = threadStream(i % 4);
    outs.push_back(activate(parts[i], Activation::GeluErf, s));
    outs.push_back(softmaxLastAxis(parts[i], s));
    outs.push_back(rmsNorm(parts[i], mx::ones({512}), 1e-6f, s));
    want.push_back(activateReference(parts[i], Activation::GeluErf));
    want.push_back(mx::softmax(parts[i], std::vector<int>{-1}, true));
    want.push_back(mx::fast::rms_norm(parts[i], mx::ones({512}), 1e-6f));
  }
  mx::eval(outs);
  for (size_t i = 0; i < outs.size(); ++i) {
    if (i % 3 == 0)
      EXPECT_EQ(maxAbsDiff(outs[i], want[i]), 0.0f) << i;  // the activation is exact
    else
      EXPECT_LT(maxAbsDiff(outs[i], want[i]), 1e-5f) << i;
  }
}

TEST(VectorKernels, RotaryHeadsFirstEqualsMlxBitForBit) {
  IsaGuard guard;
  // A tiny head width and the real one (large enough to be split over the
  // worker pool).
  for (auto [d, grid, heads] : {std::tuple{48, GridSizes{2, 3, 4}, 3}, std::tuple{128, GridSizes{5, 12, 12}, 12}}) {
    auto [c, s] = precomputeFreqsCis3D(d, 64, 10000.0f);
    auto [gc, gs] = buildGridFreqs(c, s, grid, d);
    const int L = grid[0] * grid[1] * grid[2];
    array x = mx::multiply(randn({2, L, heads, d}, 91 + d), array(5.0f));
    // The reference rotates in [batch, tokens, heads, width] order and then moves the heads in
    // front, the layout ropeHeadsFirst gives directly.
    array want = mx::transpose(ropeApply(x, gc, gs, grid), {0, 2, 1, 3});
    for (VectorIsa isa : availableIsas()) {
      setVectorIsa(isa);
      array got = ropeHeadsFirst(x, gc, gs);
      EXPECT_EQ(got.shape(), (mx::Shape{2, heads, L, d}));
      EXPECT_EQ(maxAbsDiff(got, want), 0.0f) << vectorIsaName(isa) << " d " << d;
    }
    // Other element types take MLX's operations.
    array h = mx::astype(x, mx::float16);
    EXPECT_EQ(maxAbsDiff(ropeHeadsFirst(h, mx::astype(gc, mx::float16), mx::astype(gs, mx::float16)),
                         mx::transpose(ropeApply(h, mx::astype(gc, mx::float16), mx::astype(gs, mx::float16), grid),
                                       {0, 2, 1, 3})),
              0.0f);
  }
}

TEST(VectorKernels, LinearBiasAndActivationInOnePass) {
  Linear l(37, 300);
  array x = randn({2, 50, 37}, 101);
  // The weight is [300, 37], so the product takes its transpose. The flat product plus the bias is
  // the exact result the layer must match.
  array product = mx::matmul(mx::reshape(x, {-1, 37}), mx::transpose(l.weight));
  // Bit for bit the product plus the bias, then the activation.
  array sum = mx::reshape(mx::add(product, *l.bias), {2, 50, 300});
  EXPECT_EQ(maxAbsDiff(l(x), sum), 0.0f);
  for (Activation act : {Activation::Sigmoid, Activation::Silu, Activation::GeluSigmoid, Activation::GeluErf})
    EXPECT_EQ(maxAbsDiff(l(x, act), activateReference(sum, act)), 0.0f) << static_cast<int>(act);
  // Within rounding of MLX's fused product and bias, which the layer computes
  // when the kernels are off.
  array fused = mx::reshape(mx::addmm(*l.bias, mx::reshape(x, {-1, 37}), mx::transpose(l.weight)), {2, 50, 300});
  // MLX's fused addmm rounds differently and is held only within 1e-6.
  EXPECT_LT(maxAbsDiff(l(x), fused), 1e-6f);
  ops::setKernelsEnabled(false);
  array off = l(x, Activation::GeluErf);
  ops::setKernelsEnabled(true);
  // With the kernels off the layer computes addmm and then the exact GELU, bit for bit.
  EXPECT_EQ(maxAbsDiff(off, geluExact(fused)), 0.0f);
}
