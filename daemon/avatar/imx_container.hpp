// ImxContainer: the daemon's reader of .imx version-2 model containers.
// Opening reads the header, the file table and "manifest.json" into memory
// (the file is not kept open); extractFile copies one entry's bytes into a
// file in bounded reads. Errors: ImxContainer::Error (texts below) and
// qv::FileError for a file that cannot be opened, read or written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::avatar {

class ImxContainer {
 public:
  struct Entry {
    uint64_t offset = 0;  // absolute position of the data in the file
    uint64_t size = 0;
  };

  class Error : public std::runtime_error {
   public:
    enum class Kind {
      badMagic,              // magic(): the first four bytes
      unsupportedVersion,    // version()
      truncated,             // offset()
      invalidName,           // underlying text in what()
      manifestDecodeFailed,  // underlying text in what()
      entryMissing,          // name()
      fileTooSmall,
      legacyV1Container,
    };
    Kind kind() const noexcept { return kind_; }
    const std::string& magic() const noexcept { return detail_; }
    const std::string& name() const noexcept { return detail_; }
    uint16_t version() const noexcept { return version_; }
    int64_t offset() const noexcept { return offset_; }

    static Error badMagic(const std::string& firstFour);
    static Error unsupportedVersion(uint16_t version);
    // An offset beyond the signed 64-bit range is reported as INT64_MAX.
    static Error truncated(uint64_t offset);
    static Error invalidName(const std::string& underlyingDescription);
    static Error manifestDecodeFailed(const std::string& underlyingDescription);
    static Error entryMissing(const std::string& name);
    static Error fileTooSmall();
    static Error legacyV1Container();

   private:
    Error(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind_;
    std::string detail_;
    uint16_t version_ = 0;
    int64_t offset_ = 0;
  };

  // Reads header, file table and manifest. Throws Error or qv::FileError.
  explicit ImxContainer(const std::string& path);

  const std::string& path() const noexcept { return path_; }
  uint16_t version() const noexcept { return version_; }
  // The file table by name; a repeated name keeps its last record.
  const std::map<std::string, Entry>& entries() const noexcept { return entries_; }
  // "manifest.json" when it holds a JSON object.
  const std::optional<nlohmann::json>& manifest() const noexcept { return manifest_; }

  // Copies entry `name` into a new file `destination` (an existing file is
  // replaced; a symbolic link there is refused, not followed). The range is
  // checked against the file's length first: one that runs past the end
  // fails with truncated(max(offset, file length)) and writes nothing.
  // Throws Error or qv::FileError.
  void extractFile(const std::string& name, const std::string& destination) const;

  static constexpr size_t kCopyChunk = size_t{1} << 20;  // bytes per read while extracting

 private:
  std::string path_;
  uint16_t version_ = 0;
  std::map<std::string, Entry> entries_;
  std::optional<nlohmann::json> manifest_;
};

// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(const std::string& bytes);

}  // namespace qv::avatar
