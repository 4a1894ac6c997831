#include "daemon_main.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "daemon_state.hpp"
#include "domain_error.hpp"
#include "ipc_frame.hpp"

namespace qv::daemon {

namespace {

// Raised by SIGTERM or SIGINT; the state takes it for the request being
// handled, or once the next request has been read, so the pump stops while
// the loop goes on answering requests.
std::atomic<bool> g_stopSignalled{false};

void onStopSignal(int) { g_stopSignalled.store(true); }

// A parent that makes a private directory for this daemon alone and hands
// it over as TMPDIR names it here as well: the daemon then removes it at the
// end of its shutdown, or with all in it when the parent dies during a load
// (see ApplicationDeathWatch), so that it goes even when the parent is no
// longer there to remove it.
constexpr const char* kPrivateTmpdirEnv = "QUORVALE_TESSILORAN_PRIVATE_TMPDIR";

// The directory handed over, when it is the TMPDIR this daemon was started
// with; else empty.
std::string privateTemporaryDirectory() {
  const char* given = std::getenv(kPrivateTmpdirEnv);
  const char* tmpdir = std::getenv("TMPDIR");
  if (given == nullptr || tmpdir == nullptr || *given == '\0' || std::strcmp(given, tmpdir) != 0) return {};
  return given;
}

// Whether the path names a directory of this user's itself, not a
// symbolic link to one (a trailing slash would make lstat follow a link).
bool isOwnDirectory(const std::string& dir) {
  if (dir.empty() || dir.back() == '/') return false;
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Removes the directory if it is one of this user's, not a symbolic link,
// and empty: the model's files went with the facade, and anything else
// found there is not this daemon's to remove (the parent, or a later one,
// clears what is left).
void removePrivateTemporaryDirectory(const std::string& dir) {
  if (!isOwnDirectory(dir)) return;
  ::rmdir(dir.c_str());  // fails, and changes nothing, unless it is empty
}

// Removes the directory, under the same checks, with everything in it:
// for a daemon whose application is gone, whose half-done load left its
// files there for nobody. Symbolic links inside are removed, not followed.
// The load goes on meanwhile and may add a file between the removal of a
// folder's entries and the folder itself, hence a few passes; once the
// directory is gone nothing can be made in it.
void removePrivateTemporaryDirectoryWithContents(const std::string& dir) {
  for (int pass = 0; pass < 3 && isOwnDirectory(dir); ++pass) {
    std::error_code ec;
    try {
      std::filesystem::remove_all(dir, ec);
    } catch (const std::exception&) {  // out of memory
      return;
    }
  }
}

// The application counts as dead once both its ends of the daemon's pipes
// are gone: no writer of standard input is left (poll reports POLLHUP on
// the read end) and no reader of the replies (POLLERR on the write end).
// Either alone is not its death: an application that only closes the
// daemon's input still gets the load's answer and the shutdown's, and one
// that only stops reading replies (or is not there to read them) keeps a
// daemon that goes on answering its requests.
//
// The request loop sees the end of its input only when it reads the next
// request, which during a "load" it does not: this watch, alive for the
// load alone, polls both descriptors meanwhile, and a daemon whose
// application died then removes its private directory, half-done load and
// all, and ends at once, with no destructors (the load's thread may be
// inside the array library) and no reply (nobody reads it). Without a
// private directory it only ends. Descriptors that are not pipes or
// sockets (a file, /dev/null) report neither condition, and the load runs
// on as before.
class ApplicationDeathWatch {
 public:
  ApplicationDeathWatch(int inputFd, int replyFd, const std::string& privateDir)
      : inputFd_(inputFd), replyFd_(replyFd), privateDir_(privateDir) {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) return;  // no watch: the load runs as it did without one
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      ::close(wake_);
      wake_ = -1;
    }
  }
  ~ApplicationDeathWatch() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
  }
  ApplicationDeathWatch(const ApplicationDeathWatch&) = delete;
  ApplicationDeathWatch& operator=(const ApplicationDeathWatch&) = delete;

