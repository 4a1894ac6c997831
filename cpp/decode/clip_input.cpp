/*
 * Provides the byte sources a clip is decoded from, plus whole-file and byte-range helpers. A
 * ClipInput reads either through a file descriptor with pread at its own position or from a memory
 * buffer it owns or borrows, and its read and seek report failures as negative errno values. Every
 * open goes through open_read, which accepts only regular files, and the Fd guard closes a
 * descriptor on every early exit until ownership is handed off by setting it to -1. Byte ranges
 * are checked by check_file_range before read_file_range reopens the file to fill them.
 */
#include "clip_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "container/scramble.hpp"

namespace qv::decode {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& path) {
  throw Error(ErrorKind::System, std::strerror(err), err, path);
}

// Closes the descriptor on destruction; setting fd to -1 first hands the descriptor to someone
// else.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file for reading. Other kinds (FIFOs, devices, sockets)
// could block or never end, so they are refused; O_NONBLOCK keeps the open
// of a FIFO from waiting for a writer.
int open_read(const std::string& path) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from being inherited by child processes; interrupted opens
    // are retried.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_errno(errno, path);
  Fd guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(errno, path);
  // A directory is reported as a System error with EISDIR, while other non-regular kinds get
  // InvalidData.
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw Error(ErrorKind::InvalidData, "'" + path + "' is not a regular file", 0, path);
  int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK is cleared once the file is known to be regular, so later reads block normally. It
  // is left set if the flags cannot be read.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  guard.fd = -1;
  return fd;
}

int64_t file_size(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(errno, path);
  return static_cast<int64_t>(st.st_size);
}

// Reads exactly n bytes at `offset`; a short file is an error.
void pread_exact(int fd, uint8_t* dst, int64_t n, int64_t offset, const std::string& path) {
  while (n > 0) {
    // Each pread is capped at 1 GiB; a short read simply loops with the advanced pointer and
    // offset.
    size_t chunk = static_cast<size_t>(std::min<int64_t>(n, int64_t{1} << 30));
    ssize_t r = ::pread(fd, dst, chunk, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path);
    }
    // Zero bytes before n is reached means the file is shorter than the range, for example if it
    // shrank after check_file_range.
    if (r == 0) throw Error(ErrorKind::Range, "Unexpected end of file while reading '" + path + "'", 0, path);
    dst += r;
    n -= r;
    offset += r;
  }
}

}  // namespace

// The size is taken once, here; a later seek with SEEK_END uses it. The guard covers a throw from
// file_size, and ownership moves to fd_ before the guard is disarmed.
std::shared_ptr<ClipInput> ClipInput::open_file(const std::string& path) {
  Fd f;
  f.fd = open_read(path);
  int64_t size = file_size(f.fd, path);
  // new is used because the constructor is private to ClipInput.
  std::shared_ptr<ClipInput> in(new ClipInput());
  in->fd_ = f.fd;
  f.fd = -1;
  in->size_ = size;
  in->name_ = path;
  return in;
}

std::shared_ptr<ClipInput> ClipInput::from_vector(std::vector<uint8_t> bytes, std::string name) {
  std::shared_ptr<ClipInput> in(new ClipInput());
  in->owned_ = std::move(bytes);
  // data_ points into owned_ only after the move, so owned_ must not be resized for the input's
  // lifetime.
  in->data_ = in->owned_.data();
  in->size_ = static_cast<int64_t>(in->owned_.size());
  in->name_ = std::move(name);
  return in;
}

std::shared_ptr<ClipInput> ClipInput::borrow(const uint8_t* data, size_t size, std::string name) {
  std::shared_ptr<ClipInput> in(new ClipInput());
  in->data_ = data;
  in->size_ = static_cast<int64_t>(size);
  in->name_ = std::move(name);
  return in;
}

ClipInput::~ClipInput() {
  if (fd_ >= 0) ::close(fd_);
}

