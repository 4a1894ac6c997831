// Matrix products, the attention and the residual additions of the
// operations layer, as MLX operations of our own (see ops.hpp for the
// model-facing calls and ops/products.cpp for how the work is split).
#pragma once

#include <optional>
#include <vector>

#include "avatar/ops.hpp"

namespace qv::avatar::ops {

// The prepared form of weight [Σ parts, in] and bias for a compute type.
PreparedWeights prepareWeights(const array& weight, const std::optional<array>& bias, std::vector<int> parts,
                               ComputeType type);

// act(x · weightᵀ + bias) for x [M, in] float32, on the worker pool.
array product(const array& x, const PreparedWeights& w, std::optional<Activation> act);
// The same, without activation, one array [M, part] per part.
std::vector<array> productParts(const array& x, const PreparedWeights& w);
// act(x · w1ᵀ + b1) · w2ᵀ + b2 for x [M, in] float32 when both products are
// bfloat16: the activations handed from one to the other in bfloat16; nothing
// when either is not (or a bias is not float32 [out]).
std::optional<array> bf16FeedForward(const array& x, const PreparedWeights& w1, Activation act,
                                     const PreparedWeights& w2);
// The same composed of MLX operations (other element types, kernels off).
array productReference(const array& x, const PreparedWeights& w, std::optional<Activation> act);
// The columns of y [M, Σ parts], one array [M, part] per part.
std::vector<array> splitColumns(const array& y, const std::vector<int>& parts);

// Attention on [B, heads, tokens, width] float32 views: every (batch item,
// head, block of query rows) one part of a parallel job.
array attentionKernel(const array& q, const array& k, const array& v, float scale);

// x + y · gate (gate [N, 1, dim] with N 1 or B) or x + y, float32, in one
// parallel pass; bit for bit MLX's multiply and add.
array residualKernel(const array& x, const array& y, const std::optional<array>& gate);

// The number of threads BLAS runs its own products on is turned down to one
// while our parallel jobs call it (see products.cpp).
class BlasOnOneThread {
 public:
  BlasOnOneThread();
  ~BlasOnOneThread();
  BlasOnOneThread(const BlasOnOneThread&) = delete;
  BlasOnOneThread& operator=(const BlasOnOneThread&) = delete;

 private:
  int saved_;  // 1 when this one counts among the holders
};

}  // namespace qv::avatar::ops
