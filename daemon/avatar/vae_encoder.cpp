/*
 * Encodes RGB video into normalised latents through a causal 3D convolutional downsampler. The
 * video is first folded into channels by spatial patchify and moved to channels-last [B, T, H, W,
 * C], the layout every CausalConv3d, ResnetBlock3D and UNetMidBlock3D here expects. Residual
 * stages alternate with three stride-2 convolutions. The last convolution's output is trimmed to
 * latentChannels, shifted and scaled by the per-channel meanOfMeans and stdOfMeans, and returned
 * channels-first. Each stage runs with causal time padding, so a latent frame depends only on its
 * own and earlier input frames.
 */
#include "avatar/vae_encoder.hpp"

#include "avatar/errors.hpp"

namespace qv::avatar {

// Height and width are padded by k / 2 inside the convolution, but time is not: call pads time
// itself by repeating edge frames.
CausalConv3d::CausalConv3d(int inChannels, int outChannels, int k, int s, bool bias) : timeKernelSize(k) {
  conv = std::make_shared<Conv3d>(inChannels, outChannels, Triple{k, k, k}, Triple{s, s, s}, Triple{0, k / 2, k / 2},
                                  bias);
  registerModule("conv", conv.get());
}

array CausalConv3d::call(const array& x, bool causal) const {
  require(x.ndim() == 5 && x.shape(1) >= 1, "CausalConv3d: input must be [B, T, H, W, C] with T >= 1");
  const int k = timeKernelSize;
  // A kernel of 1 in time needs no frame padding.
  if (k < 2) return (*conv)(x);
  const int B = x.shape(0), T = x.shape(1), H = x.shape(2), W = x.shape(3), C = x.shape(4);
  array first = mx::slice(x, {0, 0, 0, 0, 0}, {B, 1, H, W, C});
  array padded = x;
  if (causal) {
    // Prepending k − 1 copies of frame 0 keeps each output frame from seeing later frames; with k
    // = 3 and stride 1, T frames grow to T + 2 and give T outputs.
    padded = mx::concatenate({mx::repeat(first, k - 1, 1), x}, 1);
  } else if (k >= 3) {
    array last = mx::slice(x, {0, T - 1, 0, 0, 0}, {B, T, H, W, C});
    const int n = (k - 1) / 2;
    padded = mx::concatenate({mx::repeat(first, n, 1), x, mx::repeat(last, n, 1)}, 1);
  }
  return (*conv)(padded);
}

LayerNormND::LayerNormND(int dim, float eps) {
  norm = std::make_shared<LayerNorm>(dim, eps, true);
  registerModule("norm", norm.get());
}

array LayerNormND::operator()(const array& x) const { return (*norm)(x); }

ResnetBlock3D::ResnetBlock3D(int in, int out, float eps) {
  // A negative out keeps the channel count of in.
  if (out < 0) out = in;
  conv1 = std::make_shared<CausalConv3d>(in, out, 3, 1, true);
  conv2 = std::make_shared<CausalConv3d>(out, out, 3, 1, true);
  registerModule("conv1", conv1.get());
  registerModule("conv2", conv2.get());
  // The shortcut projection exists only when channel counts differ; otherwise the input is added
  // back unchanged.
  if (in != out) {
    norm3 = std::make_shared<LayerNormND>(in, eps);
    convShortcut = std::make_shared<Conv3d>(in, out, Triple{1, 1, 1}, Triple{1, 1, 1}, Triple{0, 0, 0}, true);
    registerModule("norm3", norm3.get());
    registerModule("conv_shortcut", convShortcut.get());
  }
}

array ResnetBlock3D::call(const array& x, bool causal) const {
  // Each convolution is preceded by RMS normalisation over channels and SiLU.
  array h = conv1->call(silu(PixelNormOp::apply(x, -1)), causal);
  h = conv2->call(silu(PixelNormOp::apply(h, -1)), causal);
  array skip = x;
  if (norm3 && convShortcut) skip = (*convShortcut)((*norm3)(x));
  return mx::add(skip, h);
}

UNetMidBlock3D::UNetMidBlock3D(int channels, int numLayers) {
  std::vector<Module*> ptrs;
  for (int i = 0; i < numLayers; ++i) {
    resBlocks.push_back(std::make_shared<ResnetBlock3D>(channels, channels, 1e-6f));
    ptrs.push_back(resBlocks.back().get());
  }
  registerModuleList("res_blocks", ptrs);
}

array UNetMidBlock3D::call(const array& x, bool causal) const {
  array h = x;
  for (const auto& b : resBlocks) h = b->call(h, causal);
  return h;
}

// Normalises to unit root mean square along one axis in float32, with eps added before the root
// and no learned scale, then casts back to the input's element type.
array PixelNormOp::apply(const array& x, int axis) {
  array t = mx::astype(x, mx::float32);
  array ms = mx::mean(mx::multiply(t, t), std::vector<int>{axis}, true);
  array y = mx::multiply(t, mx::rsqrt(mx::add(ms, array(eps))));
  return mx::astype(y, x.dtype());
}

array patchify(const array& x, int p, int q) {
  require(p >= 1 && q >= 1, "patchify: patch sizes must be at least 1");
  // With no patching the input is returned before its rank is checked.
  if (p == 1 && q == 1) return x;
  require(x.ndim() == 5, "patchify: input must be [B, C, T, H, W]");
  const int B = x.shape(0), C = x.shape(1), T = x.shape(2), H = x.shape(3), W = x.shape(4);
  require(T % q == 0 && H % p == 0 && W % p == 0, "patchify: frame sizes are not multiples of the patch size");
  array t = mx::reshape(x, {B, C, T / q, q, H / p, p, W / p, p});
  // The channel axis becomes C, then time offset, then width offset, then height offset: the width
  // sub-pixel varies slower than the height one.
  t = mx::transpose(t, {0, 1, 3, 7, 5, 2, 4, 6});
  return mx::reshape(t, {B, C * q * p * p, T / q, H / p, W / p});
}

LTXVideoEncoder::LTXVideoEncoder(const LTXVideoEncoderConfig& c)
    : config(c), meanOfMeans(mx::zeros({c.latentChannels}, mx::float32)),
      stdOfMeans(mx::ones({c.latentChannels}, mx::float32)), latentChannels(c.latentChannels) {
  const int c0 = c.channels[0], c1 = c.channels[1], c2 = c.channels[2];
  // The input width 3·patchSize·patchSize matches what patchify yields for an RGB video.
  convIn = std::make_shared<CausalConv3d>(3 * patchSize * patchSize, c0, 3, 1, true);
  // One channel beyond latentChannels is produced and then sliced away in the forward pass.
  convOut = std::make_shared<CausalConv3d>(c2, c.latentChannels + 1, 3, 1, true);
  downBlock0 = std::make_shared<UNetMidBlock3D>(c0, c.midBlockLayers[0]);
  downBlock1 = std::make_shared<CausalConv3d>(c0, c0, 3, 2, true);
  downBlock2 = std::make_shared<ResnetBlock3D>(c0, c1, 1e-6f);
  downBlock3 = std::make_shared<UNetMidBlock3D>(c1, c.midBlockLayers[1]);
  downBlock4 = std::make_shared<CausalConv3d>(c1, c1, 3, 2, true);
  downBlock5 = std::make_shared<ResnetBlock3D>(c1, c2, 1e-6f);
  downBlock6 = std::make_shared<UNetMidBlock3D>(c2, c.midBlockLayers[2]);
  downBlock7 = std::make_shared<CausalConv3d>(c2, c2, 3, 2, true);
  downBlock8 = std::make_shared<UNetMidBlock3D>(c2, c.midBlockLayers[3]);
  downBlock9 = std::make_shared<UNetMidBlock3D>(c2, c.midBlockLayers[4]);
  // Registered so loaded statistics replace the zero means and unit deviations set above.
  registerParameter("meanOfMeans", &meanOfMeans);
  registerParameter("stdOfMeans", &stdOfMeans);
  registerModule("conv_in", convIn.get());
  registerModule("conv_out", convOut.get());
  registerModule("down_blocks_0", downBlock0.get());
  registerModule("down_blocks_1", downBlock1.get());
  registerModule("down_blocks_2", downBlock2.get());
  registerModule("down_blocks_3", downBlock3.get());
  registerModule("down_blocks_4", downBlock4.get());
  registerModule("down_blocks_5", downBlock5.get());
  registerModule("down_blocks_6", downBlock6.get());
  registerModule("down_blocks_7", downBlock7.get());
  registerModule("down_blocks_8", downBlock8.get());
  registerModule("down_blocks_9", downBlock9.get());
}

array LTXVideoEncoder::operator()(const array& video) const {
  // An unbatched [3, T, H, W] video gets a batch axis of 1.
  array v = video.ndim() == 4 ? mx::expand_dims(video, 0) : video;
  require(v.ndim() == 5 && v.shape(1) == 3, "LTXVideoEncoder: video must be [B, 3, T, H, W] or [3, T, H, W]");
  require(v.shape(0) >= 1 && v.shape(2) >= 1, "LTXVideoEncoder: video has no frames");
  array x = patchify(v, patchSize, 1);
  x = mx::transpose(x, {0, 2, 3, 4, 1});
  x = convIn->call(x, true);
  x = downBlock0->call(x, true);
  // Under ordinary convolution arithmetic this stride-2 stage maps T frames to (T − 1) / 2 + 1, so
  // 9 frames become 5, then 3, then 2 over the three downsamplings.
  x = downBlock1->call(x, true);
  x = downBlock2->call(x, true);
  x = downBlock3->call(x, true);
  x = downBlock4->call(x, true);
  x = downBlock5->call(x, true);
  x = downBlock6->call(x, true);
  x = downBlock7->call(x, true);
  x = downBlock8->call(x, true);
  x = downBlock9->call(x, true);
  x = convOut->call(silu(PixelNormOp::apply(x, -1)), true);
  x = mx::transpose(x, {0, 4, 1, 2, 3});
  const int B = x.shape(0), T = x.shape(2), H = x.shape(3), W = x.shape(4);
  // Drops the extra output channel.
  x = mx::slice(x, {0, 0, 0, 0, 0}, {B, latentChannels, T, H, W});
  const mx::Shape statShape = {1, latentChannels, 1, 1, 1};
  x = mx::divide(mx::subtract(x, mx::reshape(meanOfMeans, statShape)), mx::reshape(stdOfMeans, statShape));
  // Only batch element 0 is returned, as [latentChannels, T, H, W].
  return mx::squeeze(mx::slice(x, {0, 0, 0, 0, 0}, {1, latentChannels, T, H, W}), 0);
}

}  // namespace qv::avatar
