// Network layers on MLX operations, with MLX's parameter names and layouts.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "avatar/module.hpp"
#include "avatar/ops.hpp"

namespace qv::avatar {

// y = x · weightᵀ + bias; weight [out, in], bias [out].
class Linear : public Module {
 public:
  Linear(int inDim, int outDim, bool bias = true);
  array operator()(const array& x) const;
  // act(x · weightᵀ + bias), the bias and the activation applied in one pass.
  array operator()(const array& x, Activation act) const;
  array weight;
  std::optional<array> bias;
  // weight and bias as the product routine reads them.
  const ops::PreparedWeights& prepared() const { return product_.prepared(); }

 private:
  ops::ProductWeights product_;
};

// Normalisation over the last axis; weight (ones) and bias (zeros) when affine.
class LayerNorm : public Module {
 public:
  LayerNorm(int dims, float eps = 1e-5f, bool affine = true);
  array operator()(const array& x) const;
  std::optional<array> weight, bias;
  float eps;
};

// y = x / sqrt(mean(x²) + eps) · weight over the last axis.
class RMSNorm : public Module {
 public:
  RMSNorm(int dims, float eps = 1e-5f);
  array operator()(const array& x) const;
  array weight;
  float eps;
};

// Group normalisation of channel-last input [B, ..., C]: the channels are split
// into `groups` consecutive groups, each normalised over all positions and its
// channels (population variance), then scaled and shifted per channel.
class GroupNorm : public Module {
 public:
  GroupNorm(int groups, int dims, float eps = 1e-5f, bool affine = true);
  array operator()(const array& x) const;
  std::optional<array> weight, bias;
  int groups;
  float eps;
};

// One-dimensional convolution on [B, T, C]; weight [out, kernel, in / groups].
class Conv1d : public Module {
 public:
  Conv1d(int inChannels, int outChannels, int kernel, int stride = 1, int padding = 0,
         int dilation = 1, int groups = 1, bool bias = true);
  array operator()(const array& x) const;
  array weight;
  std::optional<array> bias;
  int stride, padding, dilation, groups;
};

using Triple = std::array<int, 3>;

// Three-dimensional convolution on [B, T, H, W, C]; weight [out, kT, kH, kW, in].
class Conv3d : public Module {
 public:
  Conv3d(int inChannels, int outChannels, Triple kernel, Triple stride = {1, 1, 1},
         Triple padding = {0, 0, 0}, bool bias = true);
  array operator()(const array& x) const;
  array weight;
  std::optional<array> bias;
  Triple stride, padding;
};

// Activations.
array geluExact(const array& x);  // x · (1 + erf(x / √2)) / 2
array geluFast(const array& x);   // x · sigmoid(1.702 · x)
array silu(const array& x);
array relu(const array& x);

}  // namespace qv::avatar
