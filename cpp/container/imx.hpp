// The .imx model container, version 2.
//
// Layout (all integers unsigned little-endian, nothing aligned):
//   header   8 bytes: magic "IMX\0", u16 version (2), u16 entry count
//   table    per entry: u16 name length (UTF-8 bytes), name, u64 absolute
//            offset of the data, u64 size of the data
//   data     the entries' bytes back to back in table order, right after the
//            table; the file ends with the last entry's last byte.
// Files beginning with "QIMX" are legacy version-1 containers, which are only
// recognised so that they can be refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.hpp"

namespace qv::imx {

inline constexpr std::array<uint8_t, 4> kMagic = {'I', 'M', 'X', 0};
inline constexpr std::array<uint8_t, 4> kLegacyMagic = {'Q', 'I', 'M', 'X'};
inline constexpr uint16_t kVersion = 2;
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kRecordFixedSize = 18;  // name length + offset + size
inline constexpr size_t kMaxEntries = 65535;
inline constexpr size_t kMaxNameLength = 65535;
inline constexpr const char* kManifestName = "manifest.json";

// A container that cannot be read or written as asked.
class FormatError : public std::runtime_error {
 public:
  enum class Kind {
    TooSmall,       // fewer than 8 header bytes
    LegacyFormat,   // version-1 magic
    BadMagic,       // any other magic; see magic()
    TooManyEntries, // writer: more than kMaxEntries
    NameTooLong,    // writer: a name longer than kMaxNameLength bytes
    RangePastEnd,   // an entry's byte range runs past the end of the file
  };
  FormatError(Kind kind, const std::string& what, std::array<uint8_t, 4> magic = {})
      : std::runtime_error(what), kind_(kind), magic_(magic) {}
  Kind kind() const noexcept { return kind_; }
  const std::array<uint8_t, 4>& magic() const noexcept { return magic_; }

 private:
  Kind kind_;
  std::array<uint8_t, 4> magic_;
};

// One record of the file table, as stored. The name is the raw bytes (meant
// to be UTF-8; not validated here).
struct Record {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The header and the records of a container's table, in table order
// (repeated names are kept as they are). When the file ends inside the
// table, `truncated` is set, `records` holds the complete records,
// `wanted` is the size of the field that could not be read in full (2 for a
// name length, 16 for offset and size) with `partial` holding the bytes of it
// that exist, and `partial_name` holds the name bytes read for the incomplete
// record (empty when the name length itself was cut). `stopped_at` is the
// file offset at which the field that could not be read in full begins: the
// name length, the name (then `name_cut` is set) or the offset and size.
struct Table {
  uint16_t version = 0;
  uint16_t count = 0;
  std::vector<Record> records;
  bool truncated = false;
  size_t wanted = 0;
  std::string partial;
  std::string partial_name;
  bool has_partial_name = false;
  uint64_t stopped_at = 0;
  bool name_cut = false;
};

// Reads the header and the table. Throws FileError when the file cannot be
// opened or read and FormatError (TooSmall, LegacyFormat, BadMagic) for a
// file that is not a version-2 container. The version field is not checked.
// Offsets and sizes are not checked either: reading a range does that.
// Memory use is bounded by the file's size.
Table read_table(const std::string& path);

// Whether the file starts with kMagic; false for any file that cannot be
// opened or read.
bool has_magic(const std::string& path) noexcept;

// Checks that [offset, offset + size) lies within a file of `file_size`
// bytes; throws FormatError(RangePastEnd) naming `entry` otherwise.
void check_range(uint64_t file_size, uint64_t offset, uint64_t size, std::string_view entry);

// Reads an entry's bytes: opens `path`, checks the range against the file's
// size, reads. Throws FileError or FormatError(RangePastEnd).
std::string read_range(const std::string& path, uint64_t offset, uint64_t size, std::string_view entry);

// One entry to write: its name (UTF-8) and its bytes.
struct Item {
  std::string_view name;
  const void* data = nullptr;
  size_t size = 0;
};

// Header and file table for `items` in order (data offsets follow the
// table). Throws FormatError(TooManyEntries / NameTooLong).
std::string build_header_and_table(const std::vector<Item>& items);

// Writes a container atomically: the bytes go to a new unnamed file in the
// target's directory (a hidden temporary file where the file system has no
// unnamed files), which is flushed to disk, named and then renamed over
// `path`, so a failure never leaves a partial container behind (nor damages
// one that stood there), and a writer that is killed leaves no file behind. A symbolic link at `path` is followed; an
// existing file's permission bits are kept; an existing device or pipe is
// written to directly. An existing file that the caller may not write is
// refused (EACCES), as opening it for writing would be. Throws FileError
// (naming `path`) or FormatError.
void write_container(const std::string& path, const std::vector<Item>& items);

}  // namespace qv::imx
