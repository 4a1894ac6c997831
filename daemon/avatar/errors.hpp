// Error types of the network library.
#pragma once

#include <stdexcept>
#include <string>

namespace qv::avatar {

// A caller broke a precondition of a network operation (a shape that does not
// fit, a count out of range). Thrown instead of ending the process so that the
// daemon can answer the request with an error.
class PreconditionError : public std::invalid_argument {
 public:
  explicit PreconditionError(const std::string& what);
};

// A weight file is not what it claims to be (truncated, malformed header,
// offsets outside the file, sizes that do not fit the shapes).
class WeightFileError : public std::runtime_error {
 public:
  explicit WeightFileError(const std::string& what);
};

// A use of a weight whose float32 values were released when its packed
// bfloat16 copy was made (ops::packProductWeights): reading, saving, casting
// or replacing it, or using one layer of a joined product on its own. The
// text starts with `what`, which names the weight by its key path (key());
// the way to keep the weights follows it.
class ReleasedWeightError : public PreconditionError {
 public:
  ReleasedWeightError(const std::string& what, std::string key);
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// Throws PreconditionError(message) unless cond holds.
inline void require(bool cond, const char* message) {
  if (!cond) throw PreconditionError(message);
}
inline void require(bool cond, const std::string& message) {
  if (!cond) throw PreconditionError(message);
}

// Overflow-checked product of sizes; throws PreconditionError when the result
// does not fit an array dimension.
int checkedDim(long long a, long long b, const char* what);

}  // namespace qv::avatar
