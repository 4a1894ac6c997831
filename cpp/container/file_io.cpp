/*
 * POSIX helpers for reading and writing files. `Fd` owns a descriptor and closes it once, and
 * failures are thrown as `FileError`, which carries the errno value, the path and a reason.
 * `open_for_reading` accepts only regular files. The read and write loops retry interrupted calls
 * and short transfers, in chunks of at most 1 GiB. `read_whole_file` chains `open_for_reading`,
 * `file_size` and `read_some`, growing its buffer until a read comes up short.
 */
#include "file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

// With no reason given, the reason is the system's text for the errno.
FileError::FileError(int sys_errno, std::string path) : FileError(sys_errno, std::move(path), std::strerror(sys_errno)) {}

FileError::FileError(int sys_errno, std::string path, std::string reason)
    : std::runtime_error(path + ": " + reason), errno_(sys_errno), path_(std::move(path)), reason_(std::move(reason)) {}

// The self-check keeps `x = std::move(x)` from closing the descriptor it is meant to keep.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() { close(); }

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  int r = ::close(fd_);
  fd_ = -1;
  // An interrupted close counts as success and is not retried; `fd_` is reset either way, so the
  // destructor does not close it again.
  return (r == 0 || errno == EINTR) ? 0 : errno;
}

Fd open_for_reading(const std::string& path) {
  int fd;
  do {
    // Non-blocking, so that opening a named pipe does not wait for a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw FileError(errno, path);
  // The descriptor is wrapped before the checks, so each throw below closes it.
  Fd out(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw FileError(errno, path);
  if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw FileError(EINVAL, path, kNotRegularFile);
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK is cleared again, so later reads block as usual.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) throw FileError(errno, path);
  return out;
}

uint64_t file_size(const Fd& fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw FileError(errno, path);
  return static_cast<uint64_t>(st.st_size);
}

namespace {

// Fills `out` with up to `n` bytes through `io(dest, want, done)` (one read
// call), retrying interrupted calls, until `n` bytes or the end of the file.
template <class Io>
size_t read_loop(void* out, size_t n, const std::string& path, Io&& io) {
  auto* p = static_cast<char*>(out);
  size_t done = 0;
  while (done < n) {
    size_t want = std::min<size_t>(n - done, size_t{1} << 30);
    ssize_t r = io(p + done, want, done);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path);
    }
    // A zero return is end of file, so fewer than `n` bytes come back.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

}  // namespace

size_t read_at(const Fd& fd, uint64_t offset, void* out, size_t n, const std::string& path) {
  return read_loop(out, n, path, [&](char* dest, size_t want, size_t done) {
    // `pread` reads at `offset + done` and leaves the file position untouched.
    return ::pread(fd.get(), dest, want, static_cast<off_t>(offset + done));
  });
}

size_t read_some(const Fd& fd, void* out, size_t n, const std::string& path) {
  return read_loop(out, n, path, [&](char* dest, size_t want, size_t) { return ::read(fd.get(), dest, want); });
}

void write_all(const Fd& fd, const void* data, size_t n, const std::string& path) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    size_t want = std::min<size_t>(n, size_t{1} << 30);
    ssize_t r = ::write(fd.get(), p, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path);
    }
    // A write of zero bytes is reported as EIO rather than retried forever.
    if (r == 0) throw FileError(EIO, path);
    p += r;
    n -= static_cast<size_t>(r);
  }
}

std::string read_whole_file(const std::string& path) {
  Fd fd = open_for_reading(path);
  uint64_t hint = file_size(fd, path);
  std::string out;
  // The size is only a hint (the file may change while it is read).
  size_t cap = static_cast<size_t>(std::min<uint64_t>(hint, uint64_t{1} << 40)) + 1;
  out.resize(std::max<size_t>(cap, 4096));
  size_t len = 0;
  for (;;) {
    size_t got = read_some(fd, out.data() + len, out.size() - len, path);
    len += got;
    if (len < out.size()) break;
    // A full buffer may mean the file grew, so its size doubles and reading goes on.
    out.resize(out.size() * 2);
  }
  out.resize(len);
  return out;
}

}  // namespace qv
