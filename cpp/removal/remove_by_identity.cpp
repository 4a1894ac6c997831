#include "removal/remove_by_identity.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace qv::daemon {

namespace {

// Passes over a directory while each removes something (a writer may still
// be adding files to it).
constexpr int kPasses = 8;
// Fresh names tried before giving up on one move.
constexpr int kNameTries = 16;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// 16 hexadecimal digits nobody else knows.
std::string randomHex() {
  uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    value = (uint64_t(::getpid()) << 40) ^ uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 20) ^
            reinterpret_cast<uintptr_t>(&value);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// renameat2 with RENAME_NOREPLACE; on a file system without it, a plain
// rename when `mayReplace` allows one (an empty directory at `to` would go).
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to, bool mayReplace) {
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  if ((errno == EINVAL || errno == ENOSYS) && mayReplace) return ::renameat(fromDir, from, toDir, to);
  return -1;
}

// A fresh descriptor of the directory `dirFd` refers to, for reading it
// from its beginning (a duplicate would share the held descriptor's
// position).
DIR* openForReading(int dirFd) {
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return dir;
}

bool isEmpty(int dirFd) {
  DIR* dir = openForReading(dirFd);
  if (dir == nullptr) return false;
  bool empty = true;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (!isDotOrDotDot(e->d_name)) {
      empty = false;
      break;
    }
  }
  if (empty && errno != 0) empty = false;  // could not read it all
  ::closedir(dir);
  return empty;
}

// One emptying of the directory `root_` (see removeContents): its entries
// are removed one by one; a subdirectory is emptied one level deep (its
// files unlinked, its own subdirectories moved up into root_ under fresh
// names, each handled right after) and then removed. So at most two
// directories are open at a time, and nothing grows with the tree but the
// counter of the fresh names.
class Emptier {
 public:
  Emptier(int root, dev_t device) : root_(root), device_(device), prefix_(".quorvale-removing-" + randomHex() + "-") {}

  // One pass over root_; whether it removed or moved anything.
  bool pass() {
    progress_ = false;
    DIR* dir = openForReading(root_);
    if (dir == nullptr) return false;
    while (dirent* e = ::readdir(dir)) {
      if (isDotOrDotDot(e->d_name)) continue;
      removeEntry(e->d_name, e->d_type);
      while (nextToDo_ < nextFresh_) removeEntry(freshName(nextToDo_++).c_str(), DT_DIR);
    }
    ::closedir(dir);
    return progress_;
  }

 private:
  std::string freshName(uint64_t n) const { return prefix_ + std::to_string(n); }

  // Unlinks `name` of `dir` if it is no directory; whether it was one
  // (or is one now).
  bool unlinkUnlessDirectory(int dir, const char* name, unsigned char type) {
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;  // gone meanwhile
      if (S_ISDIR(st.st_mode)) return true;
    } else if (type == DT_DIR) {
      return true;
    }
    if (::unlinkat(dir, name, 0) == 0) {
      progress_ = true;
      return false;
    }
    return errno == EISDIR;  // made a directory meanwhile
  }

  void removeEntry(const char* name, unsigned char type) {
    if (!unlinkUnlessDirectory(root_, name, type)) return;
    // A directory: gone at once when it is empty.
    if (::unlinkat(root_, name, AT_REMOVEDIR) == 0) {
      progress_ = true;
      return;
    }
    if (errno != ENOTEMPTY && errno != EEXIST) return;  // a mount point, no permission, gone...
    const int fd = ::openat(root_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != device_) {  // another file system's: stays
      ::close(fd);
      return;
    }
    DIR* sub = ::fdopendir(fd);
    if (sub == nullptr) {
      ::close(fd);
      return;
    }
    while (dirent* e = ::readdir(sub)) {
      if (isDotOrDotDot(e->d_name)) continue;
      if (unlinkUnlessDirectory(fd, e->d_name, e->d_type)) moveUp(fd, e->d_name);
    }
    ::closedir(sub);
    if (::unlinkat(root_, name, AT_REMOVEDIR) == 0) progress_ = true;
  }

  // Moves the directory `name` of `dir` into root_ under the next fresh
  // name (a mount point cannot be moved, and stays).
  void moveUp(int dir, const char* name) {
    for (int i = 0; i < kNameTries; ++i) {
      const std::string fresh = freshName(nextFresh_);
      // Whatever else may be in root_ goes too: replacing it is no loss.
      if (renameNoReplace(dir, name, root_, fresh.c_str(), true) == 0) {
        ++nextFresh_;
        progress_ = true;
        return;
      }
      if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR) return;
      // The name is taken: a later name (the taken one is handled too).
      ++nextFresh_;
    }
  }

  const int root_;
  const dev_t device_;
  const std::string prefix_;
  uint64_t nextFresh_ = 0;  // the next fresh name to give
  uint64_t nextToDo_ = 0;   // the next fresh name to handle
  bool progress_ = false;
};

}  // namespace

