// ANEDecoder: the latent-to-video decoder of a model package, loaded from an
// MLX exported function and run on the CPU.
//
// The decoder package directory ("turbo_vaed_ane_384.mlpackage" in an
// extracted model) holds "decoder.mlxfn", a function exported with MLX's
// export_function: keyword input "latent" [1, 128, F, h, w], one output, the
// "video" [1, 3, T, H, W] (red, green, blue; T = 33 for F = 5; 32 pixels per
// latent cell) with values nominally in [-1, 1].
//
// The file is outside input, and MLX's importer and the graph it rebuilds
// trust it: a single changed byte can make running the function write out
// of bounds. So no function runs in this process before it has run, on a
// latent of the same shape, in a short-lived process of its own (the
// program quorvale-decoder-check, installed beside the daemon): a function
// that fails or crashes there is refused with DecoderLoadError. What the
// check cannot vouch for is a graph whose memory accesses depend on the
// latent's values; exported decoders hold none.
//
// Used from one thread at a time: construction on the loading thread,
// decoding on the pipeline's thread.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "avatar/module.hpp"
#include "avatar/pipeline_error.hpp"

namespace qv::avatar {

// The decoder cannot be loaded: the function file is missing, is not an MLX
// exported function, or fails or crashes its check.
class DecoderLoadError : public std::runtime_error {
 public:
  explicit DecoderLoadError(const std::string& what) : std::runtime_error(what) {}
};

class ANEDecoder {
 public:
  // File name of the exported function inside a decoder package directory.
  static constexpr const char* kFunctionFileName = "decoder.mlxfn";

  // Name of the check program, looked for in $QUORVALE_DECODER_CHECK (a
  // path), beside the running executable, then in the build tree.
  static constexpr const char* kCheckProgramName = "quorvale-decoder-check";

  // Environment variable through which the check program is told the
  // process id of the process that started it: the check ends at once when
  // that process is no longer its parent, and is killed when it ends.
  static constexpr const char* kCheckParentEnv = "QUORVALE_DECODER_CHECK_PARENT";

  // Exit statuses of the check program besides 0 (the function runs):
  // anything else is a crash.
  static constexpr int kCheckImportFailed = 2;  // the function cannot be imported
  static constexpr int kCheckRunFailed = 3;     // running it fails
  static constexpr int kCheckUsage = 4;         // wrong arguments

  // `path`: the package directory (any directory name, "….mlpackage" or
  // "….mlmodelc"), or the ".mlxfn" file itself. The function is imported in
  // the check process, and, when `latentShape` is given, also run there on
  // zeros of that shape ([1, 128, F, h, w], the shape decode() will be
  // given). Throws DecoderLoadError.
  explicit ANEDecoder(const std::string& path, std::optional<mx::Shape> latentShape = std::nullopt);

  // Imports without a check process: only for the check program itself.
  struct Unchecked {};
  ANEDecoder(const std::string& path, Unchecked);
  ~ANEDecoder();
  ANEDecoder(const ANEDecoder&) = delete;
  ANEDecoder& operator=(const ANEDecoder&) = delete;

  // latent [128, F, h, w] or [1, 128, F, h, w], any float type -> the video
  // [1, 3, T, H, W] as float32, evaluated. A latent of a shape that has not
  // been checked yet is checked first (a refusal is a prediction failure
  // whose underlying error is the DecoderLoadError). Fails with
  // PipelineError, in this order: coremlBufferAllocationFailed (the input
  // cannot be materialised),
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

  // For the check process: builds the function's graph for `latent` without
  // running it, and compares the shape the file records for every array
  // with the shape its operation gives for its inputs (where MLX can say).
  // A file that lies about a shape would make the operation write past its
  // output: DecoderLoadError names the operation.
  void verifyGraph(const mx::array& latent) const;

  // Tries the function file in a check process: imports it and, with a
  // shape, runs it once on zeros of that shape. Throws DecoderLoadError with
  // the reason when the check fails, crashes or does not end in time.
  static void check(const std::string& functionPath, const std::optional<mx::Shape>& latentShape);

 private:
  void locate(const std::string& path);
  void import();

  std::unique_ptr<mx::ImportedFunction> function_;
  std::string functionPath_;
  int resolution_ = 512;
  bool checksShapes_ = true;  // false for an unchecked decoder
  mutable std::mutex checkedMutex_;
  mutable std::set<std::vector<int>> checkedShapes_;
  mutable std::map<std::vector<int>, std::exception_ptr> refusedShapes_;  // tried once
};

}  // namespace qv::avatar
