// Small POSIX file helpers shared by the container and scrambling code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

// A failed system call on a file: the errno value and the path concerned,
// with the reason in words (the system's text for the errno unless given).
class FileError : public std::runtime_error {
 public:
  FileError(int sys_errno, std::string path);
  FileError(int sys_errno, std::string path, std::string reason);
  int sys_errno() const noexcept { return errno_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  int errno_;
  std::string path_;
  std::string reason_;
};

// The reason given for a path that names something other than a regular
// file or a directory (a named pipe, a device, a socket), with EINVAL.
inline constexpr const char* kNotRegularFile = "Not a regular file";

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

// Opens `path` for reading. Only regular files are read: a directory is
// refused with EISDIR, as a read of it would fail anyway, and anything else
// (a named pipe, a device, a socket, which could block or never end) with
// EINVAL and kNotRegularFile; the open itself never waits. Throws FileError.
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

// Reads a whole regular file into memory.
std::string read_whole_file(const std::string& path);

}  // namespace qv
