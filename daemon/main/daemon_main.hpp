// The daemon's process: start-up, the request loop on standard input and
// the shutdown sequence. Never returns: the process ends with status 0 on
// every path that the daemon itself ends.
#pragma once

#include "facade.hpp"

namespace qv::daemon {

[[noreturn]] void runDaemon(FacadeFactory factory);

}  // namespace qv::daemon
