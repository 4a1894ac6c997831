/*
 * Opens an IMX container, checks its header, file table and entry names, parses an optional
 * manifest entry, and copies single entries out to new files. The constructor takes the table from
 * the container library's reader and maps that reader's format errors onto this class's Error
 * kinds. It keeps each entry's offset and size by name in entries_. extractFile opens path_ again
 * and checks the entry's range against the file's current size. The Error factories build the
 * message texts and keep the detail each kind carries.
 */
#include "avatar/imx_container.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <vector>

#include "avatar/domain_error.hpp"
#include "avatar/json_depth.hpp"
#include "file_io.hpp"
#include "imx.hpp"

namespace qv::avatar {

namespace {

constexpr const char* kDash = " \u2014 ";

// A manifest nested deeper than any real one is refused before it is parsed.
constexpr int kMaxManifestDepth = 512;

}  // namespace

// Strict UTF-8: lead bytes C0, C1 and those above F4 fail at once. Decoded values reject overlong
// 3- and 4-byte forms, surrogates and anything above 10FFFF; for example, E0 80 80 decodes to 0,
// which is below 0x800, so it fails.
bool isValidUtf8(const std::string& bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string fails instead of reading past it.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// ---------------------------------------------------------------- errors

ImxContainer::Error ImxContainer::Error::badMagic(const std::string& firstFour) {
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (unsigned char c : firstFour) {
    // Two lowercase hex digits per byte keep unprintable magic bytes readable in the message; the
    // raw bytes stay in detail_.
    h += hex[c >> 4];
    h += hex[c & 15];
  }
  Error e(Kind::badMagic, "ImxContainer: bad magic " + h + kDash + "not an IMX file");
  e.detail_ = firstFour;
  return e;
}

ImxContainer::Error ImxContainer::Error::unsupportedVersion(uint16_t version) {
  Error e(Kind::unsupportedVersion, "ImxContainer: unsupported container version " + std::to_string(version));
  e.version_ = version;
  return e;
}

ImxContainer::Error ImxContainer::Error::truncated(uint64_t offset) {
  // Offsets above INT64_MAX are saturated so that the stored offset stays non-negative.
  const int64_t off = offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                          ? std::numeric_limits<int64_t>::max()
                          : static_cast<int64_t>(offset);
  Error e(Kind::truncated, "ImxContainer: file truncated at byte offset " + std::to_string(off));
  e.offset_ = off;
  return e;
}

ImxContainer::Error ImxContainer::Error::invalidName(const std::string& underlyingDescription) {
  return Error(Kind::invalidName, "ImxContainer: invalid UTF-8 in file table entry name" + std::string(kDash) +
                                      underlyingDescription);
}

ImxContainer::Error ImxContainer::Error::manifestDecodeFailed(const std::string& underlyingDescription) {
  return Error(Kind::manifestDecodeFailed,
               "ImxContainer: manifest.json decode failed" + std::string(kDash) + underlyingDescription);
}

ImxContainer::Error ImxContainer::Error::entryMissing(const std::string& name) {
  Error e(Kind::entryMissing, "ImxContainer: entry not found" + std::string(kDash) + name);
  e.detail_ = name;
  return e;
}

ImxContainer::Error ImxContainer::Error::fileTooSmall() {
  return Error(Kind::fileTooSmall, "ImxContainer: file too small to hold an IMX header");
}

ImxContainer::Error ImxContainer::Error::legacyV1Container() {
  return Error(Kind::legacyV1Container, "ImxContainer: legacy IMX v1 container \u2014 upgrade with `quorvale convert`");
}

// ---------------------------------------------------------------- reading

ImxContainer::ImxContainer(const std::string& path) : path_(path) {
  // Header and table come from the container library's reader; the checks
  // and texts that are this reader's own (the version, strict UTF-8 names,
  // the offset where the table ends early) are applied to what it read.
  imx::Table table;
  try {
    table = imx::read_table(path);
  } catch (const imx::FormatError& e) {
    // Only these three kinds are translated, and any other FormatError is rethrown unchanged; a
    // file too small for a header reports truncation at offset 0.
    switch (e.kind()) {
      case imx::FormatError::Kind::LegacyFormat: throw Error::legacyV1Container();
      case imx::FormatError::Kind::BadMagic:
        throw Error::badMagic(std::string(reinterpret_cast<const char*>(e.magic().data()), e.magic().size()));
      case imx::FormatError::Kind::TooSmall: throw Error::truncated(0);
      default: throw;
    }
  }
  version_ = table.version;
  if (version_ != imx::kVersion) throw Error::unsupportedVersion(version_);
  auto checkName = [](const std::string& name) {
    // Only the DomainError's description is quoted, not its domain-and-code prefix.
    if (!isValidUtf8(name))
      throw Error::invalidName(DomainError("ImxContainer", 1, "non-UTF-8 entry name").description());
  };
  for (imx::Record& r : table.records) {
    checkName(r.name);
    // A later record with the same name replaces the earlier one.
    entries_[std::move(r.name)] = Entry{r.offset, r.size};
  }
  if (table.truncated) {
    // A name read in full is checked before the missing fields after it.
    if (table.has_partial_name && !table.name_cut) checkName(table.partial_name);
    throw Error::truncated(table.stopped_at);
  }

  auto it = entries_.find(imx::kManifestName);
  // A container without a manifest is accepted, and manifest_ is left as constructed.
  if (it == entries_.end()) return;
  const Entry m = it->second;
  std::string text;
  try {
    // The range is compared with the file before anything is allocated for it.
    text = imx::read_range(path, m.offset, m.size, imx::kManifestName);
  } catch (const imx::FormatError&) {
    // A manifest range that lies outside the file is reported as truncation at its offset.
    throw Error::truncated(m.offset);
  }
  // The depth is measured before parsing, so overly nested text fails with its own message before
  // it reaches the parser.
  if (jsonNestingDepth(text, kMaxManifestDepth) > kMaxManifestDepth)
    throw Error::manifestDecodeFailed("JSON nesting deeper than " + std::to_string(kMaxManifestDepth) + " levels");
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw Error::manifestDecodeFailed(e.what());
  }
  // Only an object is kept; a top-level array is accepted but discarded, and any other value is an
  // error.
  if (parsed.is_object()) {
    manifest_ = std::move(parsed);
  } else if (!parsed.is_array()) {
    throw Error::manifestDecodeFailed("the JSON text is not an object or an array");
  }
}

void ImxContainer::extractFile(const std::string& name, const std::string& destination) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw Error::entryMissing(name);
  const Entry e = it->second;
  Fd in = open_for_reading(path_);
  const uint64_t length = file_size(in, path_);
  // Comparing size with length − offset avoids overflow in offset + size; for example, offset 900
  // and size 200 in a 1000-byte file throw truncated(1000).
  if (e.offset > length || e.size > length - e.offset) throw Error::truncated(std::max(e.offset, length));

  // A new file; a symbolic link in its place is not followed.
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT) throw FileError(errno, destination);
  // Unlinking first and then opening with O_EXCL and O_NOFOLLOW makes the open create a fresh
  // file, and it fails if anything appears at the path in between.
  int raw;
  do {
    raw = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) throw FileError(errno, destination);
  Fd out(raw);

  // The buffer holds at most kCopyChunk bytes; an empty entry allocates nothing and yields an
  // empty file.
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(e.size, kCopyChunk)));
  uint64_t remaining = e.size;
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kCopyChunk));
    // Reads continue after the bytes already copied: offset 1000, size 500 and remaining 200 read
    // at 1300.
    const uint64_t at = e.offset + (e.size - remaining);
    const size_t got = read_at(in, at, buffer.data(), want, path_);
    if (got == 0) throw Error::truncated(at);  // the file shrank since the check
    write_all(out, buffer.data(), got, destination);
    remaining -= got;
  }
  // close is checked because it can report a deferred write error.
  if (int err = out.close(); err != 0) throw FileError(err, destination);
}

}  // namespace qv::avatar
