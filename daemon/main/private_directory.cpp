#include "private_directory.hpp"

#include "avatar/program_path.hpp"
#include "removal/remove_by_identity.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

extern char** environ;

namespace qv::daemon {

namespace {

// The directory itself, if it is one of this user's and not a symbolic
// link (a trailing slash would make lstat follow a link).
bool ownDirectory(const std::string& path, struct stat* st) {
  if (path.empty() || path.back() == '/') return false;
  return ::lstat(path.c_str(), st) == 0 && S_ISDIR(st->st_mode) && st->st_uid == ::geteuid();
}

// The descriptors this process has open, other than the standard streams.
template <typename F>
void forEachDescriptor(F f) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;  // no proof without them
  const int own = ::dirfd(fds);
  while (dirent* e = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
    if (!f(static_cast<int>(fd))) break;
  }
  ::closedir(fds);
}

// Starts the remover described at `removeAll`; whether it started.
bool startRemover(const std::string& path, int lockFd) {
  if (!usableDirectoryPath(path)) return false;  // it would refuse it
#ifdef QV_REMOVER_BUILD_PATH
  const std::string program = programBesideSelf(kRemoverProgramName, QV_REMOVER_BUILD_PATH);
#else
  const std::string program = programBesideSelf(kRemoverProgramName, nullptr);
#endif
  if (program.empty()) return false;
  // The lock and this process's descriptor go to the remover as its
  // descriptors 3 and 4: duplicates above both numbers first, so that
  // neither is overwritten before it is passed on (dup2 onto another
  // number clears close-on-exec).
  const int passedLock = ::fcntl(lockFd, F_DUPFD_CLOEXEC, 10);
  if (passedLock < 0) return false;
  const int self = openOwnProcessDescriptor();
  const int passedSelf = self < 0 ? -1 : ::fcntl(self, F_DUPFD_CLOEXEC, 10);
  if (self >= 0) ::close(self);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, passedLock, 3);
  if (passedSelf >= 0) posix_spawn_file_actions_adddup2(&actions, passedSelf, 4);
  posix_spawn_file_actions_addclosefrom_np(&actions, passedSelf >= 0 ? 5 : 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Without a process descriptor (a system without them) it deletes at
  // once; this process ends right after.
  char* argv[] = {const_cast<char*>(kRemoverProgramName), const_cast<char*>("3"), const_cast<char*>(path.c_str()),
                  passedSelf >= 0 ? const_cast<char*>("4") : nullptr, nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("LC_ALL=C"), nullptr};
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, program.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(passedLock);
  if (passedSelf >= 0) ::close(passedSelf);
  return rc == 0;
}

// The descriptor inherited from the parent that refers to the directory at
// `path` and holds its lock; -1 when there is none (or `path` is no
// directory of this user's, or a link).
int inheritedLockOf(const std::string& path) {
  struct stat dir {};
  if (!ownDirectory(path, &dir)) return -1;
  int found = -1;
  forEachDescriptor([&](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dir.st_dev && st.st_ino == dir.st_ino) {
      found = fd;
      return false;
    }
    return true;
  });
  if (found < 0) return -1;
  // Someone holds the lock: a descriptor of our own cannot take it...
  const int probe = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (probe < 0) return -1;
  const bool held = ::flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(probe);  // (and lets go of the lock if it took it)
  if (!held) return -1;
  // ... and the holder is the inherited descriptor (taking a lock that it
  // holds changes nothing; another holder's would be refused).
  if (::flock(found, LOCK_EX | LOCK_NB) != 0) return -1;
  // The daemon's alone from here on: no program it starts inherits it.
  ::fcntl(found, F_SETFD, FD_CLOEXEC);
  return found;
}

}  // namespace

PrivateDirectory PrivateDirectory::fromEnvironment() {
  const char* given = std::getenv(kPrivateTmpdirEnv);
  const char* tmpdir = std::getenv("TMPDIR");
  if (given == nullptr || tmpdir == nullptr || *given == '\0' || std::strcmp(given, tmpdir) != 0) return {};
  std::string path = given;
  if (path.front() != '/') {
    // Relative to the working directory the daemon starts in: made
    // absolute, so that it still names the directory wherever the daemon
    // or its remover go.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    path = std::string(cwd) + (cwd[1] == '\0' ? "" : "/") + path;
  }
  return PrivateDirectory(path, inheritedLockOf(path));
}

void PrivateDirectory::removeIfEmpty() const {
  if (proven()) {
    // Only if empty, and only where it still is at its path.
    if (isEmptyDirectory(lockFd_)) removeDirectoryAt(lockFd_, path_);
    return;
  }
  struct stat st {};
  if (!ownDirectory(path_, &st)) return;
  ::rmdir(path_.c_str());  // fails, and changes nothing, unless it is empty
}

void PrivateDirectory::removeAll() const {
  if (!proven()) {
    removeIfEmpty();
    return;
  }
  if (startRemover(path_, lockFd_)) return;
  // Deleted here, then, the same way. The load goes on meanwhile and may
  // add files; the deletion makes passes while it finds more.
  try {
    removeByIdentity(lockFd_, path_);
  } catch (const std::exception&) {  // out of memory
  }
}

}  // namespace qv::daemon
