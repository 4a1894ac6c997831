/*
 * Out-of-line constructors of the library's error types, and checkedDim, which turns a size
 * product that cannot be an int dimension into a PreconditionError.
 */
#include "avatar/errors.hpp"

#include <cstdint>
#include <limits>
#include <utility>

namespace qv::avatar {

PreconditionError::PreconditionError(const std::string& what) : std::invalid_argument(what) {}
WeightFileError::WeightFileError(const std::string& what) : std::runtime_error(what) {}
ReleasedWeightError::ReleasedWeightError(const std::string& what, std::string key)
    : PreconditionError(what + "; to read, save or change the weights, load the model with QUORVALE_COMPUTE_TYPE=float32"),
      key_(std::move(key)) {}

int checkedDim(long long a, long long b, const char* what) {
  long long r = 0;
  // 65536 × 65536 = 4294967296 fits a long long but exceeds INT32_MAX, so it throws; a negative
  // factor throws before any multiplication.
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r) || r > std::numeric_limits<int32_t>::max())
    throw PreconditionError(std::string(what) + ": size overflow");
  return static_cast<int>(r);
}

}  // namespace qv::avatar
