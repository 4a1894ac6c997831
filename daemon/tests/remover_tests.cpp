// Deletion by identity (remove_by_identity.hpp) and the remover program
// (quorvale-tessiloran-remover DIR_FD PATH [PIDFD]) built on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "remove_by_identity.hpp"

extern char** environ;

namespace {

using namespace qv::daemon;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void writeFile(const fs::path& path, const std::string& text = "data") {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A scratch folder of the test, removed at its end (whatever the remover
// left in it: immutable files are made mutable first).
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-remover-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    for (const fs::path& p : mounts_) ::umount2(p.c_str(), MNT_DETACH);
    for (int fd : held_) ::close(fd);
    // What a test made unremovable, wherever the remover moved it.
    std::error_code ec;
    if (madeUnremovable_) {
      fs::permissions(root_, fs::perms::owner_all, ec);
      for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_symlink(ec)) continue;
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
        else setImmutable(it->path(), false);
      }
    }
    fs::remove_all(root_, ec);
  }

  // A directory at `path`, opened (not closed on exec) and locked, as the
  // bridge holds its private directories.
  int makeHeld(const fs::path& path) {
    fs::create_directories(path);
    return hold(path);
  }
  int hold(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    held_.push_back(fd);
    return fd;
  }
  void release(int fd) {
    held_.erase(std::remove(held_.begin(), held_.end(), fd), held_.end());
    ::close(fd);
  }

  // What a model's extraction looks like: files, nested folders, an empty
  // one, a link to a file within.
  void fillTree(const fs::path& dir) {
    fs::create_directories(dir / "weights" / "dit" / "blocks");
    fs::create_directories(dir / "empty");
    writeFile(dir / "config.json");
    writeFile(dir / "weights" / "w0.bin", std::string(100000, 'w'));
    writeFile(dir / "weights" / "dit" / "w1.bin");
    for (int i = 0; i < 50; ++i) writeFile(dir / "weights" / "dit" / "blocks" / ("b" + std::to_string(i)));
    fs::create_symlink("config.json", dir / "link-in");
  }

  static bool setImmutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  // A file that this process cannot remove: an immutable one for the
  // superuser, else one in a folder without write permission. False when
  // neither can be made here.
  bool makeUnremovable(const fs::path& dir) {
    fs::create_directories(dir);
    writeFile(dir / "stuck");
    madeUnremovable_ = true;
    if (::geteuid() == 0) return setImmutable(dir / "stuck", true);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    return true;
  }

  fs::path root_;
  std::vector<int> held_;
  bool madeUnremovable_ = false;
  std::vector<fs::path> mounts_;
};

// ------------------------------------------------------------------ the library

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

// ------------------------------------------------------------------ the program

struct Outcome {
  int status = -1;     // exit status, or -1 when it did not exit by itself
  std::string output;  // what it wrote on its standard output and error
  double seconds = 0;
};

// Starts the remover with `args`; the descriptors in `pass` are inherited
// at their numbers (with everything else this process has open and not
// closed on exec). Its standard output and error go to a pipe.
struct Started {
  pid_t pid = -1;
  int output = -1;
  Clock::time_point t0;
};

