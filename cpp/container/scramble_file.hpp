// Descrambling (or scrambling, the same operation) of a whole file into
// another file, in bounded memory.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

// The source and the destination are one file (same device and inode).
class SameFileError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A non-empty chunk had to be processed with an empty key.
class EmptyKeyError : public std::domain_error {
 public:
  using std::domain_error::domain_error;
};

// Copies `src` to `dst`, XOR-ing every byte with the repeating key by its
// position in the file. The source is opened first (so a missing source
// leaves the destination alone); the destination is then created or
// truncated, unless it is the source itself, which is refused with
// SameFileError before anything is changed. The source is read in chunks of
// `chunk_size` bytes: 0 stops at once (the destination is left empty), a
// negative size reads everything. The output does not depend on the chunk
// size; memory stays bounded whatever the chunk size.
// Throws FileError, SameFileError, or EmptyKeyError when the key is empty and
// the source is not.
void scramble_file(const std::string& src, const std::string& dst, std::string_view key, int64_t chunk_size);

}  // namespace qv
