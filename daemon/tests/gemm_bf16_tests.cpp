// Tests of the bfloat16 product routine: rounding of the activations, the
// products against float32 products of the same inputs, use inside compiled
// graphs, the compute-type setting, the linear layer's use of it, the
// float32 weights that the packed copies of a loaded model replace, and the
// uses of those released weights that the model refuses.
#include <gtest/gtest.h>

#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <mlx/memory.h>

#include "avatar/errors.hpp"
#include "avatar/layers.hpp"
#include "avatar/loaders.hpp"
#include "avatar/ops.hpp"
#include "avatar/ops/gemm_bf16.hpp"
#include "avatar/ops/worker_pool.hpp"
#include "avatar/thread_streams.hpp"
#include "avatar/transformer.hpp"
#include "tiny_models.hpp"

using namespace qv::avatar;
using tests::randn;
using tests::toVector;
using ops::ComputeType;
using ops::computeType;
using ops::parseComputeType;
using ops::setComputeType;

namespace {

uint16_t bitsOf(float f) {
  uint16_t out = 0;
  floatsToBf16(&f, &out, 1);
  return out;
}

float bf16Value(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Each product term of x · wᵀ carries a relative error of at most
// (1 + 2⁻⁸)² − 1 from rounding both operands; the float32 sums add a little.
// The bound on each output element: 2⁻⁷·⁹ · Σ|x||w| + 1e-5.
void expectWithinBf16Bound(const array& x, const array& w, const array& got) {
  array ref = mx::matmul(x, mx::transpose(w));
  array bound = mx::add(mx::multiply(mx::matmul(mx::abs(x), mx::transpose(mx::abs(w))), array(0.0082f)),
                        array(1e-5f));
  std::vector<float> g = toVector(got), r = toVector(ref), b = toVector(bound);
  ASSERT_EQ(g.size(), r.size());
  size_t bad = 0;
  for (size_t i = 0; i < g.size(); ++i)
    if (!(std::abs(g[i] - r[i]) <= b[i])) ++bad;
  EXPECT_EQ(bad, 0u) << "of " << g.size() << " outputs outside the bfloat16 error bound";
}

// Tests of the bfloat16 products; the compute type a test sets is undone
// after it, also when an assertion ends it early.
class Bf16Products : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bf16ProductsSupported()) GTEST_SKIP() << "no AMX / AVX512-BF16 or no oneDNN in this build";
  }
  void TearDown() override { setComputeType(before_); }

 private:
  const ComputeType before_ = computeType();
};

}  // namespace

// ------------------------------------------------------------------ rounding

TEST(Bf16Rounding, RoundsToNearestEvenKeepsSpecials) {
  struct Case {
    float in;
    uint16_t want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {1.0f, 0x3f80},
      {1.0f + 1.0f / 256, 0x3f80},      // tie, rounds to the even 1.0
      {1.0f + 3.0f / 256, 0x3f82},      // tie, rounds to the even 1 + 2/128
      {1.0f + 1.0f / 256 + 1.0f / 65536, 0x3f81},  // above the tie
      {-2.5f, 0xc020},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {inf, 0x7f80},
      {-inf, 0xff80},
      {3.4028235e38f, 0x7f80},          // the largest float rounds up to infinity
      {1e-40f, 0x0000},                 // subnormal input becomes zero
  };
  for (const Case& c : cases) EXPECT_EQ(bitsOf(c.in), c.want) << c.in;
  const uint16_t n = bitsOf(nan);
  EXPECT_EQ(n & 0x7f80, 0x7f80);
  EXPECT_NE(n & 0x007f, 0) << "NaN must stay NaN";
}

