// The remover program (quorvale-tessiloran-remover DIR_FD PATH [PIDFD]),
// built on the deletion by identity (cpp/removal, tested there).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "removal/remove_by_identity.hpp"
#include "removal/removal_test_support.hpp"

extern char** environ;

namespace {

using namespace qv::daemon;
using namespace qv::removal_test;
using Clock = std::chrono::steady_clock;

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

// As user and group `asUser` when it is not -1 (the superuser's tests).
Started startRemover(const std::vector<std::string>& args, const std::vector<int>& pass = {}, int asUser = -1) {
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
  if (asUser < 0) {
    EXPECT_EQ(::posix_spawn(&s.pid, QV_REMOVER_PATH, &actions, nullptr, argv.data(), environ), 0);
  } else {
    s.pid = ::fork();
    EXPECT_GE(s.pid, 0);
    if (s.pid == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) ::_exit(126);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(asUser, asUser, asUser) != 0 ||
          ::setresuid(asUser, asUser, asUser) != 0)
        ::_exit(126);
      ::execve(QV_REMOVER_PATH, argv.data(), environ);
      ::_exit(127);
    }
  }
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

struct LeftUnder {
  const char* name;
  bool anotherAtPath;
};

TEST_F(Scratch, ProgramRemovesADirectoryLeftUnderATemporaryName) {
  // A removal was cut short between its rename and the removal: the
  // directory is under a temporary name of its path. The remover given its
  // descriptor and its path removes it there; a directory put at the path
  // since keeps what it holds.
  for (const LeftUnder& what : {LeftUnder{"nothing at the path", false}, LeftUnder{"another at the path", true}}) {
    const fs::path dir = root_ / "private";
    const int fd = makeHeld(dir);
    fillTree(dir);
    const fs::path left = root_ / "private.removing-0123456789abcdef";
    fs::rename(dir, left);
    if (what.anotherAtPath) {
      fs::create_directory(dir);
      writeFile(dir / "theirs", "kept");
    }
    const Outcome run = runRemover({std::to_string(fd), dir.string()}, {fd});
    EXPECT_EQ(run.status, 0) << what.name;
    EXPECT_FALSE(fs::exists(left)) << what.name;
    if (what.anotherAtPath) {
      EXPECT_EQ(readFile(dir / "theirs"), "kept") << what.name;
      EXPECT_EQ(names(root_), std::vector<std::string>{"private"}) << what.name;
      fs::remove_all(dir);
    }
    EXPECT_TRUE(names(root_).empty()) << what.name;
    release(fd);
  }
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

// Whether the process `pidfd` refers to has ended.
bool hasEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST_F(Scratch, ProgramKillsAProcessAliveAtItsBoundAndDeletesOnlyAfterItsEnd) {
  // A process that does not end (a daemon that hangs in its end, whose kill
  // was never sent) is killed at the remover's bound, through its process
  // descriptor, and its directory deleted once it has ended; one that the
  // remover may not kill (another user's: the remover runs as "nobody"
  // here) keeps its directory with all of it. Both run at once; while they
  // run, no file of either directory goes while its process lives.
  struct Case {
    const char* name;
    bool mayKill;
    fs::path dir;
    int fd = -1;
    pid_t sleeper = -1;
    int pidfd = -1;
    Started started;
    Outcome run;
  };
  std::vector<Case> cases{{"a process it may kill", true}, {"a process it may not kill", false}};
  if (::geteuid() != 0) cases.pop_back();  // (no other user to run it as)
  fs::permissions(root_, fs::perms::all);  // (open to "nobody")
  for (Case& c : cases) {
    c.dir = root_ / (c.mayKill ? "killable" : "unkillable");
    c.fd = makeHeld(c.dir);
    fillTree(c.dir);
    if (!c.mayKill) {
      for (const auto& e : fs::recursive_directory_iterator(c.dir))
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown(c.dir.c_str(), 65534, 65534), 0);
    }
    std::tie(c.sleeper, c.pidfd) = startSleeper();
    c.started = startRemover({std::to_string(c.fd), c.dir.string(), std::to_string(c.pidfd)}, {c.fd, c.pidfd},
                             c.mayKill ? -1 : 65534);
  }
  // Watched until every remover has ended: a file gone is looked for first,
  // then the process's end (which, once there, stays).
  std::vector<std::string> seen;
  int looks = 0;
  for (bool running = true; running; ++looks) {
    running = false;
    for (Case& c : cases) {
      siginfo_t info {};
      if (::waitid(P_PID, static_cast<id_t>(c.started.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == 0)
        running = true;  // (not reaped: finishRun reads its status)
      const bool deleting = !fs::exists(c.dir / "config.json") || !fs::exists(c.dir / "weights" / "w0.bin");
      if (deleting && !hasEnded(c.pidfd) && seen.size() < 5) seen.push_back(c.name);
    }
    if (Clock::now() - cases[0].started.t0 > std::chrono::seconds(120)) break;  // (finishRun fails it)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(seen, std::vector<std::string>{}) << "files deleted while their process lived";
  EXPECT_GT(looks, 100) << "not watched while the removers waited";
  for (Case& c : cases) {
    c.run = finishRun(c.started, std::chrono::seconds(120));
    int status = 0;
    if (c.mayKill) {
      EXPECT_EQ(c.run.status, 0) << c.name;
      EXPECT_GE(c.run.seconds, std::chrono::duration<double>(kRemoverWaitBound).count()) << c.name;
      EXPECT_FALSE(fs::exists(c.dir)) << c.name;
      EXPECT_TRUE(hasEnded(c.pidfd)) << c.name << ": not killed";
      ::kill(c.sleeper, SIGKILL);  // (in case it was not)
      ASSERT_EQ(::waitpid(c.sleeper, &status, 0), c.sleeper);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name;
    } else {
      EXPECT_EQ(c.run.status, 1) << c.name;
      EXPECT_FALSE(hasEnded(c.pidfd)) << c.name;
      EXPECT_EQ(readFile(c.dir / "weights" / "dit" / "blocks" / "b7"), "data") << c.name;
      EXPECT_TRUE(fs::exists(c.dir / "config.json")) << c.name;
      ::kill(c.sleeper, SIGKILL);
      ::waitpid(c.sleeper, nullptr, 0);
    }
    ::close(c.pidfd);
  }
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
