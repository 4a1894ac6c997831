#include "daemon_main.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "daemon_state.hpp"
#include "domain_error.hpp"
#include "ipc_frame.hpp"
#include "private_directory.hpp"

namespace qv::daemon {

namespace {

// Raised by SIGTERM or SIGINT; the state takes it for the request being
// handled, or once the next request has been read, so the pump stops while
// the loop goes on answering requests.
std::atomic<bool> g_stopSignalled{false};

void onStopSignal(int) { g_stopSignalled.store(true); }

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
// application died then ends at once, with no destructors (the load's
// thread may be inside the array library) and no reply (nobody reads it),
// leaving the removal of its private directory, half-done load and all, to
// a process of its own (see PrivateDirectory::removeAll). Without a
// private directory it only ends. Descriptors that are not pipes or
// sockets (a file, /dev/null) report neither condition, and the load runs
// on as before.
class ApplicationDeathWatch {
 public:
  ApplicationDeathWatch(int inputFd, int replyFd, const PrivateDirectory& privateDir)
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
        privateDir_.removeAll();
        std::_Exit(0);
      }
    }
  }

  int inputFd_;
  int replyFd_;
  const PrivateDirectory& privateDir_;
  int wake_ = -1;
  std::thread thread_;
};

[[noreturn]] void finish(DaemonState& state, ReplyWriter& io, const PrivateDirectory& privateDir) {
  state.stopPumpAndShutdownFacade();
  privateDir.removeIfEmpty();
  io.writeShutdownAck();
  io.sync();
  std::fflush(nullptr);
  // End here without running static destructors: the pipeline thread may
  // still be inside the array library, whose globals must outlive it.
  std::_Exit(0);
}

}  // namespace

void runDaemon(FacadeFactory factory) {
  // First, while the only descriptors open are those inherited.
  static const PrivateDirectory privateDir = PrivateDirectory::fromEnvironment();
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
