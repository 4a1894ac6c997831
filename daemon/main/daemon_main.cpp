#include "daemon_main.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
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
// This watch lives as long as the daemon and polls both descriptors on a
// thread of its own, whatever the daemon is doing: loading (when nothing
// is read until the load returns), warming up, ready, streaming, or
// deleting the model's files in an orderly shutdown. Once the application
// is dead, nobody reads a reply and nobody waits for the daemon: a daemon
// that proved its private directory its own hands it to the remover (see
// PrivateDirectory::removeAll) and ends at once, with no destructors (a
// thread may be inside the array library) and no "shutdown_ack", its
// memory going with the process. A daemon without a proven directory (one
// started by hand) ends so only during a load; otherwise its request loop
// reads the end of its input and shuts down in order, the model deleting
// its own files. Descriptors that are not pipes or sockets (a file,
// /dev/null) report neither condition, and the daemon runs on as before.
class ApplicationDeathWatch {
 public:
  ApplicationDeathWatch(int inputFd, int replyFd, const PrivateDirectory& privateDir)
      : inputFd_(inputFd), replyFd_(replyFd), privateDir_(privateDir) {
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      // No watch: the request loop sees the end of its input, as before.
    }
  }
  ApplicationDeathWatch(const ApplicationDeathWatch&) = delete;
  ApplicationDeathWatch& operator=(const ApplicationDeathWatch&) = delete;

  // Brackets a load: the daemon then reads nothing, and ends when its
  // application dies whatever its directory.
  void beginLoad() {
    loading_.store(true);
    if (dead_.load()) end();
  }
  void endLoad() { loading_.store(false); }

  // Before an orderly shutdown, which deletes the model's files in this
  // process (seconds at real size, and a file being deleted holds the
  // process's end up): whether the application is dead, waiting up to
  // `grace` for the second of its ends to go (at the end of the input, the
  // writer is gone; the reader of the replies of an application that was
  // killed goes a moment later).
  bool applicationDead(std::chrono::milliseconds grace) const {
    pollfd fds[2] = {{inputFd_, 0, 0}, {replyFd_, 0, 0}};
    bool inputGone = false, repliesGone = false;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int rc = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (rc < 0 && errno != EINTR) return false;
      for (int i = 0; i < 2 && rc > 0; ++i) {
        if (fds[i].revents & (POLLHUP | POLLERR)) (i == 0 ? inputGone : repliesGone) = true;
        if (fds[i].revents != 0) fds[i].fd = -1;
      }
      if (inputGone && repliesGone) return true;
      if (left.count() <= 0 || (fds[0].fd < 0 && fds[1].fd < 0)) return false;
    }
  }

  // Hands the directory to the remover (when the daemon proved it its own;
  // see PrivateDirectory::removeAll) and ends the process at once. Once,
  // from whichever thread comes first; another waits there for the end.
  [[noreturn]] void end() {
    if (ending_.exchange(true)) {
      for (;;) ::pause();
    }
    privateDir_.removeAll();
    std::_Exit(0);
  }

 private:
  void run() {
    // No events asked for: poll reports hang-ups and errors regardless, and
    // nothing else. A descriptor is polled until it reports something (the
    // conditions last, so polling it again would return at once) and then
    // left out: a negative descriptor is skipped.
    pollfd fds[2] = {{inputFd_, 0, 0}, {replyFd_, 0, 0}};
    bool inputGone = false, repliesGone = false;
    while (!(inputGone && repliesGone)) {
      if (fds[0].fd < 0 && fds[1].fd < 0) return;  // nothing left to watch
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;  // cannot watch: the daemon runs on
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].revents & (POLLHUP | POLLERR)) (i == 0 ? inputGone : repliesGone) = true;
        fds[i].fd = -1;  // also after POLLNVAL, which is no sign of the application
      }
    }
    // Seen by a load that begins later (its request was read before).
    dead_.store(true);
    if (privateDir_.proven() || loading_.load()) end();
  }

  int inputFd_;
  int replyFd_;
  const PrivateDirectory& privateDir_;
  std::atomic<bool> loading_{false};
  std::atomic<bool> dead_{false};
  std::atomic<bool> ending_{false};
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
  static ApplicationDeathWatch deathWatch(STDIN_FILENO, replyFd, privateDir);

  std::thread([] { state.pumpChunks(); }).detach();

  bool endOfInput = false;
  for (;;) {
    ipc::RawFrame frame;
    try {
      frame = ipc::readFrame(STDIN_FILENO);
    } catch (const ipc::IpcError& e) {
      endOfInput = e.kind() == ipc::IpcError::Kind::eof;
      if (!endOfInput) io.writeErrorNoThrow(e.what());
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
          // whose application dies meanwhile. The load is over before
          // "ready" goes out, so an application that dies once it has that
          // answer does not die "during the load".
          deathWatch.beginLoad();
          struct EndLoad {
            ApplicationDeathWatch& w;
            ~EndLoad() { w.endLoad(); }
          } endLoad{deathWatch};
          state.load(parsed.object, [] { deathWatch.endLoad(); });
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
  // An application that died ends a daemon with a proven directory at once
  // (the watch does the same when it sees the death first): nobody reads
  // the acknowledgement, and the directory goes whole to the remover.
  if (privateDir.proven() && deathWatch.applicationDead(std::chrono::milliseconds(endOfInput ? 100 : 0)))
    deathWatch.end();
  finish(state, io, privateDir);
}

}  // namespace qv::daemon
