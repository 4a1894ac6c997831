// Where the daemon's helper programs lie: beside the running executable
// (an installed copy, or the build tree's package overlay), else at their
// build path (a program of the build tree, or a copy of one, that is not
// beside them). Header-only: the model library and the daemon's protocol
// side (which does not link it) both use it.
#pragma once

#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

// Whether `path` is a regular file that this process may run.
inline bool usableProgram(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program `name` beside this process's executable, else `buildPath`
// (none when null); empty when neither can run.
inline std::string programBesideSelf(const char* name, const char* buildPath) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    const std::string exe(self, size_t(n));
    const size_t slash = exe.rfind('/');
    if (slash != std::string::npos) {
      const std::string beside = exe.substr(0, slash + 1) + name;
      if (usableProgram(beside)) return beside;
    }
  }
  if (buildPath != nullptr && usableProgram(buildPath)) return buildPath;
  return {};
}

}  // namespace qv
