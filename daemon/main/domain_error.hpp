// The daemon's errors without a type of their own (see avatar/domain_error.hpp).
#pragma once

#include "avatar/domain_error.hpp"

namespace qv::daemon {

using avatar::DomainError;

// An error of the operating system (errno) as a DomainError of domain "POSIX".
DomainError posixError(int err);

}  // namespace qv::daemon
