#include "avatar/ane_decoder.hpp"

#include <filesystem>
#include <system_error>
#include <unordered_set>

#include <mlx/primitives.h>

namespace qv::avatar {

namespace fs = std::filesystem;

namespace {

int resolutionFromPath(const std::string& path) {
  if (path.find("384") != std::string::npos) return 384;
  if (path.find("448") != std::string::npos) return 448;
  return 512;
}

// An imported function builds its graph on the stream it was exported from,
// and MLX streams belong to the thread that made them: on any other thread
// (the pipeline's, or any thread once another one took that stream index)
// evaluation fails with "There is no Stream(cpu, 0) in current thread". The
// freshly built graph is moved onto this thread's default CPU stream.
void moveToCurrentThread(const std::vector<mx::array>& outputs) {
  const mx::Stream here = mx::default_stream(mx::Device::cpu);
  std::vector<mx::array> stack(outputs.begin(), outputs.end());
  std::unordered_set<std::uintptr_t> seen;
  while (!stack.empty()) {
    mx::array a = stack.back();
    stack.pop_back();
    if (a.status() != mx::array::Status::unscheduled || !a.has_primitive() || !seen.insert(a.id()).second) continue;
    auto& stream = const_cast<mx::Stream&>(a.primitive().stream());
    if (stream.device == mx::Device::cpu) stream = here;
    for (const mx::array& in : a.inputs()) stack.push_back(in);
  }
}

}  // namespace

ANEDecoder::ANEDecoder(const std::string& path) : resolution_(resolutionFromPath(path)) {
  std::error_code ec;
  const bool isDir = fs::is_directory(path, ec);
  functionPath_ = isDir ? (fs::path(path) / kFunctionFileName).string() : path;
  if (!fs::is_regular_file(functionPath_, ec))
    throw DecoderLoadError("ANEDecoder: decoder function not found — " + functionPath_);
  try {
    function_ = std::make_unique<mx::ImportedFunction>(mx::import_function(functionPath_));
  } catch (const std::exception& e) {
    throw DecoderLoadError("ANEDecoder: not an MLX exported function — " + functionPath_ + " (" + e.what() + ")");
  }
}

ANEDecoder::~ANEDecoder() = default;

int64_t ANEDecoder::dataTypeRawValue(mx::Dtype dtype) {
  int64_t category = 0;
  switch (mx::kindof(dtype)) {
    case mx::Dtype::Kind::f: category = 1; break;
    case mx::Dtype::Kind::i: category = 2; break;
    case mx::Dtype::Kind::u: category = 3; break;
    case mx::Dtype::Kind::b: category = 4; break;
    case mx::Dtype::Kind::V: category = 5; break;
    case mx::Dtype::Kind::c: category = 6; break;
  }
  return (category << 16) | static_cast<int64_t>(dtype.size() * 8);
}

mx::array ANEDecoder::decode(const mx::array& latent) const {
  // 1-3. The input: float32 (the compute type on the CPU), with a batch axis.
  mx::array x = mx::astype(latent, mx::float32);
  if (x.ndim() == 4) x = mx::expand_dims(x, 0);
  try {
    mx::eval(x);
  } catch (...) {
    std::vector<int64_t> shape(x.shape().begin(), x.shape().end());
    throw PipelineError::coremlBufferAllocationFailed(std::move(shape));
  }
  // 4-5. Run the function; MLX evaluates lazily, so evaluation belongs here.
  std::vector<mx::array> outputs;
  try {
    outputs = (*function_)(mx::Kwargs{{"latent", x}});
    moveToCurrentThread(outputs);
    if (!outputs.empty()) mx::eval(outputs);
  } catch (...) {
    throw PipelineError::coremlPredictionFailed(std::current_exception());
  }
  // 6. The video is the function's (first) output.
  if (outputs.empty()) throw PipelineError::coremlOutputMissing("video");
  const mx::array& video = outputs.front();
  // 7-9. float16 is widened, float32 taken as it is, anything else refused.
  if (video.dtype() == mx::float32) return video;
  if (video.dtype() != mx::float16) throw PipelineError::coremlUnsupportedDataType(dataTypeRawValue(video.dtype()));
  mx::array out = mx::astype(video, mx::float32);
  mx::eval(out);
  return out;
}

}  // namespace qv::avatar
