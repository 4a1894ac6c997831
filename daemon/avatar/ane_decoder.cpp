#include "avatar/ane_decoder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <mlx/primitives.h>

#include "avatar/program_path.hpp"
#include "avatar/shown_text.hpp"

extern char** environ;

namespace qv::avatar {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- the check process

// How long a check may take: a decode of a full-size decoder on the CPU
// takes seconds, a hostile graph may take forever.
constexpr int kCheckSeconds = 300;

std::optional<std::string> findCheckProgram() {
  // An override that does not work is reported, not silently replaced.
  if (const char* env = std::getenv("QUORVALE_DECODER_CHECK"); env != nullptr && *env != '\0')
    return usableProgram(env) ? std::optional<std::string>(env) : std::nullopt;
#ifdef QV_DECODER_CHECK_BUILD_PATH
  const char* buildPath = QV_DECODER_CHECK_BUILD_PATH;
#else
  const char* buildPath = nullptr;
#endif
  std::string found = programBesideSelf(ANEDecoder::kCheckProgramName, buildPath);
  if (found.empty()) return std::nullopt;
  return found;
}

struct CheckRun {
  bool timedOut = false;
  int status = 0;       // waitpid status
  std::string output;   // the end of what the program wrote (stdout and stderr)
};

// The environment of the check: ours, with this process named as its parent.
std::vector<std::string> checkEnvironment() {
  const std::string key = std::string(ANEDecoder::kCheckParentEnv) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, key.c_str(), key.size()) != 0) env.emplace_back(*e);
  env.push_back(key + std::to_string(::getpid()));
  return env;
}

// Runs the program with its standard input on /dev/null and both output
// streams into a pipe; kills it after `seconds`. posix_spawn, not fork: the
// caller runs MLX's and OpenBLAS's threads.
//
// The program ends with this process: it asks the kernel for SIGKILL when
// its parent ends, and checks that the process id given in its environment
// is still its parent. The kernel ties that signal to the thread that
// spawned the program, not to the process; this thread waits here until the
// program has been reaped, so it outlives the program on every road but the
// end of the whole process, which is exactly when the program must go too.
CheckRun runProgram(const std::vector<std::string>& argv, int seconds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw DecoderLoadError(std::string("ANEDecoder: cannot start the decoder check \u2014 pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env = checkEnvironment();
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw DecoderLoadError("ANEDecoder: cannot start the decoder check " + argv[0] + " \u2014 " + std::strerror(rc));
  }
  CheckRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program has ended (or closed its output)
    run.output.append(buf, static_cast<size_t>(n));
    if (run.output.size() > 16384) run.output.erase(0, run.output.size() - 8192);
  }
  ::close(fds[0]);
  if (run.timedOut) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

// The program's own report ("error <text>"), else its last line.
std::string reportOf(const std::string& output) {
  std::string last;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (line.rfind("error ", 0) == 0) return line.substr(6);
    if (!line.empty()) last = line;
    start = end + 1;
  }
  return last.size() > 300 ? last.substr(0, 300) + "\u2026" : last;
}

int resolutionFromPath(const std::string& path) {
  if (path.find("384") != std::string::npos) return 384;
  if (path.find("448") != std::string::npos) return 448;
  return 512;
}

// An imported function builds its graph on the stream it was exported from,
// and MLX streams belong to the thread that made them: on any other thread
// (the pipeline's, or any thread once another one took that stream index)
// evaluation fails with "There is no Stream(cpu, 0) in current thread". The
// freshly built graph is moved onto this thread's default CPU stream.
void moveToCurrentThread(const std::vector<mx::array>& outputs) {
  const mx::Stream here = mx::default_stream(mx::Device::cpu);
  std::vector<mx::array> stack(outputs.begin(), outputs.end());
  std::unordered_set<std::uintptr_t> seen;
  while (!stack.empty()) {
    mx::array a = stack.back();
    stack.pop_back();
    if (a.status() != mx::array::Status::unscheduled || !a.has_primitive() || !seen.insert(a.id()).second) continue;
    auto& stream = const_cast<mx::Stream&>(a.primitive().stream());
    if (stream.device == mx::Device::cpu) stream = here;
    for (const mx::array& in : a.inputs()) stack.push_back(in);
  }
}

}  // namespace

void ANEDecoder::locate(const std::string& path) {
  std::error_code ec;
  const bool isDir = fs::is_directory(path, ec);
  functionPath_ = isDir ? (fs::path(path) / kFunctionFileName).string() : path;
  if (!fs::is_regular_file(functionPath_, ec))
    throw DecoderLoadError("ANEDecoder: decoder function not found \u2014 " + functionPath_);
}

void ANEDecoder::import() {
  try {
    function_ = std::make_unique<mx::ImportedFunction>(mx::import_function(functionPath_));
  } catch (const std::exception& e) {
    throw DecoderLoadError("ANEDecoder: not an MLX exported function \u2014 " + functionPath_ + " (" + e.what() + ")");
  }
}

ANEDecoder::ANEDecoder(const std::string& path, std::optional<mx::Shape> latentShape)
    : resolution_(resolutionFromPath(path)) {
  locate(path);
  check(functionPath_, latentShape);
  import();
  if (latentShape) checkedShapes_.insert(std::vector<int>(latentShape->begin(), latentShape->end()));
}

ANEDecoder::ANEDecoder(const std::string& path, Unchecked) : resolution_(resolutionFromPath(path)), checksShapes_(false) {
  locate(path);
  import();
}

ANEDecoder::~ANEDecoder() = default;

