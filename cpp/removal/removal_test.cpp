// The deletion by identity (removal/remove_by_identity.hpp): a directory's
// contents through its held descriptor, the directory itself only where its
// path still leads to it, and the wait for a process's end. The remover
// program built on it is tested in daemon/tests/remover_tests.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "removal/remove_by_identity.hpp"
#include "removal/removal_test_support.hpp"

namespace {

using namespace qv::daemon;
using namespace qv::removal_test;
using Clock = std::chrono::steady_clock;

TEST_F(Scratch, RemovesEverythingAndTheDirectory) {
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  fillTree(dir);
  EXPECT_TRUE(removeByIdentity(fd, dir.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_TRUE(names(root_).empty());  // no fresh name left behind either
}

TEST_F(Scratch, LinksAreRemovedNotFollowed) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "sub");
  writeFile(outside / "kept");
  writeFile(outside / "sub" / "kept-too");
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  fs::create_directories(dir / "a");
  fs::create_directory_symlink(outside, dir / "to-outside");
  fs::create_directory_symlink(outside, dir / "a" / "to-outside");
  fs::create_symlink(outside / "kept", dir / "a" / "to-a-file");
  fs::create_symlink(root_ / "nowhere", dir / "dangling");
  EXPECT_TRUE(removeByIdentity(fd, dir.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(readFile(outside / "kept"), "data");
  EXPECT_EQ(readFile(outside / "sub" / "kept-too"), "data");
}

TEST_F(Scratch, ADirectoryMovedAwayLosesItsFilesAndTheOneAtItsPathKeepsThem) {
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  fillTree(dir);
  const fs::path moved = root_ / "moved";
  fs::rename(dir, moved);
  fs::create_directories(dir / "theirs");
  writeFile(dir / "theirs" / "file", "kept");
  EXPECT_FALSE(removeByIdentity(fd, dir.string()));  // the held one stays, empty, where it was moved
  EXPECT_EQ(names(moved), std::vector<std::string>{});
  EXPECT_EQ(readFile(dir / "theirs" / "file"), "kept");
  EXPECT_EQ(names(root_), (std::vector<std::string>{"moved", "private"}));
}

TEST_F(Scratch, ALinkPutAtItsPathIsLeftAlone) {
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  writeFile(dir / "file");
  const fs::path moved = root_ / "moved";
  fs::rename(dir, moved);
  fs::create_directory_symlink(moved, dir);  // the path leads to it, through a link
  EXPECT_EQ(removeDirectoryAt(fd, dir.string()), DirectoryRemoval::elsewhere);
  EXPECT_TRUE(fs::is_symlink(dir));
  EXPECT_EQ(names(moved), std::vector<std::string>{"file"});
}

// (what lies at the path when the emptied directory is to be removed, the
// result, whether the path still leads there afterwards)
struct AtPath {
  const char* name;
  DirectoryRemoval result;
};

class RemoveDirectoryAt : public Scratch, public ::testing::WithParamInterface<AtPath> {};

TEST_P(RemoveDirectoryAt, RemovesOnlyWhatThePathLeadsToWhenItIsTheHeldDirectory) {
  const std::string what = GetParam().name;
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  const fs::path moved = root_ / "moved";
  if (what == "the held directory, not empty") writeFile(dir / "file");
  if (what == "another empty directory") {
    fs::rename(dir, moved);
    fs::create_directory(dir);
  } else if (what == "a file") {
    fs::rename(dir, moved);
    writeFile(dir);
  } else if (what == "nothing") {
    fs::rename(dir, moved);
  } else if (what == "nothing, the directory removed") {
    fs::remove(dir);
  }
  EXPECT_EQ(removeDirectoryAt(fd, dir.string()), GetParam().result);
  const bool removed = GetParam().result == DirectoryRemoval::removed;
  if (what == "nothing" || removed || what == "nothing, the directory removed")
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  else
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir)));
  if (what == "a file") EXPECT_EQ(readFile(dir), "data");
  if (what == "the held directory, not empty") EXPECT_EQ(names(dir), std::vector<std::string>{"file"});
  // Nothing is left under a fresh name.
  for (const std::string& n : names(root_)) EXPECT_TRUE(n == "private" || n == "moved") << n;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveDirectoryAt,
    ::testing::Values(AtPath{"the held directory", DirectoryRemoval::removed},
                      AtPath{"the held directory, not empty", DirectoryRemoval::notEmpty},
                      AtPath{"another empty directory", DirectoryRemoval::elsewhere},
                      AtPath{"a file", DirectoryRemoval::elsewhere},
                      AtPath{"nothing", DirectoryRemoval::elsewhere},
                      AtPath{"nothing, the directory removed", DirectoryRemoval::gone}),
    [](const ::testing::TestParamInfo<AtPath>& info) {
      std::string n;
      for (const char* c = info.param.name; *c != '\0'; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
      return n;
    });

// Another directory at the path is never moved, not even for a moment (an
// owner looking for it would find it missing, and something made at the
// path meanwhile would strand it under another name): an inotify watch on
// the parent sees no rename, and it stays with what it holds.
struct OtherAtPath {
  const char* name;
  bool viaWholeRemoval;  // removeByIdentity, else removeDirectoryAt alone
  bool anotherUsers;
  friend std::ostream& operator<<(std::ostream& out, const OtherAtPath& p) { return out << p.name; }
};

class AnotherDirectoryAtThePath : public Scratch, public ::testing::WithParamInterface<OtherAtPath> {};

TEST_P(AnotherDirectoryAtThePath, IsNeverMoved) {
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  writeFile(dir / "ours");
  fs::rename(dir, root_ / "moved");
  fs::create_directories(dir / "sub");
  writeFile(dir / "sub" / "theirs", "kept");
  if (GetParam().anotherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's directory needs the superuser";
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  }
  struct stat before {};
  ASSERT_EQ(::lstat(dir.c_str(), &before), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, root_.c_str(), IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE), 0);
  if (GetParam().viaWholeRemoval)
    EXPECT_FALSE(removeByIdentity(fd, dir.string()));
  else
    EXPECT_EQ(removeDirectoryAt(fd, dir.string()), DirectoryRemoval::elsewhere);
  std::vector<std::string> seen;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      const char* kind = (e->mask & IN_MOVED_FROM) ? "moved from " : (e->mask & IN_MOVED_TO) ? "moved to "
                         : (e->mask & IN_DELETE)   ? "deleted "    : "made ";
      seen.push_back(kind + std::string(e->len > 0 ? e->name : ""));
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(seen, std::vector<std::string>{}) << "the path's directory was touched";
  struct stat after {};
  ASSERT_EQ(::lstat(dir.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(readFile(dir / "sub" / "theirs"), "kept");
  EXPECT_EQ(names(root_), (std::vector<std::string>{"moved", "private"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnotherDirectoryAtThePath,
    ::testing::Values(OtherAtPath{"ItsOwnRemoval", false, false}, OtherAtPath{"WholeRemoval", true, false},
                      OtherAtPath{"AnotherUsersOwnRemoval", false, true},
                      OtherAtPath{"AnotherUsersWholeRemoval", true, true}),
    [](const ::testing::TestParamInfo<OtherAtPath>& info) { return std::string(info.param.name); });

// What is done at the steps of a removal (setRemovalHook), once each: as
// another process would, between the comparison and the rename, and
// between the rename and the removal.
struct Interference {
  const char* name;
  bool swapAfterComparison;     // the held directory moved away, another (with a file) put at the path
  bool writeAfterRename;        // a file added to the held directory (so it cannot be removed yet)
  bool makeAtPathAfterRename;   // an empty directory made at the path
  DirectoryRemoval result;      // of removeDirectoryAt
  friend std::ostream& operator<<(std::ostream& out, const Interference& p) { return out << p.name; }
};

class RenameBack : public Scratch, public ::testing::WithParamInterface<Interference> {
 protected:
  void TearDown() override {
    setRemovalHook(nullptr, nullptr);
    Scratch::TearDown();
  }

  struct Steps {
    const Interference* what;
    fs::path dir, moved;
    int heldFd = -1;
    bool compared = false, renamed = false;
    ino_t theirs = 0, made = 0;
  };

  static void onStep(RemovalStep step, const std::string&, void* context) {
    auto& s = *static_cast<Steps*>(context);
    struct stat st {};
    if (step == RemovalStep::compared && !s.compared) {
      s.compared = true;
      if (s.what->swapAfterComparison) {
        fs::rename(s.dir, s.moved);
        fs::create_directory(s.dir);
        writeFile(s.dir / "theirs", "kept");
        if (::lstat(s.dir.c_str(), &st) == 0) s.theirs = st.st_ino;
      }
    } else if (step == RemovalStep::renamed && !s.renamed) {
      s.renamed = true;
      if (s.what->writeAfterRename) ::close(::openat(s.heldFd, "late", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      if (s.what->makeAtPathAfterRename) {
        fs::create_directory(s.dir);
        if (::lstat(s.dir.c_str(), &st) == 0) s.made = st.st_ino;
      }
    }
  }
};

TEST_P(RenameBack, NeverReplacesWhatWasMadeAtThePathMeanwhile) {
  const Interference& what = GetParam();
  Steps steps{&what, root_ / "private", root_ / "moved"};
  steps.heldFd = makeHeld(steps.dir);
  struct stat held {};
  ASSERT_EQ(::fstat(steps.heldFd, &held), 0);
  setRemovalHook(&RenameBack::onStep, &steps);
  EXPECT_EQ(removeDirectoryAt(steps.heldFd, steps.dir.string()), what.result);
  setRemovalHook(nullptr, nullptr);
  ASSERT_TRUE(steps.compared && steps.renamed);

  // At the path: what was made there after the rename, else the directory
  // that was renamed away, back.
  struct stat atPath {};
  ASSERT_EQ(::lstat(steps.dir.c_str(), &atPath), 0);
  const ino_t expected = what.makeAtPathAfterRename ? steps.made
                         : what.swapAfterComparison ? steps.theirs : held.st_ino;
  EXPECT_EQ(atPath.st_ino, expected) << "what was made at the path meanwhile was replaced";
  // The swapped-in directory keeps its file, wherever it is.
  if (what.swapAfterComparison) {
    size_t kept = 0;
    for (const std::string& n : names(root_))
      if (fs::exists(root_ / n / "theirs")) {
        ++kept;
        EXPECT_EQ(readFile(root_ / n / "theirs"), "kept");
      }
    EXPECT_EQ(kept, 1u);
  }

  // The whole removal then takes the held directory, wherever it is: under
  // its temporary name too (not when it was moved away: then it only loses
  // its files).
  const bool movedAway = what.swapAfterComparison;
  EXPECT_EQ(removeByIdentity(steps.heldFd, steps.dir.string()), !movedAway);
  struct stat after {};
  ASSERT_EQ(::fstat(steps.heldFd, &after), 0);
  EXPECT_EQ(after.st_nlink == 0, !movedAway);
  if (what.makeAtPathAfterRename || what.swapAfterComparison) {
    ASSERT_EQ(::lstat(steps.dir.c_str(), &atPath), 0);
    EXPECT_EQ(atPath.st_ino, expected);
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(steps.dir)));
  }
  for (const std::string& n : names(root_)) {
    if (n.find(".removing-") == std::string::npos) continue;
    // Only the swapped-in directory may stay under a temporary name (the
    // rename back found the path taken), with what it holds.
    EXPECT_TRUE(what.swapAfterComparison && what.makeAtPathAfterRename) << n;
    EXPECT_EQ(names(root_ / n), std::vector<std::string>{"theirs"}) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenameBack,
    ::testing::Values(
        Interference{"NotEmptyRenamedBack", false, true, false, DirectoryRemoval::notEmpty},
        Interference{"NotEmptyAndADirectoryMadeAtThePath", false, true, true, DirectoryRemoval::notEmpty},
        Interference{"SwappedInRenamedBack", true, false, false, DirectoryRemoval::elsewhere},
        Interference{"SwappedInAndADirectoryMadeAtThePath", true, false, true, DirectoryRemoval::elsewhere}),
    [](const ::testing::TestParamInfo<Interference>& info) { return std::string(info.param.name); });

// A directory that a removal cut short left under a temporary name of its
// path (its process ended between the rename and the removal): the next
// removal that holds it finds it there and removes it; a directory under
// such a name that is not the held one stays, and so does what is at the
// path.
struct LeftBehind {
  const char* name;
  bool longName;          // the temporary name is cut to fit NAME_MAX
  bool swept;             // the path is itself a temporary name (a sweep found the directory there)
  bool anotherAtPath;     // a directory of another's made at the path since
  bool byAnEndedProcess;  // left by a process that ended there (else renamed by hand)
  friend std::ostream& operator<<(std::ostream& out, const LeftBehind& p) { return out << p.name; }
};

class UnderATemporaryName : public Scratch, public ::testing::WithParamInterface<LeftBehind> {};

void endAtTheRename(RemovalStep step, const std::string&, void*) {
  if (step == RemovalStep::renamed) ::_exit(0);
}

TEST_P(UnderATemporaryName, IsRemovedByTheNextRemoval) {
  const LeftBehind& what = GetParam();
  const std::string base = what.longName ? std::string(NAME_MAX - 4, 'p')
                           : what.swept  ? "private.removing-0011223344556677"
                                         : "private";
  const fs::path dir = root_ / base;
  const int fd = makeHeld(dir);
  fillTree(dir);
  if (what.byAnEndedProcess) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setRemovalHook(&endAtTheRename, nullptr);
      removeByIdentity(fd, dir.string());
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the removal did not reach its rename";
  } else {
    const std::string tail = ".removing-0123456789abcdef";
    fs::rename(dir, root_ / (base.substr(0, std::min<size_t>(base.size(), NAME_MAX - tail.size())) + tail));
  }
  std::vector<std::string> left;
  for (const std::string& n : names(root_)) left.push_back(n);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_NE(left[0].find(".removing-"), std::string::npos) << left[0];
  ASSERT_EQ(left[0].size() == NAME_MAX, what.longName) << left[0];

  // Another directory under a temporary name of the same path: not the
  // held one, so it stays with what it holds.
  const fs::path decoy = root_ / (base.substr(0, NAME_MAX - 27) + ".removing-fedcba9876543210");
  fs::create_directory(decoy);
  writeFile(decoy / "theirs", "kept");
  if (what.anotherAtPath) {
    fs::create_directory(dir);
    writeFile(dir / "theirs", "kept");
  }
  EXPECT_TRUE(removeByIdentity(fd, dir.string()));
  struct stat held {};
  ASSERT_EQ(::fstat(fd, &held), 0);
  EXPECT_EQ(held.st_nlink, 0u) << "the held directory is still there";
  EXPECT_FALSE(fs::exists(root_ / left[0]));
  EXPECT_EQ(readFile(decoy / "theirs"), "kept");
  if (what.anotherAtPath) EXPECT_EQ(readFile(dir / "theirs"), "kept");
  std::vector<std::string> expected{decoy.filename().string()};
  if (what.anotherAtPath) expected.push_back(base);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(root_), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnderATemporaryName,
    ::testing::Values(LeftBehind{"NothingAtThePath", false, false, false, false},
                      LeftBehind{"AnotherDirectoryAtThePath", false, false, true, false},
                      LeftBehind{"ANameCutToFit", true, false, false, false},
                      LeftBehind{"APathThatIsATemporaryNameItself", false, true, false, false},
                      LeftBehind{"LeftByAProcessThatEndedThere", false, false, false, true},
                      LeftBehind{"LeftByAProcessThatEndedThereAnotherAtThePath", false, false, true, true},
                      LeftBehind{"ANameCutToFitLeftByAProcessThatEndedThere", true, false, false, true},
                      LeftBehind{"APathThatIsATemporaryNameLeftByAProcessThatEndedThere", false, true, false, true}),
    [](const ::testing::TestParamInfo<LeftBehind>& info) { return std::string(info.param.name); });

TEST_F(Scratch, DeepAndWideTreesWithFewDescriptors) {
  // Deeper than the descriptors a process may have open, and a folder of
  // many folders: all of it goes, and no descriptor is left open.
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int depth = 0; depth < 3000; ++depth) {  // paths far beyond PATH_MAX
    ASSERT_EQ(::mkdirat(at, "d", 0700), 0);
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    if (depth % 100 == 0) ::close(::openat(next, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ::close(at);
    at = next;
  }
  ::close(at);
  for (int i = 0; i < 2000; ++i) fs::create_directories(dir / "wide" / std::to_string(i) / "x");
  const int before = openDescriptors();
  EXPECT_TRUE(removeByIdentity(fd, dir.string()));
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Scratch, WhatCannotBeRemovedStaysAndIsSaid) {
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  fillTree(dir);
  if (!makeUnremovable(dir / "deep" / "er")) GTEST_SKIP() << "no file here can be made unremovable";
  EXPECT_FALSE(removeContents(fd));
  EXPECT_FALSE(removeByIdentity(fd, dir.string()));
  EXPECT_TRUE(fs::exists(dir));  // not renamed away: still at its path
  // Everything else went; the folders holding the file stay (perhaps
  // moved up into the directory).
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) {
      ++files;
      EXPECT_EQ(e.path().filename(), "stuck");
    }
  EXPECT_EQ(files, 1u);
}

TEST_F(Scratch, AnotherFileSystemInsideIsNotEntered) {
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  fs::create_directories(dir / "a" / "mnt");
  writeFile(dir / "a" / "file");
  if (::mount("none", (dir / "a" / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  mounts_.push_back(dir / "a" / "mnt");
  writeFile(dir / "a" / "mnt" / "theirs");
  EXPECT_FALSE(removeByIdentity(fd, dir.string()));
  size_t found = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename() == "theirs") ++found;
  EXPECT_EQ(found, 1u);
  EXPECT_FALSE(fs::exists(dir / "a" / "file"));
}

TEST_F(Scratch, FilesAddedWhileItDeletesGoToo) {
  // A writer that keeps adding files for a while (as a load still under
  // way does while the daemon deletes in process).
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  fillTree(dir);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200 && !stop.load(); ++i) {
      const int f = ::openat(fd, ("late" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (f >= 0) ::close(f);
    }
  });
  removeContents(fd);
  stop = true;
  writer.join();
  EXPECT_TRUE(removeByIdentity(fd, dir.string()));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Scratch, ARemovalIsClaimedOnlyForOwnDirectoriesWhoseLockIsFreeOrHeld) {
  const fs::path dir = root_ / "private";
  const int held = makeHeld(dir);
  EXPECT_TRUE(claimForRemoval(held, dir.string()));  // its lock held through it already
  for (const char* bad : {"relative/private", "", "/", "/tmp/."}) EXPECT_FALSE(claimForRemoval(held, bad)) << bad;
  // Another descriptor of it: the lock is another's.
  const int other = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_FALSE(claimForRemoval(other, dir.string()));
  // Free once the holder is gone: taken, and then held against others.
  release(held);
  EXPECT_TRUE(claimForRemoval(other, dir.string()));
  const int probe = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  ::close(other);
  // No directory, or none of this user's.
  writeFile(root_ / "file");
  const int file = ::open((root_ / "file").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(claimForRemoval(file, (root_ / "file").string()));
  ::close(file);
  EXPECT_FALSE(claimForRemoval(-1, dir.string()));
  if (::geteuid() == 0) {
    const fs::path theirs = root_ / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const int fd = ::open(theirs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_FALSE(claimForRemoval(fd, theirs.string()));
    ::close(fd);
  }
  EXPECT_TRUE(fs::exists(dir));  // a claim removes nothing
}

TEST(ProcessEnd, AnEndedProcessAtOnceALiveOneUntilTheBound) {
  // A child that ended and was reaped: its descriptor says so at once.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  const int endedFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(endedFd, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(isProcessDescriptor(endedFd));
  auto t0 = Clock::now();
  EXPECT_TRUE(awaitProcessEnd(endedFd, std::chrono::seconds(30)));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  ::close(endedFd);
  // This process lives: the wait ends at its bound.
  const int own = openOwnProcessDescriptor();
  ASSERT_GE(own, 0);
  EXPECT_TRUE(isProcessDescriptor(own));
  t0 = Clock::now();
  EXPECT_FALSE(awaitProcessEnd(own, std::chrono::milliseconds(300)));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));
  ::close(own);
  // Descriptors that are no process's.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_FALSE(isProcessDescriptor(pipeFds[0]));
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_FALSE(isProcessDescriptor(pipeFds[0]));  // closed
  EXPECT_FALSE(isProcessDescriptor(-1));
}

TEST(ProcessEnd, AProcessAliveAtTheBoundIsKilledThenAwaited) {
  // A child that would sleep for ten minutes: killed at the bound, and
  // awaited until it has ended.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::sleep(600);
    ::_exit(0);
  }
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(awaitOrEndProcess(fd, std::chrono::milliseconds(200), std::chrono::seconds(30)));
  pollfd ended{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 0), 1) << "said to have ended while it lives";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Ended (and reaped): at once, and a kill is no error.
  EXPECT_TRUE(killProcess(fd));
  EXPECT_TRUE(awaitOrEndProcess(fd, std::chrono::seconds(30), std::chrono::seconds(30)));
  ::close(fd);
}

TEST(ProcessEnd, AProcessThatMayNotBeKilledIsNeverTakenForEnded) {
  // Another user's process (this one, seen from a child that became
  // another user): the kill is refused, and the process lives on.
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs the superuser";
  const int self = openOwnProcessDescriptor();
  ASSERT_GE(self, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(10);
    if (killProcess(self)) ::_exit(11);
    ::_exit(awaitOrEndProcess(self, std::chrono::milliseconds(200), std::chrono::seconds(30)) ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no other user; 11: the kill was sent; 12: taken for ended";
  ::close(self);
}

TEST(CommandLine, DescriptorNumbersAndPaths) {
  EXPECT_EQ(parseDescriptorNumber("0"), 0);
  EXPECT_EQ(parseDescriptorNumber("17"), 17);
  EXPECT_EQ(parseDescriptorNumber("2147483647"), 2147483647);
  for (const char* bad : {"", "-1", "+3", " 3", "3 ", "3x", "0x10", "2147483648", "99999999999999999999999"})
    EXPECT_EQ(parseDescriptorNumber(bad), std::nullopt) << bad;
  EXPECT_EQ(parseDescriptorNumber(nullptr), std::nullopt);
  for (const char* good : {"/tmp/quorvale-tessiloran-daemon-x", "/a", "/a/..b", "/a/.b"})
    EXPECT_TRUE(usableDirectoryPath(good)) << good;
  for (const char* bad : {"", "/", "relative/dir", "dir", "/tmp/dir/", "/tmp/.", "/tmp/..", "//"})
    EXPECT_FALSE(usableDirectoryPath(bad)) << bad;
  EXPECT_FALSE(usableDirectoryPath("/" + std::string(300, 'a')));
  EXPECT_FALSE(usableDirectoryPath("/a/" + std::string(PATH_MAX, 'a')));
}

}  // namespace
