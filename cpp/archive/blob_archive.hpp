// Indexed, position-scrambled archives of encoded frames ("QJPG" archives).
//
// Layout (plain bytes, little-endian; every byte stored XOR-ed with the key at
// its archive position, positions counted from the archive's first byte):
//   0  magic "QJPG"      4  u16 version (1)   6  u32 frame_count
//   10 u16 width         12 u16 height        14 u8 quality   15 reserved
//   16 u64 data_offset   24 frame_count x u64 entry offsets
// Entry i spans [offset[i], offset[i+1]); the last one runs to the archive end.
//
// The header and the offset table are untrusted: the table must fit in the
// archive, and every entry must lie inside the data block, before anything is
// allocated from their values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "container/file_io.hpp"

namespace qv::archive {

inline constexpr std::string_view kBlobMagic{"QJPG", 4};
inline constexpr uint16_t kBlobVersion = 1;
inline constexpr size_t kBlobHeaderSize = 24;

struct Header {
  uint16_t version = 0;
  uint32_t frame_count = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t quality = 0;
  uint64_t data_offset = 0;
};

// The first bytes of the archive are not the magic (wrong file, wrong key,
// empty range). `found` holds the (up to 4) descrambled bytes read.
class BadMagic : public std::runtime_error {
 public:
  explicit BadMagic(std::string found_bytes)
      : std::runtime_error("Invalid blob archive: bad magic"), found(std::move(found_bytes)) {}
  std::string found;
};

class UnsupportedVersion : public std::runtime_error {
 public:
  explicit UnsupportedVersion(unsigned v)
      : std::runtime_error("Unsupported blob archive version: " + std::to_string(v)), version(v) {}
  unsigned version;
};

// Header, offset table or entry ranges that cannot describe a valid archive.
class CorruptArchive : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IndexOutOfRange : public std::out_of_range {
 public:
  IndexOutOfRange(int64_t idx, uint64_t cnt)
      : std::out_of_range("Frame index " + std::to_string(idx) + " out of range [0, " + std::to_string(cnt) + ")"),
        index(idx),
        count(cnt) {}
  int64_t index;
  uint64_t count;
};

// An entry was requested from a reader that has been closed.
class ReaderClosed : public std::logic_error {
 public:
  ReaderClosed() : std::logic_error("blob archive reader is closed") {}
};

// A system call failed; `err` is the errno value, `path` the file concerned.
class OsError : public std::runtime_error {
 public:
  OsError(int e, std::string p) : std::runtime_error("I/O error"), err(e), path(std::move(p)) {}
  int err;
  std::string path;
};

// XOR `n` bytes in place as archive positions from `pos` (any sign: the key
// phase is pos modulo the key length, taken as a floor modulo).
void descramble(uint8_t* data, size_t n, int64_t pos, std::string_view key);

class BlobArchive {
 public:
  struct Options {
    int64_t base_offset = 0;  // file position of the archive's first byte
    int64_t file_size = 0;    // archive length; <= 0: up to the end of the file
    bool preload = false;     // read and descramble the data block up front
  };

  // Opens and checks the archive. Throws OsError, BadMagic,
  // UnsupportedVersion or CorruptArchive; nothing stays open on failure.
  // `key` must not be empty and `path` must not hold a NUL
  // (std::invalid_argument).
  BlobArchive(const std::string& path, std::string key, Options options);
  ~BlobArchive();
  BlobArchive(const BlobArchive&) = delete;
  BlobArchive& operator=(const BlobArchive&) = delete;

  const Header& header() const { return header_; }
  uint32_t size() const { return header_.frame_count; }
  const std::string& key() const { return key_; }
  int64_t base_offset() const { return base_offset_; }
  // The archive's end position: `file_size` if positive, else the file length.
  uint64_t file_size() const { return file_size_; }
  // Archive position of the preloaded block's first byte (0 if none).
  uint64_t preload_base() const { return preload_base_; }
  // True while the data block is held in memory.
  bool preloaded() const;
  bool closed() const;

  // Negative indices count once from the end. Throws IndexOutOfRange.
  int64_t normalize_index(int64_t index) const;

  // Descrambled bytes of entry `index` (already normalised). Safe to call
  // from several threads; throws ReaderClosed after close().
  std::vector<uint8_t> read_entry(int64_t index) const;

  // A new descriptor of the open archive file (the caller owns it), or -1
  // when no file is held (preloaded or closed).
  int dup_file() const;

  // Copy of the offset table; nullopt once closed.
  std::optional<std::vector<uint64_t>> offsets() const;
  // Copy of the preloaded block; nullopt when there is none.
  std::optional<std::vector<uint8_t>> preloaded_block() const;

  // Releases the file, the preloaded block and the offset table. Waits for
  // reads in progress; idempotent.
  void close();

 private:
  std::string path_;
  std::string key_;
  int64_t base_offset_ = 0;
  uint64_t file_size_ = 0;
  // Archive bytes that really exist: min(file_size_, file length - base).
  uint64_t avail_end_ = 0;
  uint64_t preload_base_ = 0;
  Header header_;

  mutable std::shared_mutex mu_;  // guards everything below
  qv::Fd fd_;
  bool closed_ = false;
  bool has_block_ = false;
  std::vector<uint64_t> offsets_;
  std::vector<uint8_t> block_;
};

}  // namespace qv::archive
