/*
 * Builds the network layers on MLX operations: each constructor checks its sizes with require,
 * creates its arrays and registers each parameter under its MLX name. Linear and convolution
 * weights start uniform within plus or minus one over the square root of the fan-in; norm scales
 * start at one, norm shifts and convolution biases at zero. Linear also registers a product built
 * from its weight and optional bias, and both call operators read its weights through prepared().
 * All activations but relu go through ops::activation.
 */
#include "avatar/layers.hpp"

#include <algorithm>
#include <cmath>

#include "avatar/errors.hpp"

namespace qv::avatar {

namespace {
// Float32 values drawn between -scale and scale; for example, inDim 256 gives a scale of 1/16.
array uniformInit(const mx::Shape& shape, float scale) {
  return mx::random::uniform(array(-scale), array(scale), shape, mx::float32);
}
}  // namespace

Linear::Linear(int inDim, int outDim, bool hasBias)
    : weight(uniformInit({outDim, inDim}, 1.0f / std::sqrt(static_cast<float>(inDim)))) {
  // This check runs after the initializer has already drawn the weight from these sizes.
  require(inDim > 0 && outDim > 0, "Linear: sizes must be positive");
  registerParameter("weight", &weight);
  if (hasBias) {
    bias = uniformInit({outDim}, 1.0f / std::sqrt(static_cast<float>(inDim)));
    // &*bias points into the optional, so it is registered only after the bias has been assigned.
    registerParameter("bias", &*bias);
  }
  // The product takes the optional itself, so a layer without bias hands it an empty optional.
  product_.setSources({&weight}, {&bias});
  registerProduct(&product_);
}

array Linear::operator()(const array& x) const { return ops::linear(x, prepared()); }

array Linear::operator()(const array& x, Activation act) const { return ops::linear(x, prepared(), act); }

LayerNorm::LayerNorm(int dims, float eps_, bool affine) : eps(eps_) {
  if (affine) {
    weight = mx::ones({dims}, mx::float32);
    bias = mx::zeros({dims}, mx::float32);
    registerParameter("weight", &*weight);
    registerParameter("bias", &*bias);
  }
}

array LayerNorm::operator()(const array& x) const { return ops::layerNorm(x, weight, bias, eps); }

RMSNorm::RMSNorm(int dims, float eps_) : weight(mx::ones({dims}, mx::float32)), eps(eps_) {
  registerParameter("weight", &weight);
}

array RMSNorm::operator()(const array& x) const { return ops::rmsNorm(x, weight, eps); }

GroupNorm::GroupNorm(int groups_, int dims, float eps_, bool affine) : groups(groups_), eps(eps_) {
  // dims must split evenly: 512 channels in 32 groups give 16 per group. The call checks the
  // input's channel count again.
  require(groups_ > 0 && dims % groups_ == 0, "GroupNorm: channels must divide into groups");
  if (affine) {
    weight = mx::ones({dims}, mx::float32);
    bias = mx::zeros({dims}, mx::float32);
    registerParameter("weight", &*weight);
    registerParameter("bias", &*bias);
  }
}

array GroupNorm::operator()(const array& x) const {
  require(x.ndim() >= 2, "GroupNorm: input needs a batch and a channel axis");
  const int B = x.shape(0);
  const int C = x.shape(-1);
  require(C % groups == 0, "GroupNorm: channel count does not match the groups");
  // [B, positions, groups, C / groups], statistics over positions and the
  // channels of each group.
  array g = mx::reshape(x, {B, -1, groups, C / groups});
  // Keeping the reduced axes gives [B, 1, groups, 1], which broadcasts back over g; x [2, 10, 64]
  // with 8 groups becomes [2, 10, 8, 8].
  array mean = mx::mean(g, std::vector<int>{1, 3}, true);
  array centered = mx::subtract(g, mean);
  array var = mx::mean(mx::square(centered), std::vector<int>{1, 3}, true);
  array y = mx::multiply(centered, mx::rsqrt(mx::add(var, scalarLike(eps, var))));
  // The input shape is restored before the per-channel weight [C] broadcasts over the last axis.
  y = mx::reshape(y, x.shape());
  // weight and bias are set together only when affine, so testing weight covers bias.
  if (weight) y = mx::add(mx::multiply(y, *weight), *bias);
  return y;
}

// weight starts as a placeholder and is assigned in the body once the sizes pass their checks.
Conv1d::Conv1d(int inChannels, int outChannels, int kernel, int stride_, int padding_, int dilation_,
               int groups_, bool hasBias)
    : weight(mx::zeros({1}, mx::float32)), stride(stride_), padding(padding_), dilation(dilation_),
      groups(groups_) {
  require(groups_ > 0 && inChannels % groups_ == 0 && outChannels % groups_ == 0,
          "Conv1d: channels must divide into groups");
  require(kernel > 0 && stride_ > 0, "Conv1d: kernel and stride must be positive");
  // The fan-in is the channels per group times the kernel: 64 inputs, 4 groups and kernel 3 give
  // 1/sqrt(48).
  const float scale = std::sqrt(1.0f / static_cast<float>(inChannels / groups_ * kernel));
  weight = uniformInit({outChannels, kernel, inChannels / groups_}, scale);
  registerParameter("weight", &weight);
  if (hasBias) {
    bias = mx::zeros({outChannels}, mx::float32);
    registerParameter("bias", &*bias);
  }
}

array Conv1d::operator()(const array& x) const {
  array y = mx::conv1d(x, weight, stride, padding, dilation, groups);
  if (bias) y = mx::add(y, *bias);
  return y;
}

Conv3d::Conv3d(int inChannels, int outChannels, Triple kernel, Triple stride_, Triple padding_, bool hasBias)
    : weight(mx::zeros({1}, mx::float32)), stride(stride_), padding(padding_) {
  require(kernel[0] > 0 && kernel[1] > 0 && kernel[2] > 0, "Conv3d: kernel must be positive");
  // Here the fan-in counts every input channel and every kernel element.
  const float scale =
      std::sqrt(1.0f / static_cast<float>(inChannels * kernel[0] * kernel[1] * kernel[2]));
  weight = uniformInit({outChannels, kernel[0], kernel[1], kernel[2], inChannels}, scale);
  registerParameter("weight", &weight);
  if (hasBias) {
    bias = mx::zeros({outChannels}, mx::float32);
    registerParameter("bias", &*bias);
  }
}

array Conv3d::operator()(const array& x) const {
  // Stride and padding are passed per axis; no dilation or groups are passed.
  array y = mx::conv3d(x, weight, {stride[0], stride[1], stride[2]}, {padding[0], padding[1], padding[2]});
  if (bias) y = mx::add(y, *bias);
  return y;
}

array geluExact(const array& x) { return ops::activation(x, Activation::GeluErf); }

array geluFast(const array& x) { return ops::activation(x, Activation::GeluSigmoid); }

array silu(const array& x) { return ops::activation(x, Activation::Silu); }

array relu(const array& x) { return mx::maximum(x, scalarLike(0.0, x)); }

}  // namespace qv::avatar
