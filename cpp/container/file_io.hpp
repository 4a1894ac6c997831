// Small POSIX file helpers shared by the container and scrambling code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

// A failed system call on a file: the errno value and the path concerned.
class FileError : public std::runtime_error {
 public:
  FileError(int sys_errno, std::string path);
  int sys_errno() const noexcept { return errno_; }
  const std::string& path() const noexcept { return path_; }

 private:
  int errno_;
  std::string path_;
};

// An open file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now and reports the error of close() (0 on success).
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Opens `path` for reading. A directory is refused with EISDIR, as a read of
// it would fail anyway. Throws FileError.
Fd open_for_reading(const std::string& path);

// Size of the open file in bytes (throws FileError with `path`).
uint64_t file_size(const Fd& fd, const std::string& path);

// Reads up to `n` bytes at absolute position `offset`; returns the number
// read (less than `n` only at end of file). Throws FileError with `path`.
size_t read_at(const Fd& fd, uint64_t offset, void* out, size_t n, const std::string& path);

// Reads up to `n` bytes from the current position; fewer only at end of file.
size_t read_some(const Fd& fd, void* out, size_t n, const std::string& path);

// Writes all `n` bytes (retrying short writes). Throws FileError with `path`.
void write_all(const Fd& fd, const void* data, size_t n, const std::string& path);

// Reads a whole file into memory.
std::string read_whole_file(const std::string& path);

}  // namespace qv
