// ANEDecoder: the latent-to-video decoder of a model package, loaded from an
// MLX exported function and run on the CPU.
//
// The decoder package directory ("turbo_vaed_ane_384.mlpackage" in an
// extracted model) holds "decoder.mlxfn", a function exported with MLX's
// export_function: keyword input "latent" [1, 128, F, h, w], one output, the
// "video" [1, 3, T, H, W] (red, green, blue; T = 33 for F = 5; 32 pixels per
// latent cell) with values nominally in [-1, 1].
//
// Used from one thread at a time: construction on the loading thread,
// decoding on the pipeline's thread.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "avatar/module.hpp"
#include "avatar/pipeline_error.hpp"

namespace qv::avatar {

// The decoder cannot be loaded: the function file is missing or is not an
// MLX exported function.
class DecoderLoadError : public std::runtime_error {
 public:
  explicit DecoderLoadError(const std::string& what) : std::runtime_error(what) {}
};

class ANEDecoder {
 public:
  // File name of the exported function inside a decoder package directory.
  static constexpr const char* kFunctionFileName = "decoder.mlxfn";

  // `path`: the package directory (any directory name, "….mlpackage" or
  // "….mlmodelc"), or the ".mlxfn" file itself. Throws DecoderLoadError.
  explicit ANEDecoder(const std::string& path);
  ~ANEDecoder();
  ANEDecoder(const ANEDecoder&) = delete;
  ANEDecoder& operator=(const ANEDecoder&) = delete;

  // latent [128, F, h, w] or [1, 128, F, h, w], any float type -> the video
  // [1, 3, T, H, W] as float32, evaluated. Fails with PipelineError, in this
  // order: coremlBufferAllocationFailed (the input cannot be materialised),
  // coremlPredictionFailed (the function fails, e.g. on a latent of another
  // shape than the one it was exported for), coremlOutputMissing("video")
  // (the function returns nothing), coremlUnsupportedDataType (an output
  // type other than float16 or float32; see dataTypeRawValue).
  mx::array decode(const mx::array& latent) const;

  // 384 if the path contains "384", else 448 if it contains "448", else 512.
  int resolution() const noexcept { return resolution_; }
  // The exported function's file.
  const std::string& functionPath() const noexcept { return functionPath_; }

  // Raw value reported for an output element type: (category << 16) | bits,
  // category 1 float, 2 signed integer, 3 unsigned integer, 4 bool,
  // 5 brain float, 6 complex (float64 -> 65600, float32 -> 65568,
  // float16 -> 65552, int32 -> 131104).
  static int64_t dataTypeRawValue(mx::Dtype dtype);

 private:
  std::unique_ptr<mx::ImportedFunction> function_;
  std::string functionPath_;
  int resolution_ = 512;
};

}  // namespace qv::avatar