Started startRemover(const std::vector<std::string>& args, const std::vector<int>& pass = {}) {
  for (int fd : pass) ::fcntl(fd, F_SETFD, 0);
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> argv{const_cast<char*>(QV_REMOVER_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Started s;
  s.t0 = Clock::now();
  EXPECT_EQ(::posix_spawn(&s.pid, QV_REMOVER_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  s.output = out[0];
  return s;
}

Outcome finishRun(Started s, std::chrono::seconds limit = std::chrono::seconds(60)) {
  Outcome run;
  std::string output;
  char buf[256];
  for (;;) {
    pollfd p{s.output, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.t0 + limit - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::read(s.output, buf, sizeof buf);
    if (n <= 0) break;
    run.output.append(buf, size_t(n));
  }
  ::close(s.output);
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(s.pid, &status, WNOHANG)) == 0 && Clock::now() < s.t0 + limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (reaped == 0) {
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, &status, 0);
    ADD_FAILURE() << "the remover did not end within " << limit.count() << " s";
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - s.t0).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

Outcome runRemover(const std::vector<std::string>& args, const std::vector<int>& pass = {}) {
  return finishRun(startRemover(args, pass));
}

TEST_F(Scratch, ProgramRemovesTheDirectoryAndSaysNothing) {
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  fillTree(dir);
  const Outcome run = runRemover({std::to_string(fd), dir.string()}, {fd});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(names(root_).empty());
}

TEST_F(Scratch, ProgramDeletesTheHeldDirectoryWhereverItIs) {
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  fillTree(dir);
  fs::rename(dir, root_ / "moved");
  fs::create_directory(dir);
  writeFile(dir / "theirs", "kept");
  const Outcome run = runRemover({std::to_string(fd), dir.string()}, {fd});
  EXPECT_EQ(run.status, 1);  // the held directory is still there (moved away, emptied)
  EXPECT_EQ(names(root_ / "moved"), std::vector<std::string>{});
  EXPECT_EQ(names(dir), std::vector<std::string>{"theirs"});
  EXPECT_EQ(readFile(dir / "theirs"), "kept");
}

TEST_F(Scratch, ProgramSaysWhenSomethingRemained) {
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  fillTree(dir);
  if (!makeUnremovable(dir / "stuck-here")) GTEST_SKIP() << "no file here can be made unremovable";
  const Outcome run = runRemover({std::to_string(fd), dir.string()}, {fd});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  EXPECT_FALSE(fs::exists(dir / "weights"));
}

TEST_F(Scratch, ProgramRefusesABadCommandLineAndDoesNothing) {
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  fillTree(dir);
  const std::string d = std::to_string(fd);
  const std::string p = dir.string();
  // Descriptors of the wrong kinds, inherited.
  const fs::path file = root_ / "a-file";
  writeFile(file);
  const int fileFd = ::open(file.c_str(), O_RDONLY);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int unlockedDir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);  // the lock is another's
  const std::string f = std::to_string(fileFd), pr = std::to_string(pipeFds[0]),
                    u = std::to_string(unlockedDir);
  const std::vector<int> pass{fd, fileFd, pipeFds[0], unlockedDir};
  const std::vector<std::vector<std::string>> cases = {
      {},
      {d},
      {d, p, "3", "extra"},
      {"x", p},
      {"-" + d, p},
      {d + "x", p},
      {"99999999999", p},
      {"", p},
      {f, p},            // a file, not a directory
      {"1000", p},       // not open
      {"0", p},          // a standard stream
      {u, p},            // another holds the directory's lock
      {d, "relative/private"},
      {d, p + "/"},
      {d, "/"},
      {d, ""},
      {d, p, pr},        // no process descriptor
      {d, p, d},         // the directory's own
      {d, p, "x"},
      {d, p, ""},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += "'" + a + "' ";
    const Outcome run = runRemover(args, pass);
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_EQ(run.output, "") << shown;
    EXPECT_TRUE(fs::exists(dir / "weights" / "dit" / "blocks" / "b7")) << shown;
  }
  if (::geteuid() == 0) {
    // A directory of another user's.
    const fs::path other = root_ / "other";
    fs::create_directory(other);
    writeFile(other / "theirs");
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    const int otherFd = ::open(other.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(runRemover({std::to_string(otherFd), other.string()}, {otherFd}).status, 2);
    EXPECT_TRUE(fs::exists(other / "theirs"));
    ::close(otherFd);
  }
  ::close(fileFd);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(unlockedDir);
}

// A process that lives until killed: (pid, its process descriptor).
std::pair<pid_t, int> startSleeper() {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
  EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  EXPECT_GE(fd, 0);
  return {pid, fd};
}

TEST_F(Scratch, ProgramWaitsForTheProcessItWasGivenHoldingTheLockAndNothingElse) {
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  fillTree(dir);
  auto [sleeper, pidfd] = startSleeper();
  // A descriptor it inherits by accident: the write end of a pipe, whose
  // read end sees the end of its data once the remover has closed it.
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  Started s = startRemover({std::to_string(fd), dir.string(), std::to_string(pidfd)}, {fd, pidfd, pipeFds[1]});
  ::close(pipeFds[1]);
  ::close(pidfd);
  release(fd);  // the remover holds the lock from here on
  pollfd p{pipeFds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  char c;
  EXPECT_EQ(::read(pipeFds[0], &c, 1), 0) << "the remover kept a descriptor it inherited";
  ::close(pipeFds[0]);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(fs::exists(dir / "config.json")) << "deleted before the process ended";
  const int probe = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the directory's lock is not held";
  ::close(probe);
  const auto killed = Clock::now();
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  const Outcome run = finishRun(s);
  EXPECT_EQ(run.status, 0);
  EXPECT_LT(Clock::now() - killed, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Scratch, ProgramDeletesAtItsBoundWhenTheProcessLivesOn) {
  // A process that does not end (a daemon that hangs in its end) keeps
  // the directory no longer than the remover's bound.
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  fillTree(dir);
  auto [sleeper, pidfd] = startSleeper();
  const Outcome run = runRemover({std::to_string(fd), dir.string(), std::to_string(pidfd)}, {fd, pidfd});
  ::close(pidfd);
  EXPECT_EQ(run.status, 0);
  EXPECT_GE(run.seconds, std::chrono::duration<double>(kRemoverWaitBound).count());
  EXPECT_FALSE(fs::exists(dir));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST_F(Scratch, ProgramDeletesAtOnceForAProcessThatHasEnded) {
  const fs::path dir = root_ / "private";
  const int fd = makeHeld(dir);
  fillTree(dir);
  auto [sleeper, pidfd] = startSleeper();
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);  // reaped: its pid may go to another process
  const Outcome run = runRemover({std::to_string(fd), dir.string(), std::to_string(pidfd)}, {fd, pidfd});
  ::close(pidfd);
  EXPECT_EQ(run.status, 0);
  EXPECT_LT(run.seconds, 10.0);  // far from the 30 s bound
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
