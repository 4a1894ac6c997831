// PipelineError: the failure type of the pipeline operations, the identity
// swap and the decoder. Its cases, in this order, carry payloads and no text
// of their own; what() names the case and its payload (and the underlying
// error's text where there is one).
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::avatar {

class PipelineError : public std::runtime_error {
 public:
  enum class Case {
    vaeEncoderLoadFailed,          // underlying: the loader's error
    preprocessFailed,              // underlying: the image preprocessing error
    coremlBufferAllocationFailed,  // shape
    coremlPredictionFailed,        // underlying: the decoder's error
    coremlOutputMissing,           // key
    coremlUnsupportedDataType,     // rawValue
    pipelineNotReady,
    vaeEncoderMissingWeightsPath,
  };

  static PipelineError vaeEncoderLoadFailed(std::exception_ptr underlying);
  static PipelineError preprocessFailed(std::exception_ptr underlying);
  static PipelineError coremlBufferAllocationFailed(std::vector<int64_t> shape);
  static PipelineError coremlPredictionFailed(std::exception_ptr underlying);
  static PipelineError coremlOutputMissing(std::string key);
  static PipelineError coremlUnsupportedDataType(int64_t rawValue);
  static PipelineError pipelineNotReady();
  static PipelineError vaeEncoderMissingWeightsPath();

  Case kind() const noexcept { return case_; }
  // The wrapped error (null for cases without one); rethrow it to inspect it.
  const std::exception_ptr& underlying() const noexcept { return underlying_; }
  const std::vector<int64_t>& shape() const noexcept { return shape_; }
  const std::string& key() const noexcept { return key_; }
  int64_t rawValue() const noexcept { return rawValue_; }

 private:
  PipelineError(Case c, const std::string& what) : std::runtime_error(what), case_(c) {}
  Case case_;
  std::exception_ptr underlying_;
  std::vector<int64_t> shape_;
  std::string key_;
  int64_t rawValue_ = 0;
};

// The description text of any error held in an exception_ptr ("unknown
// error" for one that is not a std::exception).
std::string describeError(const std::exception_ptr& error);

}  // namespace qv::avatar