bool isOwnDirectory(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool claimForRemoval(int dirFd, const std::string& path) {
  if (!isOwnDirectory(dirFd) || !usableDirectoryPath(path)) return false;
  // Ours (the same open file description), or nobody's; a file system
  // without locks has no other holder either.
  return ::flock(dirFd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

bool removeContents(int dirFd) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  Emptier emptier(dirFd, st.st_dev);
  for (int pass = 0; pass < kPasses; ++pass) {
    const bool progress = emptier.pass();
    if (isEmpty(dirFd)) return true;
    if (!progress) return false;
  }
  return isEmpty(dirFd);
}

namespace {

std::atomic<RemovalHook> removalHook{nullptr};
std::atomic<void*> removalHookContext{nullptr};

void atStep(RemovalStep step, const std::string& name) {
  if (RemovalHook hook = removalHook.load()) hook(step, name, removalHookContext.load());
}

const std::string kTemporaryTag = ".removing-";

// Whether `name` is one of the temporary names of `base`: the base, or its
// start cut so that the whole name fits NAME_MAX, then ".removing-".
bool isTemporaryNameOf(const std::string& name, const std::string& base) {
  for (size_t at = name.find(kTemporaryTag, 1); at != std::string::npos && at <= base.size();
       at = name.find(kTemporaryTag, at + 1)) {
    if (name.compare(0, at, base, 0, at) == 0 && (at == base.size() || name.size() == NAME_MAX)) return true;
  }
  return false;
}

// Removes the directory named `name` in `parent` if it is the `held` one
// and empty. Compared before anything is moved (anything else stays where
// it is); then renamed to a fresh temporary name of `base` and compared
// again there (nothing can be swapped in between), removed if it is the
// same and empty, and otherwise renamed back to `name`, never replacing
// anything put there meanwhile. `elsewhere`: `name` does not lead to the
// held directory (any more).
DirectoryRemoval removeNamedIfHeld(int parent, const std::string& name, const std::string& base,
                                   const struct stat& held) {
  struct stat atName {};
  if (::fstatat(parent, name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? DirectoryRemoval::elsewhere : DirectoryRemoval::failed;
  if (!sameFile(atName, held)) return DirectoryRemoval::elsewhere;
  atStep(RemovalStep::compared, name);

  // The temporary name begins with the directory's own name (a program that
  // sweeps such directories by their names still finds it, and so does the
  // next removal of this directory, should this process end before it is
  // done), cut so that it fits.
  const std::string suffix = kTemporaryTag + randomHex();
  std::string fresh;
  bool renamed = false;
  for (int i = 0; i < kNameTries && !renamed; ++i) {
    const std::string tail = i == 0 ? suffix : suffix + "-" + std::to_string(i);
    fresh = base.substr(0, std::min<size_t>(base.size(), NAME_MAX - tail.size())) + tail;
    if (renameNoReplace(parent, name.c_str(), parent, fresh.c_str(), false) == 0) {
      renamed = true;
    } else if (errno == ENOENT) {
      return DirectoryRemoval::elsewhere;  // moved away, or removed, meanwhile
    } else if (errno == EINVAL || errno == ENOSYS) {
      // A file system that cannot rename without replacing: compare and
      // remove in place (rmdir removes nothing but an empty directory).
      struct stat st {};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, held))
        return DirectoryRemoval::elsewhere;
      if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return DirectoryRemoval::removed;
      return errno == ENOTEMPTY || errno == EEXIST ? DirectoryRemoval::notEmpty : DirectoryRemoval::failed;
    } else if (errno != EEXIST) {
      return DirectoryRemoval::failed;
    }
  }
  if (!renamed) return DirectoryRemoval::failed;
  atStep(RemovalStep::renamed, fresh);

  struct stat st {};
  if (::fstatat(parent, fresh.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, held)) {
    if (::unlinkat(parent, fresh.c_str(), AT_REMOVEDIR) == 0) return DirectoryRemoval::removed;
    const bool notEmpty = errno == ENOTEMPTY || errno == EEXIST;
    // Back at its name, unless something was put there meanwhile (then it
    // stays under the temporary name, where the next removal finds it).
    renameNoReplace(parent, fresh.c_str(), parent, name.c_str(), false);
    return notEmpty ? DirectoryRemoval::notEmpty : DirectoryRemoval::failed;
  }
  // Another's, swapped in between the two looks: back where it was, unless
  // something was put there meanwhile.
  renameNoReplace(parent, fresh.c_str(), parent, name.c_str(), false);
  return DirectoryRemoval::elsewhere;
}

// The names in `parent` that are temporary names of `base` (see
// isTemporaryNameOf); none when it cannot be read.
std::vector<std::string> temporaryNamesOf(int parent, const std::string& base) {
  std::vector<std::string> found;
  // (O_DIRECTORY: something put at the parent's path that is no directory
  // fails here instead of blocking)
  const int fd = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return found;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return found;
  }
  while (dirent* e = ::readdir(dir)) {
    if (isTemporaryNameOf(e->d_name, base)) found.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return found;
}

}  // namespace

void setRemovalHook(RemovalHook hook, void* context) {
  removalHookContext.store(context);
  removalHook.store(hook);
}

DirectoryRemoval removeDirectoryAt(int dirFd, const std::string& path) {
  struct stat held {};
  if (::fstat(dirFd, &held) != 0 || !S_ISDIR(held.st_mode)) return DirectoryRemoval::failed;
  if (held.st_nlink == 0) return DirectoryRemoval::gone;
  if (!usableDirectoryPath(path)) return DirectoryRemoval::failed;
  const size_t slash = path.rfind('/');
  const std::string parentPath = slash == 0 ? std::string("/") : path.substr(0, slash);
  const std::string base = path.substr(slash + 1);
  const int parent = ::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return DirectoryRemoval::failed;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeParent{parent};

  DirectoryRemoval result = removeNamedIfHeld(parent, base, base, held);
  if (result != DirectoryRemoval::elsewhere) return result;
  // Not at the path: perhaps under a temporary name of it, where a removal
  // that was cut short left it.
  for (const std::string& name : temporaryNamesOf(parent, base)) {
    result = removeNamedIfHeld(parent, name, base, held);
    if (result != DirectoryRemoval::elsewhere) return result;
  }
  if (::fstat(dirFd, &held) == 0 && held.st_nlink == 0) return DirectoryRemoval::gone;
  return DirectoryRemoval::elsewhere;
}

bool removeByIdentity(int dirFd, const std::string& path) {
  // Emptied again when a writer added something before the directory went.
  for (int i = 0; i < kPasses; ++i) {
    if (!removeContents(dirFd)) return false;
    const DirectoryRemoval result = removeDirectoryAt(dirFd, path);
    if (result != DirectoryRemoval::notEmpty)
      return result == DirectoryRemoval::removed || result == DirectoryRemoval::gone;
  }
  return false;
}

bool isEmptyDirectory(int dirFd) { return isEmpty(dirFd); }

bool isProcessDescriptor(int fd) {
  if (fd < 0) return false;
  // Signal 0 checks without sending: a descriptor that is no process's is
  // refused (EBADF); an ended process is ESRCH, another user's EPERM.
  if (::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0) return true;
  return errno == ESRCH || errno == EPERM;
}

bool awaitProcessEnd(int pidfd, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fd{pidfd, POLLIN, 0};
    const int rc = ::poll(&fd, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (rc > 0) return (fd.revents & POLLNVAL) == 0;  // readable (ended) or hung up (reaped)
    if (rc == 0) return false;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}

bool killProcess(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0 || errno == ESRCH;
}

bool awaitOrEndProcess(int pidfd, std::chrono::milliseconds bound, std::chrono::milliseconds killedBound) {
  if (awaitProcessEnd(pidfd, bound)) return true;
  // One this process may not kill (another user's) will not end by it:
  // only looked at once more.
  if (!killProcess(pidfd)) return awaitProcessEnd(pidfd, std::chrono::milliseconds(0));
  return awaitProcessEnd(pidfd, killedBound);
}

int openOwnProcessDescriptor() {
  // A process descriptor is closed on exec from the start.
  return static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
}

std::optional<int> parseDescriptorNumber(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  long long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + (*c - '0');
    if (value > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(value);
}

bool usableDirectoryPath(const std::string& path) {
  if (path.size() < 2 || path.size() >= PATH_MAX || path.front() != '/' || path.back() == '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  const std::string base = path.substr(path.rfind('/') + 1);
  return base != "." && base != ".." && base.size() <= NAME_MAX;
}

}  // namespace qv::daemon
