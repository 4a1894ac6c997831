#include "daemon_main.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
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
// end of its shutdown, so that it goes even when the parent is no longer
// there to remove it.
constexpr const char* kPrivateTmpdirEnv = "QUORVALE_TESSILORAN_PRIVATE_TMPDIR";

// The directory handed over, when it is the TMPDIR this daemon was started
// with; else empty.
std::string privateTemporaryDirectory() {
  const char* given = std::getenv(kPrivateTmpdirEnv);
  const char* tmpdir = std::getenv("TMPDIR");
  if (given == nullptr || tmpdir == nullptr || *given == '\0' || std::strcmp(given, tmpdir) != 0) return {};
  return given;
}

// Removes the directory if it is one of this user's, not a symbolic link,
// and empty: the model's files went with the facade, and anything else
// found there is not this daemon's to remove (the parent, or a later one,
// clears what is left).
void removePrivateTemporaryDirectory(const std::string& dir) {
  if (dir.empty() || dir.back() == '/') return;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  ::rmdir(dir.c_str());  // fails, and changes nothing, unless it is empty
}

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
        if (op == "load") state.load(parsed.object);
        else state.pushAudio(parsed.object, frame.payload);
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