void ANEDecoder::verifyGraph(const mx::array& latent) const {
  mx::array x = mx::astype(latent, mx::float32);
  if (x.ndim() == 4) x = mx::expand_dims(x, 0);
  std::vector<mx::array> stack = (*function_)(mx::Kwargs{{"latent", x}});
  std::unordered_set<std::uintptr_t> seen;
  while (!stack.empty()) {
    mx::array a = stack.back();
    stack.pop_back();
    if (!a.has_primitive() || !seen.insert(a.id()).second) continue;
    std::vector<mx::Shape> want;
    try {
      want = a.primitive().output_shapes(a.inputs());
    } catch (...) {
      want.clear();  // an operation whose shapes MLX cannot derive
    }
    if (!want.empty()) {
      const std::vector<mx::array> outs = a.outputs();
      bool same = want.size() == outs.size();
      for (size_t i = 0; same && i < outs.size(); ++i) same = outs[i].shape() == want[i];
      if (!same)
        throw DecoderLoadError("ANEDecoder: the decoder function's graph records a shape its operation " +
                               std::string(a.primitive().name()) + " does not give \u2014 " + functionPath_);
    }
    for (const mx::array& in : a.inputs()) stack.push_back(in);
  }
}

void ANEDecoder::check(const std::string& functionPath, const std::optional<mx::Shape>& latentShape) {
  const std::optional<std::string> program = findCheckProgram();
  if (!program)
    throw DecoderLoadError(std::string("ANEDecoder: the decoder check program ") + kCheckProgramName +
                           " is missing \u2014 " + functionPath + " is not loaded");
  std::vector<std::string> argv{*program, functionPath};
  if (latentShape)
    for (int d : *latentShape) argv.push_back(std::to_string(d));
  const CheckRun run = runProgram(argv, kCheckSeconds);
  const int st = run.status;
  if (!run.timedOut && WIFEXITED(st) && WEXITSTATUS(st) == 0) return;
  const std::string report = reportOf(run.output);
  const std::string dash = " \u2014 ";
  if (run.timedOut)
    throw DecoderLoadError("ANEDecoder: the decoder function's check did not end within " +
                           std::to_string(kCheckSeconds) + " s" + dash + functionPath);
  if (WIFEXITED(st) && WEXITSTATUS(st) == ANEDecoder::kCheckImportFailed)
    throw DecoderLoadError("ANEDecoder: not an MLX exported function" + dash + functionPath + " (" + report + ")");
  if (WIFEXITED(st) && WEXITSTATUS(st) == ANEDecoder::kCheckRunFailed)
    throw DecoderLoadError("ANEDecoder: the decoder function fails on a latent of shape " +
                           formatShape(latentShape.value_or(mx::Shape{})) + dash + functionPath + " (" + report + ")");
  std::string how = WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st)) + ", " + strsignal(WTERMSIG(st))
                                    : "exit status " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  throw DecoderLoadError("ANEDecoder: the decoder function crashed its check (" + how + ")" + dash + functionPath +
                         (report.empty() ? "" : " (" + report + ")"));
}

int64_t ANEDecoder::dataTypeRawValue(mx::Dtype dtype) {
  int64_t category = 0;
  switch (mx::kindof(dtype)) {
    case mx::Dtype::Kind::f: category = 1; break;
    case mx::Dtype::Kind::i: category = 2; break;
    case mx::Dtype::Kind::u: category = 3; break;
    case mx::Dtype::Kind::b: category = 4; break;
    case mx::Dtype::Kind::V: category = 5; break;
    case mx::Dtype::Kind::c: category = 6; break;
  }
  return (category << 16) | static_cast<int64_t>(dtype.size() * 8);
}

mx::array ANEDecoder::decode(const mx::array& latent) const {
  // 1-3. The input: float32 (the compute type on the CPU), with a batch axis.
  mx::array x = mx::astype(latent, mx::float32);
  if (x.ndim() == 4) x = mx::expand_dims(x, 0);
  try {
    mx::eval(x);
  } catch (...) {
    std::vector<int64_t> shape(x.shape().begin(), x.shape().end());
    throw PipelineError::coremlBufferAllocationFailed(std::move(shape));
  }
  // A shape the function has not run on yet runs in the check process first.
  if (checksShapes_) {
    std::lock_guard<std::mutex> lock(checkedMutex_);
    const std::vector<int> shape(x.shape().begin(), x.shape().end());
    if (auto refused = refusedShapes_.find(shape); refused != refusedShapes_.end())
      throw PipelineError::coremlPredictionFailed(refused->second);
    if (!checkedShapes_.count(shape)) {
      try {
        check(functionPath_, x.shape());
      } catch (...) {
        refusedShapes_[shape] = std::current_exception();
        throw PipelineError::coremlPredictionFailed(std::current_exception());
      }
      checkedShapes_.insert(shape);
    }
  }
  // 4-5. Run the function; MLX evaluates lazily, so evaluation belongs here.
  std::vector<mx::array> outputs;
  try {
    outputs = (*function_)(mx::Kwargs{{"latent", x}});
    moveToCurrentThread(outputs);
    if (!outputs.empty()) mx::eval(outputs);
  } catch (...) {
    throw PipelineError::coremlPredictionFailed(std::current_exception());
  }
  // 6. The video is the function's (first) output.
  if (outputs.empty()) throw PipelineError::coremlOutputMissing("video");
  const mx::array& video = outputs.front();
  // 7-9. float16 is widened, float32 taken as it is, anything else refused.
  if (video.dtype() == mx::float32) return video;
  if (video.dtype() != mx::float16) throw PipelineError::coremlUnsupportedDataType(dataTypeRawValue(video.dtype()));
  mx::array out = mx::astype(video, mx::float32);
  mx::eval(out);
  return out;
}

}  // namespace qv::avatar
