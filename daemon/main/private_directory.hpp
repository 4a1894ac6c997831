// The daemon's private temporary directory.
//
// A parent that makes a directory for one daemon alone hands it over as
// TMPDIR (the model is extracted there) and names it again in
// QUORVALE_TESSILORAN_PRIVATE_TMPDIR; it locks the directory (flock on the
// directory itself) and the daemon inherits the descriptor that holds the
// lock. Those names prove nothing: a daemon started by hand can be given
// any directory in both. The daemon takes the directory for its own only
// when it proves it: the path is a directory of this user's, not a link,
// a descriptor inherited from the parent refers to that very directory (the
// same device and inode), and that descriptor holds its lock (a descriptor
// of the daemon's own cannot take the lock, the inherited one can). Only its
// own directory does the daemon remove with all in it, and then by what it
// is (through that descriptor), not by its path; any other that the names
// point to it removes only when it is empty.
#pragma once

#include <string>

namespace qv::daemon {

constexpr const char* kPrivateTmpdirEnv = "QUORVALE_TESSILORAN_PRIVATE_TMPDIR";

class PrivateDirectory {
 public:
  PrivateDirectory() = default;
  PrivateDirectory(std::string path, int lockFd) : path_(std::move(path)), lockFd_(lockFd) {}

  // The directory the environment names, when it is the TMPDIR too, with
  // its proof (read the descriptors before anything else opens files).
  static PrivateDirectory fromEnvironment();

  // Whether the daemon proved the directory its own.
  bool proven() const { return lockFd_ >= 0; }

  // Removes the directory if it is empty: a proven one only if its path
  // still leads to it (see removal/remove_by_identity.hpp); another only if it is a
  // directory of this user's and not a link (the model's files went with
  // the facade; anything else is not the daemon's to remove).
  void removeIfEmpty() const;

  // For a daemon whose application is gone, which ends right after this
  // (its files, a half-done load or a whole extraction, are there for
  // nobody): a proven directory is handed to the remover program
  // (quorvale-tessiloran-remover, beside the daemon's executable or at its
  // build path), started here and left to run in a session of its own,
  // with its standard streams on /dev/null. It inherits the descriptor that
  // holds the directory's lock, and so holds the lock until it is done, and
  // a process descriptor of this process: it waits for this process's end
  // (every thread of it, so that nothing of the daemon still holds the
  // files' blocks; 30 s at most), then deletes the directory through the
  // descriptor, wherever the directory is now, and removes it only if its
  // path still leads to it. So the daemon ends at once and the deletion,
  // which takes seconds at real size, goes on without it. Only when the
  // program cannot be started is the directory deleted here, the same
  // way. A directory that is not proven is only removed when empty.
  void removeAll() const;

 private:
  std::string path_;
  int lockFd_ = -1;
};

}  // namespace qv::daemon