 private:
  void run() {
    // No events asked for: poll reports hang-ups and errors regardless, and
    // nothing else. A descriptor is polled until it reports something (the
    // conditions last, so polling it again would return at once) and then
    // left out: a negative descriptor is skipped.
    pollfd fds[3] = {{wake_, POLLIN, 0}, {inputFd_, 0, 0}, {replyFd_, 0, 0}};
    bool inputGone = false, repliesGone = false;
    for (;;) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;  // cannot watch: the load runs on
      }
      if (fds[0].revents != 0) return;  // the load is over
      for (int i = 1; i < 3; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].revents & (POLLHUP | POLLERR)) (i == 1 ? inputGone : repliesGone) = true;
        fds[i].fd = -1;  // also after POLLNVAL, which is no sign of the application
      }
      if (inputGone && repliesGone) {
        removePrivateTemporaryDirectoryWithContents(privateDir_);
        std::_Exit(0);
      }
    }
  }

  int inputFd_;
  int replyFd_;
  std::string privateDir_;
  int wake_ = -1;
  std::thread thread_;
};

[[noreturn]] void finish(DaemonState& state, ReplyWriter& io, const std::string& privateDir) {
  state.stopPumpAndShutdownFacade();
  removePrivateTemporaryDirectory(privateDir);
  io.writeShutdownAck();
  io.sync();
  std::fflush(nullptr);
  // End here without running static destructors: the pipeline thread may
  // still be inside the array library, whose globals must outlive it.
  std::_Exit(0);
}

}  // namespace

void runDaemon(FacadeFactory factory) {
  const std::string privateDir = privateTemporaryDirectory();
  // SIGTERM and SIGINT only stop the pump: their handler raises a flag, in
  // whichever thread they land (the libraries start threads of their own
  // before main). Interrupted calls restart.
  static_assert(std::atomic<bool>::is_always_lock_free);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A parent that has gone away makes writes fail instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);

  // Replies go to a duplicate of the inherited standard output; standard
  // output itself becomes standard error, so nothing the libraries print can
  // enter the reply stream.
  int replyFd = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  if (replyFd >= 0) ::fcntl(replyFd, F_SETFD, FD_CLOEXEC);

  static ReplyWriter io(replyFd);
  static DaemonState state(io, std::move(factory));
  state.watchStopSignal(&g_stopSignalled);

  std::thread([] { state.pumpChunks(); }).detach();

  for (;;) {
    ipc::RawFrame frame;
    try {
      frame = ipc::readFrame(STDIN_FILENO);
    } catch (const ipc::IpcError& e) {
      if (e.kind() != ipc::IpcError::Kind::eof) io.writeErrorNoThrow(e.what());
      break;
    } catch (const std::exception& e) {
      io.writeErrorNoThrow(e.what());
      break;
    }
    state.beginRequest();
    struct EndRequest {
      DaemonState& s;
      ~EndRequest() { s.endRequest(); }
    } endRequest{state};

    ipc::ParsedHeader parsed = ipc::parseHeader(frame.header);
    if (!parsed.ok) {
      io.writeErrorNoThrow("malformed JSON header: " + parsed.error);
      continue;
    }
    const std::string op = ipc::opOf(parsed.object);
    if (op == "load" || op == "push_audio") {
      try {
        if (op == "load") {
          // Nothing is read until the load returns: the watch ends a daemon
          // whose application dies meanwhile.
          ApplicationDeathWatch watch(STDIN_FILENO, replyFd, privateDir);
          state.load(parsed.object);
        } else {
          state.pushAudio(parsed.object, frame.payload);
        }
      } catch (const FacadeCreateError& e) {
        io.writeErrorNoThrow(e.what());
        break;
      } catch (const std::exception& e) {
        io.writeErrorNoThrow(e.what());
      }
    } else if (op == "flush" || op == "interrupt") {
      try {
        if (op == "flush") state.flush();
        else state.interrupt();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[daemon] %s: %s\n", op.c_str(), e.what());
      }
    } else if (op == "shutdown") {
      state.requestShutdown();
      break;
    } else {
      io.writeErrorNoThrow("unknown op: " + op);
    }
  }
  finish(state, io, privateDir);
}

}  // namespace qv::daemon