// Files are read with pread at pos_, so the descriptor's own offset is never used and a short
// count is possible. From memory, at size 100 and position 64, a read of 64 returns 36, and any
// read at or past the end returns 0.
int ClipInput::read(uint8_t* buf, int n) {
  if (n <= 0) return 0;
  if (fd_ >= 0) {
    for (;;) {
      ssize_t r = ::pread(fd_, buf, static_cast<size_t>(n), static_cast<off_t>(pos_));
      if (r < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      pos_ += r;
      return static_cast<int>(r);
    }
  }
  if (pos_ >= size_) return 0;
  int k = static_cast<int>(std::min<int64_t>(size_ - pos_, n));
  std::memcpy(buf, data_ + pos_, static_cast<size_t>(k));
  pos_ += k;
  return k;
}

// Positions past the end are allowed and then read nothing, while negative targets give -EINVAL.
// For example, seek(-10, SEEK_END) on 100 bytes gives 90.
int64_t ClipInput::seek(int64_t offset, int whence) {
  int64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = pos_; break;
    case SEEK_END: base = size_; break;
    default: return -EINVAL;
  }
  // Only a positive offset can overflow the sum; a negative one is caught by the target < 0 check.
  if ((offset > 0 && base > INT64_MAX - offset)) return -EINVAL;
  int64_t target = base + offset;
  if (target < 0) return -EINVAL;
  pos_ = target;
  return pos_;
}

FileRange check_file_range(const std::string& path, int64_t offset, int64_t size, const std::string& offset_text,
                           const std::string& size_text) {
  const std::string offset_str = offset_text.empty() ? std::to_string(offset) : offset_text;
  const std::string size_str = size_text.empty() ? std::to_string(size) : size_text;
  if (offset < 0)
    throw Error(ErrorKind::Range, "Invalid byte range: base_offset " + offset_str + " is negative", 0, path);
  Fd f;
  f.fd = open_read(path);
  int64_t total = file_size(f.fd, path);
  // An offset equal to the size is allowed and yields an empty range.
  if (offset > total)
    throw Error(ErrorKind::Range,
                "Invalid byte range: base_offset " + offset_str + " lies past the end of '" + path +
                    "' (" + std::to_string(total) + " bytes)",
                0, path);
  FileRange r{offset, total - offset};
  if (size > 0) {
    // Comparing with the bytes left after the offset avoids computing offset + size. On a
    // 1000-byte file, offset 990 with size 11 fails because 11 > 10.
    if (size > total - offset)
      throw Error(ErrorKind::Range,
                  "Invalid byte range: " + size_str + " bytes at offset " + offset_str +
                      " run past the end of '" + path + "' (" + std::to_string(total) + " bytes)",
                  0, path);
    r.length = size;
  }
  return r;
}

void read_file_range(const std::string& path, const FileRange& range, uint8_t* dst) {
  Fd f;
  f.fd = open_read(path);
  // The file is opened again here, so a file changed since the check surfaces as pread_exact's
  // errors.
  pread_exact(f.fd, dst, range.length, range.offset, path);
}

std::vector<uint8_t> read_whole_file(const std::string& path) {
  Fd f;
  f.fd = open_read(path);
  int64_t size = file_size(f.fd, path);
  std::vector<uint8_t> out;
  // The stat size only sizes the reservation; the loop reads in 64 KiB pieces until read returns
  // 0.
  out.reserve(static_cast<size_t>(size));
  // Read to the end rather than trusting the size, which may have changed.
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t r = ::read(f.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path);
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

void require_regular_file(const std::string& path) {
  Fd f;
  // Only open_read's checks run; the guard closes the descriptor at once.
  f.fd = open_read(path);
}

bool is_scrambled_path(std::string_view path) {
  constexpr std::string_view ext = ".qvtensor";
  // This is a suffix match on the exact bytes, so ".qvtensor" alone matches and "a.QVTENSOR" does
  // not.
  return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
}

std::vector<uint8_t> read_descrambled_file(const std::string& path, std::string_view key) {
  // The file is read before the key is checked, so open errors take precedence over an empty key.
  std::vector<uint8_t> data = read_whole_file(path);
  if (key.empty()) throw Error(ErrorKind::EmptyKey, "integer modulo by zero");
  qv::xor_scramble(data.data(), data.size(), 0, key);
  return data;
}

}  // namespace qv::decode
