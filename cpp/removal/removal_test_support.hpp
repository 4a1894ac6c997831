// Scratch folders for the tests of the deletion by identity: the core's own
// (cpp/removal/removal_test.cpp) and the remover program's
// (daemon/tests/remover_tests.cpp).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qv::removal_test {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& text = "data") {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline int openDescriptors() {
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

}  // namespace qv::removal_test
