/*
 * Builds the what() text for each PipelineError case and stores the case's payload. describeError
 * turns any exception_ptr into text by rethrowing it, and withUnderlying puts that text after the
 * case name. The factories that carry a payload build the text first and then move the payload
 * into its field.
 */
#include "avatar/pipeline_error.hpp"

namespace qv::avatar {

std::string describeError(const std::exception_ptr& error) {
  // A null pointer holds no exception, and rethrowing it would be undefined, so it is answered
  // before the try.
  if (!error) return "no error";
  try {
    // Rethrowing is the only way to reach the held object's type; what() is copied into the
    // returned string before the handler ends.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace {

// Example: the name preprocessFailed with an underlying std::runtime_error("bad file") gives
// PipelineError.preprocessFailed(underlying: bad file).
std::string withUnderlying(const char* name, const std::exception_ptr& u) {
  return std::string("PipelineError.") + name + "(underlying: " + describeError(u) + ")";
}

}  // namespace

PipelineError PipelineError::vaeEncoderLoadFailed(std::exception_ptr underlying) {
  // The text is built from underlying before it is moved into the field, because the move leaves
  // the parameter null.
  PipelineError e(Case::vaeEncoderLoadFailed, withUnderlying("vaeEncoderLoadFailed", underlying));
  e.underlying_ = std::move(underlying);
  return e;
}

PipelineError PipelineError::preprocessFailed(std::exception_ptr underlying) {
  PipelineError e(Case::preprocessFailed, withUnderlying("preprocessFailed", underlying));
  e.underlying_ = std::move(underlying);
  return e;
}

PipelineError PipelineError::coremlBufferAllocationFailed(std::vector<int64_t> shape) {
  std::string text = "PipelineError.coremlBufferAllocationFailed(shape: [";
  // Example: shape {1, 3, 4} gives shape: [1, 3, 4]; an empty shape gives shape: [].
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  PipelineError e(Case::coremlBufferAllocationFailed, text + "])");
  e.shape_ = std::move(shape);
  return e;
}

PipelineError PipelineError::coremlPredictionFailed(std::exception_ptr underlying) {
  PipelineError e(Case::coremlPredictionFailed, withUnderlying("coremlPredictionFailed", underlying));
  e.underlying_ = std::move(underlying);
  return e;
}

PipelineError PipelineError::coremlOutputMissing(std::string key) {
  PipelineError e(Case::coremlOutputMissing, "PipelineError.coremlOutputMissing(key: \"" + key + "\")");
  e.key_ = std::move(key);
  return e;
}

PipelineError PipelineError::coremlUnsupportedDataType(int64_t rawValue) {
  PipelineError e(Case::coremlUnsupportedDataType,
                  "PipelineError.coremlUnsupportedDataType(rawValue: " + std::to_string(rawValue) + ")");
  e.rawValue_ = rawValue;
  return e;
}

PipelineError PipelineError::pipelineNotReady() {
  return PipelineError(Case::pipelineNotReady, "PipelineError.pipelineNotReady");
}

PipelineError PipelineError::vaeEncoderMissingWeightsPath() {
  return PipelineError(Case::vaeEncoderMissingWeightsPath, "PipelineError.vaeEncoderMissingWeightsPath");
}

}  // namespace qv::avatar
