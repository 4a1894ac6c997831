#include "avatar/errors.hpp"

namespace qv::avatar {

PreconditionError::PreconditionError(const std::string& what) : std::invalid_argument(what) {}
WeightFileError::WeightFileError(const std::string& what) : std::runtime_error(what) {}

}  // namespace qv::avatar
