// Encoder half of the causal three-dimensional video VAE.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "avatar/layers.hpp"

namespace qv::avatar {

// Sizes of the encoder; the defaults are the shipped model's. Kernels,
// strides and the patch size stay fixed (they fix the latent frame count).
struct LTXVideoEncoderConfig {
  std::array<int, 3> channels = {128, 256, 512};
  int latentChannels = 128;
  std::array<int, 5> midBlockLayers = {4, 3, 3, 3, 4};  // down blocks 0, 3, 6, 8, 9
};

class CausalConv3d : public Module {
 public:
  CausalConv3d(int inChannels, int outChannels, int kernelSize, int stride, bool bias);
  array call(const array& x, bool causal) const;  // x [B, T, H, W, C]
  std::shared_ptr<Conv3d> conv;
  int timeKernelSize;
};

class LayerNormND : public Module {
 public:
  LayerNormND(int dim, float eps);
  array operator()(const array& x) const;
  std::shared_ptr<LayerNorm> norm;
};

class ResnetBlock3D : public Module {
 public:
  // outChannels < 0 means inChannels.
  ResnetBlock3D(int inChannels, int outChannels, float eps);
  array call(const array& x, bool causal) const;
  std::shared_ptr<CausalConv3d> conv1, conv2;
  std::shared_ptr<LayerNormND> norm3;
  std::shared_ptr<Conv3d> convShortcut;
};

class UNetMidBlock3D : public Module {
 public:
  UNetMidBlock3D(int channels, int numLayers);
  array call(const array& x, bool causal) const;
  std::vector<std::shared_ptr<ResnetBlock3D>> resBlocks;
};

namespace PixelNormOp {
inline constexpr float eps = 1e-8f;
// x · 1 / sqrt(mean(x² over axis) + eps), computed in float32, returned in x's type.
array apply(const array& x, int axis);
}  // namespace PixelNormOp

// Space (and time) to channel patching of [B, C, T, H, W].
array patchify(const array& x, int patchHW, int patchT);

class LTXVideoEncoder : public Module {
 public:
  explicit LTXVideoEncoder(const LTXVideoEncoderConfig& config = {});
  // video [B, 3, T, H, W] or [3, T, H, W], values in [−1, 1] -> the normalised
  // latent of the first batch item [latentChannels, T', H', W'].
  array operator()(const array& video) const;

  LTXVideoEncoderConfig config;
  array meanOfMeans, stdOfMeans;
  std::shared_ptr<CausalConv3d> convIn, convOut;
  std::shared_ptr<UNetMidBlock3D> downBlock0;
  std::shared_ptr<CausalConv3d> downBlock1;
  std::shared_ptr<ResnetBlock3D> downBlock2;
  std::shared_ptr<UNetMidBlock3D> downBlock3;
  std::shared_ptr<CausalConv3d> downBlock4;
  std::shared_ptr<ResnetBlock3D> downBlock5;
  std::shared_ptr<UNetMidBlock3D> downBlock6;
  std::shared_ptr<CausalConv3d> downBlock7;
  std::shared_ptr<UNetMidBlock3D> downBlock8, downBlock9;
  static constexpr int patchSize = 4;
  int latentChannels;
};

}  // namespace qv::avatar