TEST(Bf16Rounding, LongBuffersMatchOneByOne) {
  // Lengths around the vector width and the parallel part size, with a tail.
  for (size_t n : {size_t{1}, size_t{31}, size_t{33}, size_t{65536 + 45}, size_t{3 * 65536}}) {
    std::vector<float> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = std::sin(0.37f * static_cast<float>(i)) * (1.0f + static_cast<float>(i % 97));
    std::vector<uint16_t> out(n);
    floatsToBf16(in.data(), out.data(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(out[i], bitsOf(in[i])) << "n " << n << " at " << i;
      ASSERT_LE(std::abs(bf16Value(out[i]) - in[i]), std::abs(in[i]) / 256.0f) << i;
    }
  }
}

// ------------------------------------------------------------------ setting

TEST(ComputeTypeSetting, ParsesNamesAndRejectsOthers) {
  EXPECT_EQ(parseComputeType(nullptr), ComputeType::BFloat16);
  EXPECT_EQ(parseComputeType(""), ComputeType::BFloat16);
  EXPECT_EQ(parseComputeType("auto"), ComputeType::BFloat16);
  EXPECT_EQ(parseComputeType("bfloat16"), ComputeType::BFloat16);
  EXPECT_EQ(parseComputeType("float32"), ComputeType::Float32);
  EXPECT_THROW(parseComputeType("float16"), PreconditionError);
  EXPECT_THROW(parseComputeType("BF16"), PreconditionError);
}

TEST(ComputeTypeSetting, FallsBackToFloat32WithoutHardware) {
  const ComputeType before = computeType();
  EXPECT_EQ(setComputeType(ComputeType::Float32), ComputeType::Float32);
  EXPECT_EQ(computeType(), ComputeType::Float32);
  const ComputeType got = setComputeType(ComputeType::BFloat16);
  EXPECT_EQ(got, bf16ProductsSupported() ? ComputeType::BFloat16 : ComputeType::Float32);
  EXPECT_EQ(computeType(), got);
  setComputeType(before);
}

// ------------------------------------------------------------------ products

struct Shape3 {
  int rows, in, out;
};

class Bf16ProductShapes : public Bf16Products, public ::testing::WithParamInterface<Shape3> {};

TEST_P(Bf16ProductShapes, WithinTheBf16BoundOfFloat32) {
  const Shape3 s = GetParam();
  array x = randn({s.rows, s.in}, 1);
  array w = mx::multiply(randn({s.out, s.in}, 2), array(1.0f / std::sqrt(static_cast<float>(s.in))));
  array y = bf16Product(x, packBf16Weight(w));
  ASSERT_EQ(y.shape(), (mx::Shape{s.rows, s.out}));
  ASSERT_EQ(y.dtype(), mx::float32);
  expectWithinBf16Bound(x, w, y);
}

// A bias given to the product is added to its float32 sums: bit for bit the
// product followed by MLX's addition.
TEST_P(Bf16ProductShapes, BiasInTheProductIsTheSeparateAddition) {
  const Shape3 s = GetParam();
  array x = randn({s.rows, s.in}, 1);
  array w = mx::multiply(randn({s.out, s.in}, 2), array(1.0f / std::sqrt(static_cast<float>(s.in))));
  array bias = randn({s.out}, 3);
  auto packed = packBf16Weight(w);
  array fused = bf16Product(x, packed, bias);
  ASSERT_EQ(fused.shape(), (mx::Shape{s.rows, s.out}));
  EXPECT_EQ(toVector(fused), toVector(mx::add(bf16Product(x, packed), bias)));
}

// The transformer's shapes (720 tokens, 160 context rows, 1536 / 8960 wide)
// and odd sizes that do not fill the library's blocks.
INSTANTIATE_TEST_SUITE_P(Shapes, Bf16ProductShapes,
                         ::testing::Values(Shape3{720, 1536, 1536}, Shape3{720, 1536, 8960}, Shape3{720, 8960, 1536},
                                           Shape3{160, 1536, 1536}, Shape3{1, 256, 1536}, Shape3{5, 37, 3},
                                           Shape3{33, 100, 129}, Shape3{17, 1, 7}, Shape3{720, 1536, 4608},
                                           Shape3{720, 256, 1536}, Shape3{720, 1536, 64}, Shape3{1, 1536, 9216},
                                           Shape3{1, 1536, 1536}));

TEST_F(Bf16Products, ExactWhereTheOperandsAreBf16Values) {
  // Small integers are bfloat16 values and their products and sums are exact
  // in float32: any layout or indexing fault shows as a wrong value.
  const int rows = 37, in = 70, out = 45;
  std::vector<float> xv(rows * in), wv(out * in);
  for (size_t i = 0; i < xv.size(); ++i) xv[i] = static_cast<float>(static_cast<int>(i * 7 % 11) - 5);
  for (size_t i = 0; i < wv.size(); ++i) wv[i] = static_cast<float>(static_cast<int>(i * 5 % 13) - 6);
  array x(xv.data(), {rows, in}, mx::float32), w(wv.data(), {out, in}, mx::float32);
  std::vector<float> got = toVector(bf16Product(x, packBf16Weight(w)));
  std::vector<float> want = toVector(mx::matmul(x, mx::transpose(w)));
  EXPECT_EQ(got, want);
}

TEST_F(Bf16Products, LeadingAxesAndStridedInput) {
  array w = randn({24, 40}, 3);
  auto packed = packBf16Weight(w);
  // [2, 3, 40] through its leading axes, and a transposed (non-contiguous) view.
  array x3 = randn({2, 3, 40}, 4);
  array y3 = bf16Product(x3, packed);
  ASSERT_EQ(y3.shape(), (mx::Shape{2, 3, 24}));
  expectWithinBf16Bound(mx::reshape(x3, {6, 40}), w, mx::reshape(y3, {6, 24}));
  array xt = mx::transpose(randn({40, 9}, 5));
  expectWithinBf16Bound(xt, w, bf16Product(xt, packed));
  // No rows: an empty result of the right shape.
  EXPECT_EQ(bf16Product(mx::zeros({0, 40}), packed).shape(), (mx::Shape{0, 24}));
}

TEST_F(Bf16Products, RejectsMismatchedInputs) {
  auto packed = packBf16Weight(randn({8, 16}, 6));
  EXPECT_THROW(bf16Product(randn({4, 15}, 7), packed), PreconditionError);
  EXPECT_THROW(bf16Product(mx::astype(randn({4, 16}, 7), mx::float16), packed), PreconditionError);
  EXPECT_THROW(bf16Product(randn({4, 16}, 7), nullptr), PreconditionError);
  EXPECT_THROW(packBf16Weight(randn({8}, 6)), PreconditionError);
  EXPECT_THROW(packBf16Weight(mx::astype(randn({8, 16}, 6), mx::float16)), PreconditionError);
}

TEST_F(Bf16Products, OneWeightOnSeveralStreamsAtOnce) {
  // Graphs on several streams (each with a thread of its own) multiply by the
  // same weight at the same time and with the same row count: each gets the
  // product run alone (within the rounding of sums added in another order:
  // oneDNN splits them by the threads it finds free).
  array w = randn({1536, 1536}, 70);
  auto packed = packBf16Weight(w);
  std::vector<array> xs;
  for (int i = 0; i < 4; ++i) xs.push_back(randn({720, 1536}, 71 + i));
  mx::eval(xs);
  std::vector<array> alone;
  for (const array& x : xs) alone.push_back(bf16Product(x, packed));
  mx::eval(alone);
  for (int round = 0; round < 5; ++round) {
    std::vector<array> ys;
    for (int i = 0; i < 4; ++i) {
      mx::StreamContext on(threadStream(i));
      ys.push_back(bf16Product(xs[i], packed));
    }
    mx::eval(ys);
    for (int i = 0; i < 4; ++i)
      EXPECT_LT(tests::maxAbsDiff(ys[i], alone[i]), 1e-3f) << "round " << round << ", stream " << i;
  }
}

TEST_F(Bf16Products, WeightIsConvertedOnceAndLaterChangesDoNotLeakIn) {
  array w = randn({16, 32}, 8);
  array x = randn({4, 32}, 9);
  auto packed = packBf16Weight(w);
  std::vector<float> first = toVector(bf16Product(x, packed));
  // The packed copy belongs to the routine: replacing the array changes nothing.
  w = mx::zeros({16, 32});
  mx::eval(w);
  EXPECT_EQ(toVector(bf16Product(x, packed)), first);
}

TEST_F(Bf16Products, SameResultsInsideACompiledGraph) {
  array w1 = mx::multiply(randn({64, 48}, 10), array(0.2f));
  array w2 = mx::multiply(randn({48, 64}, 11), array(0.2f));
  auto p1 = packBf16Weight(w1), p2 = packBf16Weight(w2);
  auto body = [p1, p2](const std::vector<array>& in) {
    return std::vector<array>{bf16Product(mx::tanh(bf16Product(in[0], p1)), p2)};
  };
  auto compiled = mx::compile(body);
  for (int rows : {12, 30}) {  // the second shape traces again
    array x = randn({rows, 48}, 12 + rows);
    EXPECT_EQ(toVector(compiled({x})[0]), toVector(body({x})[0])) << rows;
  }
}

TEST_F(Bf16Products, SquareProductsOverTheirInputGiveTheSameSumsAndSpareInputsStillInUse) {
  // A square product may write its sums over its float32 input when nothing
  // else holds that input: the same sums either way, and an input something
  // still holds keeps its values.
  array w = mx::multiply(randn({40, 40}, 20), array(0.2f));
  auto packed = packBf16Weight(w);
  array x = randn({33, 40}, 21);
  mx::eval(x);
  const std::vector<float> xBefore = toVector(x);
  // Held: x stays in use after its product.
  array held = bf16Product(x, packed);
  mx::eval(held);
  EXPECT_EQ(toVector(x), xBefore);
  // Not held: a temporary, and a chain whose inner sums nothing else reads.
  array temporary = bf16Product(mx::multiply(x, array(1.0f)), packed);
  EXPECT_EQ(toVector(temporary), toVector(held));
  array inner = bf16Product(x, packed);
  mx::eval(inner);
  array outerHeld = bf16Product(inner, packed);
  mx::eval(outerHeld);
  array chained = bf16Product(bf16Product(x, packed), packed);
  EXPECT_EQ(toVector(chained), toVector(outerHeld));
  EXPECT_EQ(toVector(inner), toVector(held));
  EXPECT_EQ(toVector(x), xBefore);
  // Inside a compiled graph, where the graph decides what it still needs.
  auto compiled = mx::compile([packed](const std::vector<array>& in) {
    array a = bf16Product(mx::add(in[0], array(0.0f)), packed);
    return std::vector<array>{bf16Product(a, packed), a};
  });
  std::vector<array> out = compiled({x});
  EXPECT_EQ(toVector(out[0]), toVector(outerHeld));
  EXPECT_EQ(toVector(out[1]), toVector(held));
}

// ------------------------------------------------------------------ linear layer

TEST_F(Bf16Products, LinearFollowsTheComputeType) {
  Linear lin(96, 80);
  array x = randn({3, 50, 96}, 20);
  mx::eval({lin.weight, *lin.bias, x});
  array ref = mx::add(mx::matmul(x, mx::transpose(lin.weight)), *lin.bias);
  setComputeType(ComputeType::Float32);
  EXPECT_EQ(toVector(lin(x)), toVector(ref)) << "float32 stays the float32 product";
  setComputeType(ComputeType::BFloat16);
  array y = lin(x);
  EXPECT_NE(toVector(y), toVector(ref)) << "the bfloat16 path was not taken";
  expectWithinBf16Bound(mx::reshape(x, {150, 96}), lin.weight,
                        mx::reshape(mx::subtract(y, *lin.bias), {150, 80}));
  // New weights (as loading gives) take effect: no stale converted copy.
  lin.weight = mx::multiply(lin.weight, array(-2.0f));
  mx::eval(lin.weight);
  array y2 = lin(x);
  expectWithinBf16Bound(mx::reshape(x, {150, 96}), lin.weight,
                        mx::reshape(mx::subtract(y2, *lin.bias), {150, 80}));
}

// A feed-forward hands its activations from one bfloat16 product to the next
// in bfloat16: bit for bit the two linear layers one after the other, in
// either compute type, for every activation, with and without biases, on
// sizes that do not fill the library's blocks or the kernels' parts.
TEST_F(Bf16Products, FeedForwardIsTheTwoLinearLayers) {
  struct Case {
    int rows, in, hidden, out;
    bool bias;
  };
  const Case cases[] = {{720, 64, 224, 48, true}, {33, 100, 129, 17, true}, {5, 16, 40000, 8, false},
                        {1, 7, 9, 3, true}};
  const Activation acts[] = {Activation::GeluSigmoid, Activation::GeluErf, Activation::Silu, Activation::Sigmoid};
  for (const Case& c : cases)
    for (Activation act : acts)
      for (ComputeType type : {ComputeType::BFloat16, ComputeType::Float32}) {
        setComputeType(type);
        Linear first(c.in, c.hidden, c.bias), second(c.hidden, c.out, c.bias);
        array x = mx::multiply(randn({2, c.rows, c.in}, 31), array(3.0f));
        mx::eval({first.weight, second.weight, x});
        const std::vector<float> want = toVector(second(first(x, act)));
        array got = ops::feedForward(x, first.prepared(), act, second.prepared());
        ASSERT_EQ(got.shape(), (mx::Shape{2, c.rows, c.out}));
        EXPECT_EQ(toVector(got), want) << c.rows << "x" << c.in << "x" << c.hidden << "x" << c.out << " activation "
                                       << static_cast<int>(act) << " " << ops::computeTypeName(type);
      }
}

TEST_F(Bf16Products, LinearWithAnUnevaluatedWeightInsideACompiledGraph) {
  setComputeType(ComputeType::BFloat16);
  auto lin = std::make_shared<Linear>(32, 24);  // weight and bias not yet evaluated
  auto compiled = mx::compile([lin](const std::vector<array>& in) { return std::vector<array>{(*lin)(in[0])}; });
  array x = randn({20, 32}, 30);
  array y = compiled({x})[0];
  expectWithinBf16Bound(x, lin->weight, mx::subtract(y, *lin->bias));
}

TEST_F(Bf16Products, JoinedProjectionsComeBackPartByPart) {
  // Layers sharing their input (query, key, value) are one product; under
  // bfloat16 each part still gets its own columns and bias.
  setComputeType(ComputeType::BFloat16);
  array w1 = randn({24, 40}, 40), w2 = randn({8, 40}, 41), b1 = randn({24}, 42), b2 = randn({8}, 43);
  mx::eval({w1, w2, b1, b2});
  const array w1Copy = mx::copy(w1), w2Copy = mx::copy(w2);
  ops::ProductWeights joined;
  joined.setSources({&w1, &w2}, {&b1, &b2});
  array x = randn({20, 40}, 44);
  std::vector<array> parts = ops::linearParts(x, joined.prepared());
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_EQ(parts[0].shape(), (mx::Shape{20, 24}));
  ASSERT_EQ(parts[1].shape(), (mx::Shape{20, 8}));
  expectWithinBf16Bound(x, w1Copy, mx::subtract(parts[0], b1));
  expectWithinBf16Bound(x, w2Copy, mx::subtract(parts[1], b2));
}

TEST_F(Bf16Products, TransformerPassStaysCloseToFloat32) {
  // The tiny transformer on enough tokens (72) for its linear layers to take
  // bfloat16, against the same pass in float32: within 1 % of the output's
  // scale (0.4 % when written), and not equal (the bfloat16 products ran).
  WanModelAudioProject m(tests::tinyDiT());
  for (auto& b : m.blocks) b->modulation = mx::multiply(randn({1, 6, 48}, 50), array(0.3f));
  m.patchEmbeddingWeight = mx::multiply(randn({48, 8, 1, 1, 1}, 51), array(0.3f));
  array x = randn({1, 4, 2, 6, 6}, 52), y = randn({1, 4, 2, 6, 6}, 53);
  array audio = randn({1, 9, 5, 3, 8}, 54);
  auto pass = [&](ComputeType type) {
    setComputeType(type);
    array ctx = m.prepareAudioContext(audio);
    array out = m.forwardPrecomputed(x, mx::array({937.0f}), ctx, y, std::nullopt).first;
    mx::eval(out);
    return out;
  };
  array f32 = pass(ComputeType::Float32);
  array b16 = pass(ComputeType::BFloat16);
  const float scale = mx::max(mx::abs(f32)).item<float>();
  const float diff = tests::maxAbsDiff(f32, b16);
  EXPECT_GT(diff, 0.0f);
  EXPECT_LT(diff, 1e-2f * scale) << "scale " << scale;
}

// ------------------------------------------------------------------ released weights

TEST_F(Bf16Products, ReleasedWeightsLeaveOnlyThePackedCopy) {
  // Under float32 nothing is packed, so nothing is released.
  setComputeType(ComputeType::Float32);
  CrossAttention kept(64, 4, 1e-6f, false);
  EXPECT_EQ(ops::packProductWeights(kept), 0u);
  EXPECT_FALSE(ops::weightReleased(kept.q->weight));
  EXPECT_FALSE(ops::weightReleased(kept.k->weight));

  // Queries alone, keys and values as one product, the output alone; 40
  // query rows and 3 (few rows take the packed copy too).
  setComputeType(ComputeType::BFloat16);
  CrossAttention ca(64, 4, 1e-6f, false);
  array x = randn({2, 20, 64}, 80), few = randn({1, 3, 64}, 81), ctx = randn({2, 16, 64}, 82);
  const array ctx1 = mx::slice(ctx, {0, 0, 0}, {1, 16, 64});
  mx::eval({x, few, ctx, ctx1});
  auto outputs = [&] {
    std::vector<float> a = toVector(ca(x, ctx, std::nullopt).first), b = toVector(ca(few, ctx1, std::nullopt).first);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<float> beside = outputs();  // packed copies beside the float32 weights
  EXPECT_EQ(ops::packProductWeights(ca), size_t{4} * 64 * 64 * sizeof(float));
  for (const Linear* l : {ca.q.get(), ca.k.get(), ca.v.get(), ca.o.get()}) {
    EXPECT_TRUE(ops::weightReleased(l->weight));
    EXPECT_EQ(l->weight.shape(), (mx::Shape{64, 64}));
    EXPECT_EQ(l->weight.dtype(), mx::float32);
    EXPECT_LT(mx::get_array_buffer_size({l->weight}), size_t{64}) << "the float32 values are still held";
  }
  EXPECT_EQ(ops::packProductWeights(ca), 0u) << "released twice";
  EXPECT_EQ(outputs(), beside);
  // The packed copy is the only one left: it serves under float32 too, and
  // without our kernels (the bias then added by MLX, bit for bit the same).
  setComputeType(ComputeType::Float32);
  EXPECT_EQ(outputs(), beside);
  const array a = mx::reshape(x, {-1, 64});
  const std::vector<float> withKernels = toVector((*ca.o)(a));
  ops::setKernelsEnabled(false);
  const std::vector<float> withoutKernels = toVector((*ca.o)(a));
  ops::setKernelsEnabled(true);
  EXPECT_EQ(withoutKernels, withKernels);
  setComputeType(ComputeType::BFloat16);
  // The key layer's weight lives in the joined key/value product: on its own
  // it cannot be prepared again.
  EXPECT_THROW((*ca.k)(ctx), PreconditionError);
  // New weights are prepared as before.
  ca.o->weight = mx::multiply(randn({64, 64}, 83), array(0.125f));
  mx::eval(ca.o->weight);
  EXPECT_FALSE(ops::weightReleased(ca.o->weight));
  expectWithinBf16Bound(a, ca.o->weight, mx::subtract((*ca.o)(a), *ca.o->bias));
}

namespace {

// Networks that are small to load but whose linear weights clearly outweigh
// everything else the loader allocates.
WanModelConfig mediumDiT() {
  WanModelConfig c = tests::tinyDiT();
  c.dim = 256;
  c.ffnDim = 1024;
  c.numHeads = 2;  // heads 128 wide, as the shipped model's
  c.numLayers = 3;
  c.textDim = 64;
  c.freqDim = 64;
  c.audioChannels = 32;
  c.audioBlocks = 3;
  c.audioIntermediateDim = 64;
  return c;
}

Wav2Vec2Config mediumWav2Vec2() {
  Wav2Vec2Config c;
  c.convDim = 64;
  c.hiddenDim = 256;
  c.numHeads = 4;
  c.ffnDim = 1024;
  c.numLayers = 3;
  c.posConvKernel = 8;
  c.posConvGroups = 4;
  return c;
}

// The linear weights: the ones a product reads.
bool isProductWeight(const std::string& key, const array& v) {
  const std::string suffix = ".weight";
  const bool endsInWeight = key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
  return (endsInWeight && v.ndim() == 2) || key == "patchEmbeddingWeight";
}

void saveParameters(const Module& m, const std::string& path, bool kernelFirstConvs = false) {
  std::unordered_map<std::string, array> params;
  for (const auto& [k, v] : m.parameters()) {
    if (k == "cosFreqs" || k == "sinFreqs") continue;
    // The speech encoder's archive holds its feature convolutions as [out, in, kernel].
    params.emplace(k, kernelFirstConvs && v.ndim() == 3 && k.find("convLayers") != std::string::npos
                          ? mx::swapaxes(v, 1, 2)
                          : v);
  }
  mx::save_safetensors(path, params, {{"format", "mlx"}});
}

struct LoadedNetwork {
  const char* name;  // also the test's name
  std::function<void(const std::string&)> write;                        // random weights to an archive
  std::function<std::unique_ptr<Module>(const std::string&)> load;      // through the network's loader
  std::function<array(Module&)> run;                                    // one forward pass
};

void PrintTo(const LoadedNetwork& net, std::ostream* os) { *os << net.name; }

std::ostringstream quietReport;
const LoadOptions kQuiet{&quietReport, false};

const LoadedNetwork kLoadedNetworks[] = {
    {"Transformer",
     [](const std::string& path) {
       WanModelAudioProject m(mediumDiT());
       m.patchEmbeddingWeight = mx::multiply(randn({256, 8, 1, 1, 1}, 90), array(0.3f));
       for (auto& b : m.blocks) b->modulation = mx::multiply(randn({1, 6, 256}, 91), array(0.3f));
       saveParameters(m, path);
     },
     [](const std::string& path) -> std::unique_ptr<Module> {
       return loadDiTModel(path, mx::float32, kQuiet, mediumDiT());
     },
     [](Module& m) {
       auto& dit = dynamic_cast<WanModelAudioProject&>(m);
       array x = randn({1, 4, 2, 6, 6}, 92), y = randn({1, 4, 2, 6, 6}, 93), audio = randn({1, 9, 5, 3, 32}, 94);
       return dit.forwardPrecomputed(x, mx::array({937.0f}), dit.prepareAudioContext(audio), y, std::nullopt).first;
     }},
    {"SpeechEncoder",
     [](const std::string& path) { saveParameters(Wav2Vec2AudioModel(mediumWav2Vec2()), path, true); },
     [](const std::string& path) -> std::unique_ptr<Module> {
       return loadWav2Vec2Model(path, mx::float32, kQuiet, mediumWav2Vec2());
     },
     [](Module& m) {
       auto& w2v = dynamic_cast<Wav2Vec2AudioModel&>(m);
       return mx::stack(w2v(mx::multiply(randn({1, 16000}, 95), array(0.3f)), 50), 0);
     }},
};

class LoadedNetworks : public Bf16Products, public ::testing::WithParamInterface<LoadedNetwork> {};

}  // namespace

TEST_P(LoadedNetworks, HoldOnlyThePackedCopiesOfTheirLinearWeights) {
  // The same archive loaded under float32 and under bfloat16: MLX's memory
  // that each load keeps, and the two networks' results.
  const LoadedNetwork& net = GetParam();
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("qv-bf16-" + std::to_string(::getpid()) + ".safetensors");
  net.write(path.string());
  mx::clear_cache();
  auto held = [&](ComputeType type, std::unique_ptr<Module>& model) {
    setComputeType(type);
    const size_t start = mx::get_active_memory();
    model = net.load(path.string());
    return static_cast<double>(mx::get_active_memory()) - static_cast<double>(start);
  };
  std::unique_ptr<Module> f32, b16;
  const double heldF32 = held(ComputeType::Float32, f32);
  const double heldB16 = held(ComputeType::BFloat16, b16);
  std::filesystem::remove(path);

  // The released weights are known by key, shape and element type; the
  // walks that read no values (counts, the loaders' report) still hold.
  double productBytes = 0;
  const ParameterList p32 = f32->parameters();
  const std::vector<ParameterShape> p16 = b16->parameterShapes();
  ASSERT_EQ(p32.size(), p16.size());
  EXPECT_EQ(b16->parameterCount(), p32.size());
  EXPECT_EQ(formatDtypeCounts(*b16), formatDtypeCounts(*f32));
  EXPECT_NO_THROW(b16->evalAll());
  for (size_t i = 0; i < p32.size(); ++i) {
    const auto& [key, v] = p32[i];
    EXPECT_EQ(p16[i].key, key);
    EXPECT_EQ(p16[i].shape, v.shape()) << key;
    EXPECT_EQ(p16[i].dtype, v.dtype()) << key;
    EXPECT_EQ(mx::get_array_buffer_size({v}), v.nbytes()) << key << ": float32 keeps its weights";
    EXPECT_EQ(p16[i].released, isProductWeight(key, v)) << key;
    if (isProductWeight(key, v)) productBytes += static_cast<double>(v.nbytes());
  }
  ASSERT_GT(productBytes, 0.5 * heldF32) << "the linear weights must dominate for this test to mean anything";
  EXPECT_LE(heldB16, heldF32 - 0.9 * productBytes)
      << net.name << ": float32 load holds " << heldF32 / 1e6 << " MB, bfloat16 load " << heldB16 / 1e6
      << " MB, linear weights " << productBytes / 1e6 << " MB";

  // Under bfloat16 the float32-loaded network packs its weights beside its
  // float32 ones on first use: the released network computes the same.
  setComputeType(ComputeType::BFloat16);
  const array out16 = net.run(*b16);
  EXPECT_EQ(toVector(out16), toVector(net.run(*f32)));
  setComputeType(ComputeType::Float32);
  const array out32 = net.run(*f32);
  const float scale = mx::max(mx::abs(out32)).item<float>();
  EXPECT_LT(tests::maxAbsDiff(out16, out32), 1e-2f * scale) << "scale " << scale;
}

INSTANTIATE_TEST_SUITE_P(Loaders, LoadedNetworks, ::testing::ValuesIn(kLoadedNetworks),
                         [](const ::testing::TestParamInfo<LoadedNetwork>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ refusals after release

namespace {

// The tiny transformer written to an archive (random weights, nonzero patch
// embedding and modulation) and its config.txt for the probe, in a folder of
// their own that goes with the test.
class TinyArchive {
 public:
  TinyArchive() : dir_(std::filesystem::temp_directory_path() / ("qv-release-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    WanModelAudioProject m(tests::tinyDiT());
    m.patchEmbeddingWeight = mx::multiply(randn({48, 8, 1, 1, 1}, 100), array(0.3f));
    for (auto& b : m.blocks) b->modulation = mx::multiply(randn({1, 6, 48}, 101), array(0.3f));
    saveParameters(m, weights());
    const WanModelConfig c = tests::tinyDiT();
    std::ofstream(config()) << "dim=" << c.dim << "\ninDim=" << c.inDim << "\nffnDim=" << c.ffnDim
                            << "\noutDim=" << c.outDim << "\ntextDim=" << c.textDim << "\nfreqDim=" << c.freqDim
                            << "\nnumHeads=" << c.numHeads << "\nnumLayers=" << c.numLayers
                            << "\naudioChannels=" << c.audioChannels << "\naudioBlocks=" << c.audioBlocks
                            << "\naudioIntermediateDim=" << c.audioIntermediateDim
                            << "\naudioContextTokens=" << c.audioContextTokens << "\n";
  }
  ~TinyArchive() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string weights() const { return (dir_ / "dit.safetensors").string(); }
  std::string config() const { return (dir_ / "config.txt").string(); }
  std::string file(const char* name) const { return (dir_ / name).string(); }

  // The transformer loaded from the archive under the compute type set now.
  std::unique_ptr<WanModelAudioProject> load() const {
    return loadDiTModel(weights(), mx::float32, kQuiet, tests::tinyDiT());
  }

 private:
  std::filesystem::path dir_;
};

// One denoising pass on fixed inputs (72 tokens).
array tinyPass(const WanModelAudioProject& m) {
  array x = randn({1, 4, 2, 6, 6}, 102), y = randn({1, 4, 2, 6, 6}, 103), audio = randn({1, 9, 5, 3, 8}, 104);
  array out = m.forwardPrecomputed(x, mx::array({937.0f}), m.prepareAudioContext(audio), y, std::nullopt).first;
  mx::eval(out);
  return out;
}

// A refusal: the text of what the call threw ("" when it went through) and,
// for a ReleasedWeightError, the key it names.
struct Refusal {
  std::string text;
  std::optional<std::string> key;
};

Refusal refusalOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ReleasedWeightError& e) {
    return {e.what(), e.key()};
  } catch (const PreconditionError& e) {
    return {e.what(), std::nullopt};
  }
  return {};
}

// The probe's load-and-save of the archive under bfloat16 products: its
// standard error when it fails (a PreconditionError is reported as
// "PreconditionError: <text>"), "" when it saves.
std::string probeSaveRefusal(const TinyArchive& archive) {
  const std::string err = archive.file("probe.err");
  const std::string command = "QUORVALE_COMPUTE_TYPE=bfloat16 '" QV_AVATAR_PROBE_PATH "' load-dit '" +
                              archive.weights() + "' float32 '" + archive.file("saved.safetensors") + "' '" +
                              archive.config() + "' >/dev/null 2>'" + err + "'";
  const int status = std::system(command.c_str());
  if (status == 0) return "";
  std::ifstream f(err);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()) + " (exit status " +
         std::to_string(status) + ")";
}

// A use of a loaded model that a released weight must refuse, and the key
// path the refusal names. The probe runs in a process of its own: its
// refusal comes back as text.
struct RefusalCase {
  const char* name;
  const char* key;
  std::function<void(WanModelAudioProject&, const TinyArchive&)> use;
  bool inProcess = true;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const RefusalCase kRefusalCases[] = {
    {"Parameters", "patchEmbeddingWeight", [](WanModelAudioProject& m, const TinyArchive&) { m.parameters(); }},
    {"FindParameter", "blocks.0.selfAttn.q.weight",
     [](WanModelAudioProject& m, const TinyArchive&) { m.findParameter("blocks.0.selfAttn.q.weight"); }},
    {"FindParameterConst", "blocks.1.crossAttn.k.weight",
     [](WanModelAudioProject& m, const TinyArchive&) {
       static_cast<const Module&>(m).findParameter("blocks.1.crossAttn.k.weight");
     }},
    {"SaveThroughTheProbe", "patchEmbeddingWeight",
     [](WanModelAudioProject&, const TinyArchive& a) {
       const std::string refusal = probeSaveRefusal(a);
       if (!refusal.empty()) throw PreconditionError(refusal);
     },
     false},
    {"CastToFloat16", "patchEmbeddingWeight",
     [](WanModelAudioProject& m, const TinyArchive&) { m.castParameters(mx::float16); }},
    {"CastToFloat32", "patchEmbeddingWeight",
     [](WanModelAudioProject& m, const TinyArchive&) { m.castParameters(mx::float32); }},
    {"Apply", "patchEmbeddingWeight",
     [](WanModelAudioProject& m, const TinyArchive&) {
       m.apply([](const array& a) { return mx::multiply(a, array(1.0f, a.dtype())); });
     }},
    {"UseTheKeysOfJoinedProjectionsAlone", "blocks.1.crossAttn.k.weight",
     [](WanModelAudioProject& m, const TinyArchive&) { (*m.blocks[1]->crossAttn->k)(randn({1, 5, 48}, 107)); }},
    {"UpdateTheQueriesOfJoinedProjections", "blocks.0.selfAttn.q.weight",
     [](WanModelAudioProject& m, const TinyArchive&) {
       m.update({{"blocks.0.selfAttn.q.weight", randn({48, 48}, 105)}});
     }},
    {"UpdateTheValuesOfJoinedProjections", "blocks.1.crossAttn.v.weight",
     [](WanModelAudioProject& m, const TinyArchive&) {
       m.update({{"blocks.1.crossAttn.v.weight", randn({48, 48}, 106)}});
     }},
    {"UpdateTheBiasOfAReleasedLayer", "blocks.0.selfAttn.o.bias",
     [](WanModelAudioProject& m, const TinyArchive&) { m.update({{"blocks.0.selfAttn.o.bias", randn({48}, 108)}}); }},
};

class ReleasedWeightRefusals : public Bf16Products, public ::testing::WithParamInterface<RefusalCase> {};

}  // namespace

TEST_P(ReleasedWeightRefusals, NameTheWeightAndLeaveTheModelComputing) {
  // Each use is refused with the key path of a released weight and the way
  // to keep the weights (loading under float32); the model it was refused on
  // still computes what it computed before, through its packed copies.
  const RefusalCase& c = GetParam();
  setComputeType(ComputeType::BFloat16);
  const TinyArchive archive;
  auto model = archive.load();
  ASSERT_TRUE(ops::weightReleased(model->blocks[0]->selfAttn->q->weight));
  const std::vector<float> before = toVector(tinyPass(*model));

  const Refusal refusal = refusalOf([&] { c.use(*model, archive); });
  EXPECT_NE(refusal.text.find(std::string("'") + c.key + "'"), std::string::npos)
      << "the refusal does not name " << c.key << ": " << refusal.text;
  EXPECT_NE(refusal.text.find("QUORVALE_COMPUTE_TYPE=float32"), std::string::npos)
      << "the refusal does not say how to keep the weights: " << refusal.text;
  if (c.inProcess)
    EXPECT_EQ(refusal.key, std::optional<std::string>(c.key)) << "not a ReleasedWeightError: " << refusal.text;
  else
    EXPECT_EQ(refusal.text.rfind("PreconditionError: ", 0), 0u) << refusal.text;
  EXPECT_EQ(toVector(tinyPass(*model)), before);
}

INSTANTIATE_TEST_SUITE_P(Uses, ReleasedWeightRefusals, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(Bf16Products, EveryLayerOfAJoinedProductGivenNewWeightsIsPreparedAgain) {
  // New weights for every layer of the joined projections (with and without
  // new biases) are taken up: the released model then computes what the
  // same archive loaded under float32 computes with the same new weights.
  const TinyArchive archive;
  setComputeType(ComputeType::Float32);
  auto kept = archive.load();
  setComputeType(ComputeType::BFloat16);
  auto released = archive.load();
  const std::vector<float> before = toVector(tinyPass(*released));
  const std::map<std::string, array> fresh = {
      {"blocks.0.selfAttn.q.weight", randn({48, 48}, 110)}, {"blocks.0.selfAttn.k.weight", randn({48, 48}, 111)},
      {"blocks.0.selfAttn.v.weight", randn({48, 48}, 112)}, {"blocks.0.selfAttn.q.bias", randn({48}, 113)},
      {"blocks.1.crossAttn.k.weight", randn({48, 48}, 114)}, {"blocks.1.crossAttn.v.weight", randn({48, 48}, 115)},
      {"blocks.1.ffnLinear2.weight", randn({48, 64}, 116)}};
  EXPECT_EQ(released->update(fresh), fresh.size());
  EXPECT_EQ(kept->update(fresh), fresh.size());
  const std::vector<float> after = toVector(tinyPass(*released));
  EXPECT_NE(after, before);
  EXPECT_EQ(after, toVector(tinyPass(*kept)));
}

TEST(ComputeTypeSetting, AutoTakesBf16OnlyOnAmx) {
  // Run by CTest with oneDNN held to AVX512-BF16 (DNNL_MAX_CPU_ISA=
  // AVX512_CORE_BF16), as on a CPU with bfloat16 instructions but no AMX
  // tiles, where oneDNN's bfloat16 products are slower than the float32
  // ones: the default ("auto", QUORVALE_COMPUTE_TYPE unset) is float32 there;
  // "bfloat16", asked for by name (the second run), is taken and computes.
  const char* isa = std::getenv("DNNL_MAX_CPU_ISA");
  if (isa == nullptr || std::string(isa) != "AVX512_CORE_BF16")
    GTEST_SKIP() << "runs with DNNL_MAX_CPU_ISA=AVX512_CORE_BF16";
  const char* asked = std::getenv("QUORVALE_COMPUTE_TYPE");
  const bool byName = asked != nullptr && std::string(asked) == "bfloat16";
  ASSERT_TRUE(bf16ProductsSupported());
  EXPECT_EQ(computeType(), byName ? ComputeType::BFloat16 : ComputeType::Float32);
  const ComputeType before = computeType();
  EXPECT_EQ(setComputeType(ComputeType::BFloat16), ComputeType::BFloat16);
  Linear lin(40, 24);
  array x = randn({32, 40}, 62);
  mx::eval({lin.weight, *lin.bias, x});
  EXPECT_EQ(lin.prepared().type, ComputeType::BFloat16);
  expectWithinBf16Bound(x, lin.weight, mx::subtract(lin(x), *lin.bias));
  setComputeType(before);
}

TEST(ComputeTypeSetting, Float32WhereTheCpuLacksBf16) {
  // Run by CTest a second time with oneDNN held to AVX2
  // (DNNL_MAX_CPU_ISA=AVX2), as on a CPU without AVX512-BF16: the default
  // is then float32, bfloat16 cannot be set, and weights are not converted.
  const char* isa = std::getenv("DNNL_MAX_CPU_ISA");
  if (isa == nullptr || std::string(isa) != "AVX2") GTEST_SKIP() << "runs with DNNL_MAX_CPU_ISA=AVX2";
  EXPECT_FALSE(bf16ProductsSupported());
  EXPECT_EQ(computeType(), ComputeType::Float32);
  EXPECT_EQ(setComputeType(ComputeType::BFloat16), ComputeType::Float32);
  EXPECT_THROW(packBf16Weight(randn({8, 16}, 60)), PreconditionError);
  Linear lin(40, 24);
  array x = randn({32, 40}, 61);
  mx::eval({lin.weight, *lin.bias, x});
  EXPECT_EQ(lin.prepared().type, ComputeType::Float32);
  EXPECT_EQ(lin.prepared().packed, nullptr);
  EXPECT_LT(tests::maxAbsDiff(lin(x), mx::add(mx::matmul(x, mx::transpose(lin.weight)), *lin.bias)), 1e-5f);
}

namespace {

int threadsOfProcess() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

TEST(OneTeam, ProductsAndKernelsFromEveryThreadShareOneTeam) {
  // Threads that live on (a model's pipeline thread, MLX's stream threads)
  // pack weights, multiply and run our kernels; all their parallel work runs
  // on one team of threads for the whole process. (OpenMP keeps a team for
  // every thread that starts a parallel region: with more threads in teams
  // than cores, every team stops spinning between regions, and each product
  // starts by waking its threads one by one.) Counted in a process of its
  // own, from its first thread.
  if (std::getenv("QV_ONE_TEAM_CHILD") == nullptr) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string cmd = "QV_ONE_TEAM_CHILD=1 '" + self + "' --gtest_filter=OneTeam.* > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "the count in a process of its own failed; run: QV_ONE_TEAM_CHILD=1 "
                                           << self << " --gtest_filter=OneTeam.*";
    return;
  }
  const int before = threadsOfProcess();
  constexpr int kCallers = 3;
  std::mutex mutex;
  std::condition_variable changed;
  int ready = 0;
  bool finish = false;
  std::vector<std::string> errors;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      bindThreadStreams();
      try {
        array x = randn({64, 256}, 90 + c);
        mx::eval(x);
        if (bf16ProductsSupported()) {
          auto packed = packBf16Weight(randn({128, 256}, 95 + c));
          array y = bf16Product(x, packed);
          mx::eval(y);
          // On a stream of another thread too.
          mx::StreamContext on(threadStream(0));
          array z = bf16Product(x, packed);
          mx::eval(z);
        }
        std::vector<float> in(1 << 20, 1.5f);
        std::vector<uint16_t> out(in.size());
        floatsToBf16(in.data(), out.data(), in.size());
        std::atomic<int> parts{0};
        ops::parallelFor(64, [&](size_t) { ++parts; });
        if (parts.load() != 64) throw std::runtime_error("parts lost");
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(e.what());
      }
      std::unique_lock<std::mutex> lock(mutex);
      ++ready;
      changed.notify_all();
      changed.wait(lock, [&] { return finish; });
      lock.unlock();
      releaseThreadStreams();
    });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ready == kCallers; });
  }
  const int added = threadsOfProcess() - before;
  {
    std::lock_guard<std::mutex> lock(mutex);
    finish = true;
  }
  changed.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  // The callers, a stream thread of each and one more stream, the team's host
  // and its workers, and two for MLX's own.
  const int team = static_cast<int>(std::max<unsigned>(omp_get_max_threads(), ops::poolThreads()));
  EXPECT_LE(added, 2 * kCallers + 1 + team + 2) << "threads added by " << kCallers << " callers";
}
