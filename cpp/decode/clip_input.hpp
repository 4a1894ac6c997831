// Where the bytes of a clip come from: a file read through its own descriptor,
// or a buffer in memory. Both are presented to libavformat through a custom
// AVIOContext, so no FFmpeg protocol (network, pipe, concat, ...) is ever
// involved and a clip cannot make the demuxer open anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::decode {

// What went wrong, so that the Python layer can pick the exception type.
enum class ErrorKind {
  System,         // an operating-system error (errno() holds it)
  InvalidData,    // FFmpeg could not make sense of the bytes
  NoVideoStream,  // the input holds no video stream
  Range,          // a byte range that does not lie inside its file
  EmptyKey,       // descrambling asked for with an empty key
  TooLarge,       // decoding would take more memory than the configured limit
  Codec,          // any other FFmpeg failure
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, int sys_errno = 0, std::string filename = {})
      : std::runtime_error(message), kind_(kind), errno_(sys_errno), filename_(std::move(filename)) {}
  ErrorKind kind() const { return kind_; }
  int sys_errno() const { return errno_; }
  const std::string& filename() const { return filename_; }

 private:
  ErrorKind kind_;
  int errno_;
  std::string filename_;
};

// A seekable byte source. Thread-compatible: one user at a time.
class ClipInput {
 public:
  // Opens `path` for reading (errors: ErrorKind::System with the path).
  static std::shared_ptr<ClipInput> open_file(const std::string& path);
  // Takes ownership of `bytes`.
  static std::shared_ptr<ClipInput> from_vector(std::vector<uint8_t> bytes, std::string name = {});
  // Borrows `data`; the caller keeps it alive and unchanged for the input's lifetime.
  static std::shared_ptr<ClipInput> borrow(const uint8_t* data, size_t size, std::string name = {});

  ~ClipInput();
  ClipInput(const ClipInput&) = delete;
  ClipInput& operator=(const ClipInput&) = delete;

  // Reads up to n bytes at the current position; 0 at the end, -errno on error.
  int read(uint8_t* buf, int n);
  // lseek-like; whence SEEK_SET/SEEK_CUR/SEEK_END. Returns the new position or -errno.
  int64_t seek(int64_t offset, int whence);
  int64_t size() const { return size_; }
  // A name for messages and format probing (the path, or empty for memory).
  const std::string& name() const { return name_; }

 private:
  ClipInput() = default;
  int fd_ = -1;
  const uint8_t* data_ = nullptr;
  std::vector<uint8_t> owned_;
  int64_t size_ = 0;
  int64_t pos_ = 0;
  std::string name_;
};

// A resolved byte range of a file.
struct FileRange {
  int64_t offset = 0;
  int64_t length = 0;
};

// Checks a byte range of `path` before anything is read or allocated:
// `offset` must not be negative and [offset, offset + size) must lie inside
// the file (a size <= 0 means "up to the end of the file"). Returns the
// resolved range; throws ErrorKind::System (open/stat) or ErrorKind::Range.
// `offset_text` and `size_text`, when not empty, spell the two values in the
// messages: a caller that clamps wider integers to 64 bits passes the values
// it was given.
FileRange check_file_range(const std::string& path, int64_t offset, int64_t size,
                           const std::string& offset_text = {}, const std::string& size_text = {});

// Reads exactly `range.length` bytes at `range.offset` of `path` into `dst`.
void read_file_range(const std::string& path, const FileRange& range, uint8_t* dst);

// Reads the whole file.
std::vector<uint8_t> read_whole_file(const std::string& path);

// Checks that `path` names a regular file that can be opened for reading
// (ErrorKind::System for open errors and directories, InvalidData otherwise).
void require_regular_file(const std::string& path);

// True when `path` names a scrambled clip (ends with ".qvtensor", case-sensitive).
bool is_scrambled_path(std::string_view path);

// Reads a scrambled file and undoes its position-keyed XOR from position 0.
// The file is read first, so a missing file reports its own error before an
// empty key does (ErrorKind::EmptyKey).
std::vector<uint8_t> read_descrambled_file(const std::string& path, std::string_view key);

}  // namespace qv::decode
