// quorvale-decoder-check: tries a model's decoder function in a process of
// its own, so that a hostile function file can only harm this process.
//
//   quorvale-decoder-check <function file> [<latent dimension> ...]
//
// Imports the exported function and, when dimensions are given, runs it once
// on a latent of zeros of that shape, exactly as the daemon's decoder would.
// Exit status 0: the function runs (its outputs are the caller's to judge);
// else ANEDecoder's kCheckImportFailed, kCheckRunFailed or kCheckUsage, with
// the reason written as "error <text>".
// Anything else (a signal, a sanitizer's report) is a crash.
//
// The check ends with the process that started it: it asks for SIGKILL when
// its parent ends, and when $QUORVALE_DECODER_CHECK_PARENT names a process
// id that is no longer its parent (the parent died before that request took
// hold), it kills itself at once.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "avatar/ane_decoder.hpp"

using namespace qv::avatar;

namespace {

// Nothing may outlive the daemon that is waiting for this check: a slow
// function would otherwise go on running, with nobody left to end it.
void endWithParent() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* given = std::getenv(ANEDecoder::kCheckParentEnv);
  if (given == nullptr) return;
  char* end = nullptr;
  errno = 0;
  const long parent = std::strtol(given, &end, 10);
  if (errno != 0 || end == given || *end != '\0' || parent != static_cast<long>(::getppid())) ::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  endWithParent();
  if (argc < 2) {
    std::fprintf(stderr, "error usage: quorvale-decoder-check <function file> [<latent dimension> ...]\n");
    return ANEDecoder::kCheckUsage;
  }
  // A crash here is an expected outcome: no core file.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  mx::Shape shape;
  for (int i = 2; i < argc; ++i) {
    try {
      size_t used = 0;
      const int d = std::stoi(argv[i], &used);
      if (used != std::string(argv[i]).size() || d < 0) throw std::invalid_argument(argv[i]);
      shape.push_back(d);
    } catch (const std::exception&) {
      std::fprintf(stderr, "error not a latent dimension: %s\n", argv[i]);
      return ANEDecoder::kCheckUsage;
    }
  }
  std::optional<ANEDecoder> decoder;
  try {
    decoder.emplace(argv[1], ANEDecoder::Unchecked{});
  } catch (const DecoderLoadError& e) {
    // The reason the importer gave: the text between the parentheses.
    std::string what = e.what();
    const size_t open = what.find(" (");
    std::fprintf(stderr, "error %s\n", open == std::string::npos ? what.c_str() : what.substr(open + 2, what.size() - open - 3).c_str());
    return ANEDecoder::kCheckImportFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error %s\n", e.what());
    return ANEDecoder::kCheckImportFailed;
  }
  if (shape.empty()) return 0;
  try {
    decoder->verifyGraph(mx::zeros(shape, mx::float32));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error %s\n", e.what());
    return ANEDecoder::kCheckRunFailed;
  }
  try {
    decoder->decode(mx::zeros(shape, mx::float32));
  } catch (const PipelineError& e) {
    // The function ran; what it returned (no output, an output type the
    // decoder does not take) is for the caller to report as it always does.
    if (e.kind() != PipelineError::Case::coremlPredictionFailed) return 0;
    std::fprintf(stderr, "error %s\n", e.what());
    return ANEDecoder::kCheckRunFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error %s\n", e.what());
    return ANEDecoder::kCheckRunFailed;
  }
  return 0;
}
