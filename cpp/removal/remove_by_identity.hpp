// Deleting a directory by what it is, not by where it was.
//
// A process that proved a directory its own long ago (it holds a descriptor
// of it, and its lock) must not delete by path: the directory may have been
// moved since, and another put at its path. Here everything goes through
// the held descriptor: the contents are deleted relative to it (never
// following a link, never crossing into another file system), so only that
// directory loses its files, wherever it now is; the emptied directory
// itself is removed only if its path (or a temporary name of it, where a
// removal cut short left it) still leads to it, checked at that moment
// (what is at the path is compared with the descriptor, and anything else
// is left where it is; a match is renamed to a temporary name and compared
// again there, and renamed back when it turns out to be another directory
// after all: see removeDirectoryAt for the window that remains).
//
// Used by the remover program (quorvale-tessiloran-remover), by the daemon
// when it cannot start that program, and by the bridge when it cannot
// either (through quorvale.tessiloran_bridge._removal): one set of rules
// wherever a private directory is deleted. Plain C++, no MLX behind it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qv::daemon {

// The remover program's file name; it lies beside the daemon.
constexpr const char* kRemoverProgramName = "quorvale-tessiloran-remover";

// How long the remover waits for the end of the process it was given; one
// still alive then is killed (it was handed over to be killed).
constexpr std::chrono::seconds kRemoverWaitBound{30};
// How long the remover then waits for the killed process's end (a process
// killed in the middle of deleting a large file ends once that file is
// gone). One that outlives this too keeps its directory: nothing of a live
// process's directory is deleted.
constexpr std::chrono::seconds kKilledProcessWaitBound{30};

// Whether `fd` is an open descriptor of a directory that the effective user
// owns.
bool isOwnDirectory(int fd);

// Whether this process may remove the directory `dirFd` refers to, last
// known at `path`, and so begin: a directory of the effective user's, a
// usable path (usableDirectoryPath), and the directory's lock (flock) held
// through `dirFd` — already, or taken here when nobody held it. Another
// holder of the lock is at the directory already: false, nothing done.
// What every removal checks first, in the remover program and in process.
bool claimForRemoval(int dirFd, const std::string& path);

// Deletes everything in the directory `dirFd` refers to, through that
// descriptor: files and links are unlinked (a link's target is never
// touched); a subdirectory is emptied and removed unless it lies on another
// file system (a mount point stays, with what is in it). Memory and open
// descriptors stay bounded however deep the tree: the entries of a
// subdirectory that are directories themselves are first moved up into
// `dirFd`'s directory under fresh names. A few passes are made while each
// one removes something (a writer may still add files). Whether the
// directory is empty at the end.
bool removeContents(int dirFd);

enum class DirectoryRemoval {
  removed,    // the path led to the directory, which is removed
  gone,       // the directory had already been removed
  elsewhere,  // the path leads to something else, or to nothing: left alone
  notEmpty,   // the path leads to the directory, which is not empty: left
  failed,     // no check possible (the path's parent cannot be reached...)
};

// Removes the directory `dirFd` refers to if it is empty and the absolute
// `path` still leads to it, or a temporary name of that path does (see
// below). What is at `path` is compared with `dirFd` (device and inode, not
// following a link) first: anything else stays where it is (`elsewhere`).
// The held directory is then renamed to a temporary name in the same
// parent (the path's name, cut to fit, followed by ".removing-" and 16
// random hexadecimal digits) and compared again there, removed if it is
// the same and empty, and otherwise renamed back, never replacing anything
// put at `path` meanwhile (renameat2 RENAME_NOREPLACE; when that fails the
// directory stays under the temporary name). One window remains: a
// directory swapped in at `path` between the comparison and the rename is
// renamed to the temporary name and back at once (and stays there only
// when something else was put at `path` in that moment too).
//
// When `path` does not lead to the held directory, a directory left under
// one of the path's temporary names (a removal ended between the rename
// and the removal: its process was killed) with the held directory's
// identity is removed there the same way.
DirectoryRemoval removeDirectoryAt(int dirFd, const std::string& path);

// For tests: the steps of removeDirectoryAt at which a hook set here is
// called, on the removing thread (none unless one is set).
enum class RemovalStep {
  compared,  // what is at a name was found to be the held directory
  renamed,   // it was renamed to a temporary name; not yet compared again
};
using RemovalHook = void (*)(RemovalStep step, const std::string& name, void* context);
// Sets the hook (nullptr: none); `context` is passed to it.
void setRemovalHook(RemovalHook hook, void* context);

// Both: the contents, then the directory itself if `path` leads to it (the
// two again while a writer adds files). Whether all of the directory is
// gone.
bool removeByIdentity(int dirFd, const std::string& path);

// Whether the directory `dirFd` refers to has no entries.
bool isEmptyDirectory(int dirFd);

// Whether `fd` is a process descriptor (pidfd_open), of a live or of an
// ended process.
bool isProcessDescriptor(int fd);

// Sends SIGKILL to the process `pidfd` refers to (never to a pid another
// process may have by now). Whether it was sent, or the process had ended
// already.
bool killProcess(int pidfd);

// Waits for the end of the process `pidfd` refers to, `bound` at most; a
// process still alive then is killed (killProcess) and waited for
// `killedBound` more (not at all when it may not be killed). Whether it
// has ended: only then may what it used be deleted.
bool awaitOrEndProcess(int pidfd, std::chrono::milliseconds bound, std::chrono::milliseconds killedBound);

// Waits until the process `pidfd` refers to has ended (every thread of it:
// its memory and files are released by then), for `bound` at most. Whether
// it ended within the bound. The descriptor is the process itself: a pid
// reused by another process cannot hold the wait up.
bool awaitProcessEnd(int pidfd, std::chrono::milliseconds bound);

// A process descriptor of this process (-1 when the system has none).
int openOwnProcessDescriptor();

// A descriptor number given on a command line: decimal digits only, at
// most INT_MAX.
std::optional<int> parseDescriptorNumber(const char* text);

// Whether `path` can be the path of a directory to remove: absolute, no
// trailing slash, its last component neither "." nor "..", no longer than
// PATH_MAX.
bool usableDirectoryPath(const std::string& path);

}  // namespace qv::daemon
