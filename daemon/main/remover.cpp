// quorvale-tessiloran-remover: deletes a daemon's private directory, by what
// it is, once the daemon has ended.
//
//     quorvale-tessiloran-remover DIR_FD PATH [PIDFD]
//
// DIR_FD   an inherited descriptor of the directory (opened O_RDONLY |
//          O_DIRECTORY), which holds the directory's lock (flock); kept
//          open, and so the lock held, until the remover is done.
// PATH     the absolute path at which the directory was made.
// PIDFD    an inherited process descriptor (pidfd_open) of a process whose
//          end to await first (the daemon, handed over to be killed), for
//          kRemoverWaitBound at most: one still alive then is killed
//          through the descriptor and awaited kKilledProcessWaitBound more.
//          Nothing is deleted before its end; a process that outlives both
//          bounds keeps its directory (exit status 1).
//
// The directory's contents are deleted through DIR_FD, so only the
// directory whose lock is held loses its files, wherever it is now; the
// emptied directory itself is removed only if PATH, or a temporary name of
// PATH that a removal cut short left it under, still leads to it (see
// removal/remove_by_identity.hpp). Every other inherited descriptor is closed.
// Nothing is written. Exit status: 0 once all of the directory is gone, 1
// when something remained, 2 on a bad command line (DIR_FD not a directory
// of the effective user's, PIDFD no process descriptor, PATH not absolute,
// another holder of the directory's lock), with nothing done.
//
// Spawners start it in a session of its own, so signals meant for their
// process group (a terminal's Ctrl-C, a kill of the group) do not reach
// it; a hang-up and a broken pipe are ignored, SIGTERM and SIGINT end it.
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "removal/remove_by_identity.hpp"

namespace {

using namespace qv::daemon;

// Closes the descriptors from `from` up to `to` (both included).
void closeRange(unsigned from, unsigned to) {
  if (from > to) return;
  if (::syscall(SYS_close_range, from, to, 0) == 0) return;
  for (unsigned fd = from; fd <= to && fd < 65536; ++fd) ::close(static_cast<int>(fd));
}

// Every descriptor above the standard streams but `keepA` and `keepB`
// (-1: none).
void closeAllBut(int keepA, int keepB) {
  if (keepA > keepB) std::swap(keepA, keepB);
  unsigned next = 3;
  for (int keep : {keepA, keepB}) {
    if (keep < 3) continue;
    closeRange(next, static_cast<unsigned>(keep) - 1);
    next = static_cast<unsigned>(keep) + 1;
  }
  closeRange(next, UINT_MAX);
}

// Standard streams that are missing are opened on /dev/null, so that no
// descriptor opened later takes their place.
void standardStreamsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  standardStreamsOpen();
  if (argc != 3 && argc != 4) return 2;
  const std::optional<int> dirFd = parseDescriptorNumber(argv[1]);
  const std::string path = argv[2];
  std::optional<int> pidFd;
  if (argc == 4) {
    pidFd = parseDescriptorNumber(argv[3]);
    if (!pidFd || *pidFd <= STDERR_FILENO || *pidFd == dirFd || !isProcessDescriptor(*pidFd)) return 2;
  }
  // A directory of ours whose lock is ours, or nobody's (then taken here);
  // another holder of it is at this directory already.
  if (!dirFd || *dirFd <= STDERR_FILENO || !claimForRemoval(*dirFd, path)) return 2;
  closeAllBut(*dirFd, pidFd.value_or(-1));
  // Holding no folder but the directory (and the root) while it waits.
  if (::chdir("/") != 0) {
  }
  if (pidFd) {
    const bool ended = awaitOrEndProcess(*pidFd, kRemoverWaitBound, kKilledProcessWaitBound);
    ::close(*pidFd);
    if (!ended) return 1;  // never a live process's directory
  }
  return removeByIdentity(*dirFd, path) ? 0 : 1;
}
