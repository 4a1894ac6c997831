#include "private_directory.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <string>
#include <system_error>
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

// Run by /bin/sh with $1 the daemon's pid and $2 the directory: waits until
// the daemon has ended (its process gone, or a zombie with no other thread
// left: its first thread turns zombie while the others still free its
// memory and files), then becomes "rm -rf -- $2". Removing the files while
// the daemon still has one open would leave the daemon's own end to free
// that file's blocks, which at real size holds its end up by a second or
// more; after it, the remover pays for all of it. The pid and the path are
// the script's arguments, never part of its text.
constexpr const char* kRemoveAfterExit =
    "while [ -e \"/proc/$1\" ]; do "
    "z= n=; "
    "while read -r k v _; do case $k in State:) z=$v ;; Threads:) n=$v ;; esac; done "
    "< \"/proc/$1/status\" || break; "
    "if [ \"$z\" = X ] || { [ \"$z\" = Z ] && [ \"${n:-1}\" -le 1 ]; }; then break; fi; "
    "sleep 0.01; "
    "done; "
    "exec rm -rf -- \"$2\"";

// Starts the remover described at `removeAll`; whether it started.
bool startRemoval(const std::string& path, int lockFd) {
  const char* sh = "/bin/sh";
  if (::access(sh, X_OK) != 0) return false;
  // The lock goes to the remover as its descriptor 3: a duplicate above the
  // standard streams that is not closed on exec (dup2 onto 3 keeps it open).
  const int passed = ::fcntl(lockFd, F_DUPFD, 10);
  if (passed < 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, passed, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string pid = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(kRemoveAfterExit),
                  const_cast<char*>("sh"), const_cast<char*>(pid.c_str()), const_cast<char*>(path.c_str()),
                  nullptr};
  // Its commands from the system's folders, whatever this process was given.
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("LC_ALL=C"), nullptr};
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, sh, &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(passed);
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
  return PrivateDirectory(given, inheritedLockOf(given));
}

void PrivateDirectory::removeIfEmpty() const {
  struct stat st {};
  if (!ownDirectory(path_, &st)) return;
  ::rmdir(path_.c_str());  // fails, and changes nothing, unless it is empty
}

void PrivateDirectory::removeAll() const {
  struct stat st {};
  if (!proven() || !ownDirectory(path_, &st)) {
    removeIfEmpty();
    return;
  }
  if (startRemoval(path_, lockFd_)) return;
  // Removed here, then. The load goes on meanwhile and may add a file
  // between the removal of a folder's entries and the folder itself, hence
  // a few passes; once the directory is gone nothing can be made in it.
  for (int pass = 0; pass < 3 && ownDirectory(path_, &st); ++pass) {
    std::error_code ec;
    try {
      std::filesystem::remove_all(path_, ec);
    } catch (const std::exception&) {  // out of memory
      return;
    }
  }
}

}  // namespace qv::daemon
