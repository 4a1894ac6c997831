/*
 * Opens a scrambled frame archive that may sit at any offset inside a file. It checks the header
 * and offset table against the bytes that really exist, then serves entries either by positioned
 * reads from the kept descriptor or by slicing a block that was descrambled up front. All
 * validation happens once, in the constructor. After that, read_entry, offsets, preloaded_block
 * and dup_file only read shared state under a shared lock. close takes the exclusive lock and
 * releases the descriptor, the block and the table together. Each descramble call is given the
 * archive position of its first byte, because the key phase depends on position.
 */
#include "blob_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "container/scramble.hpp"

namespace qv::archive {

namespace {

// Little-endian decode that folds from the highest byte down. For example, bytes 01 02 with width
// 2 give 0x0201 = 513.
uint64_t load_le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads up to `n` bytes at `offset`, stopping early only at the end of the file.
size_t pread_full(const qv::Fd& fd, uint8_t* buf, size_t n, uint64_t offset, const std::string& path) {
  // Turns the file layer's error into OsError with the same errno, so callers only ever see the
  // archive's own exception types.
  try {
    return qv::read_at(fd, offset, buf, n, path);
  } catch (const qv::FileError& e) {
    throw OsError(e.sys_errno(), path);
  }
}

}  // namespace

void descramble(uint8_t* data, size_t n, int64_t pos, std::string_view key) {
  // Returning here before the modulo means an empty key never reaches a division by zero.
  if (n == 0 || key.empty()) return;
  const auto len = static_cast<int64_t>(key.size());
  // C++ % keeps the sign of `pos`, so a negative remainder is shifted up. For example, pos -1 with
  // a 21-byte key gives -1, which becomes 20, the key's last byte.
  int64_t phase = pos % len;
  if (phase < 0) phase += len;
  qv::xor_scramble(data, n, static_cast<uint64_t>(phase), key);
}

BlobArchive::BlobArchive(const std::string& path, std::string key, Options options)
    : path_(path), key_(std::move(key)), base_offset_(options.base_offset) {
  if (key_.empty()) throw std::invalid_argument("blob archive key must not be empty");
  // A NUL would silently cut the name and open another file.
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");

  // Non-blocking open, so a FIFO path cannot hang the constructor; such a
  // path then fails below, as it cannot seek.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw OsError(errno, path);
  qv::Fd file(fd);  // closed on failure

  struct stat st {};
  if (::fstat(fd, &st) != 0) throw OsError(errno, path);
  // O_NONBLOCK is only needed for the open itself. It is cleared because duplicated descriptors
  // share status flags, and later reads should block normally.
  if (const int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
    throw OsError(errno, path);
  if (S_ISDIR(st.st_mode)) throw OsError(EISDIR, path);
  uint64_t file_len = 0;
  // Regular files are sized by fstat. Other kinds are sized by seeking to the end, and anything
  // unseekable, such as a FIFO, fails here with the lseek errno.
  if (S_ISREG(st.st_mode)) {
    file_len = static_cast<uint64_t>(st.st_size);
  } else {
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) throw OsError(errno, path);
    file_len = static_cast<uint64_t>(end);
  }
  file_size_ = options.file_size > 0 ? static_cast<uint64_t>(options.file_size) : file_len;
  if (base_offset_ < 0) throw OsError(EINVAL, path);  // as a seek to a negative position
  const auto base = static_cast<uint64_t>(base_offset_);
  // Example: an 86-byte file, base 13 and file_size 0 give file_size_ = 86 (the whole file, not
  // counting from base). avail_end_ is then min(86, 73) = 73. Every later bound uses avail_end_,
  // so a declared size larger than the file never leads to reading past its end.
  avail_end_ = base >= file_len ? 0 : std::min(file_size_, file_len - base);

  // Header.
  uint8_t hdr[kBlobHeaderSize] = {};
  // Reads at most one header; a short archive yields fewer bytes, and the checks below decide
  // which error applies.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlobHeaderSize, avail_end_));
  const size_t got = want ? pread_full(file, hdr, want, base, path) : 0;
  descramble(hdr, got, 0, key_);
  const size_t magic_len = std::min<size_t>(got, kBlobMagic.size());
  // The magic is checked first, so a wrong key reports BadMagic rather than a bogus version or
  // truncation. The version is checked before the full-length test, so a short file with another
  // version still reports UnsupportedVersion.
  if (got < kBlobMagic.size() || std::memcmp(hdr, kBlobMagic.data(), kBlobMagic.size()) != 0)
    throw BadMagic(std::string(reinterpret_cast<const char*>(hdr), magic_len));
  if (got < 6)
    throw CorruptArchive("Invalid blob archive: truncated header (" + std::to_string(got) + " of " +
                         std::to_string(kBlobHeaderSize) + " bytes)");
  header_.version = static_cast<uint16_t>(load_le(hdr + 4, 2));
  if (header_.version != kBlobVersion) throw UnsupportedVersion(header_.version);
  if (got < kBlobHeaderSize)
    throw CorruptArchive("Invalid blob archive: truncated header (" + std::to_string(got) + " of " +
                         std::to_string(kBlobHeaderSize) + " bytes)");
  header_.frame_count = static_cast<uint32_t>(load_le(hdr + 6, 4));
  header_.width = static_cast<uint16_t>(load_le(hdr + 10, 2));
  header_.height = static_cast<uint16_t>(load_le(hdr + 12, 2));
  header_.quality = hdr[14];
  header_.data_offset = load_le(hdr + 16, 8);

  // Offset table: it has to fit in the archive before it is allocated.
  const uint64_t count = header_.frame_count;
  // Computed in 64 bits: even 0xFFFFFFFF entries give about 34 GB, which cannot wrap. The
  // comparison below refuses such a table before `raw` is allocated.
  const uint64_t table_end = kBlobHeaderSize + 8 * count;
  if (table_end > avail_end_)
    throw CorruptArchive("Invalid blob archive: offset table of " + std::to_string(count) + " entries ends at byte " +
                         std::to_string(table_end) + " but the archive holds " + std::to_string(avail_end_) +
                         " bytes");
  std::vector<uint8_t> raw(static_cast<size_t>(8 * count));
  if (!raw.empty()) {
    // pread_full stops early only at end of file, so a short count here means the file ended
    // inside the table.
    const size_t n = pread_full(file, raw.data(), raw.size(), base + kBlobHeaderSize, path);
    if (n != raw.size())
      throw CorruptArchive("Invalid blob archive: offset table cut short (" + std::to_string(n) + " of " +
                           std::to_string(raw.size()) + " bytes)");
    // The table begins at archive position kBlobHeaderSize, so that position sets its key phase.
    descramble(raw.data(), raw.size(), kBlobHeaderSize, key_);
  }
  offsets_.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < offsets_.size(); ++i) offsets_[i] = load_le(raw.data() + 8 * i, 8);

  // Every entry must lie inside the data block.
  if (count > 0) {
    const uint64_t data_offset = header_.data_offset;
    // Checked only when there are entries, because an empty archive never uses data_offset.
    if (data_offset > avail_end_)
      throw CorruptArchive("Invalid blob archive: data offset " + std::to_string(data_offset) +
                           " lies past the archive end " + std::to_string(avail_end_));
    // `prev` starts at data_offset, so the first entry cannot begin before the data block. Each
    // later entry may not start before the previous one, so every entry length is non-negative.
    // Example: data_offset 40 with offsets 40, 45, 45 is accepted (one empty entry); 40, 39 is
    // refused.
    uint64_t prev = data_offset;
    for (size_t i = 0; i < offsets_.size(); ++i) {
      const uint64_t off = offsets_[i];
      if (off < prev || off > avail_end_)
        throw CorruptArchive("Invalid blob archive: entry " + std::to_string(i) + " starts at " + std::to_string(off) +
                             ", outside [" + std::to_string(prev) + ", " + std::to_string(avail_end_) + "]");
      prev = off;
    }
  }

  // With no entries there is nothing to preload, so the descriptor is kept instead.
  if (options.preload && count > 0) {
    preload_base_ = header_.data_offset;
    // Non-negative, because the checks above ensured data_offset <= avail_end_.
    block_.resize(static_cast<size_t>(avail_end_ - preload_base_));
    const size_t n = block_.empty() ? 0 : pread_full(file, block_.data(), block_.size(), base + preload_base_, path);
    // Shrinks the block to the bytes actually read, in case the file ended early.
    block_.resize(n);
    block_.shrink_to_fit();
    // Descrambled at its own archive position, so read_entry can later slice the block with no
    // further descrambling.
    descramble(block_.data(), block_.size(), static_cast<int64_t>(preload_base_), key_);
    has_block_ = true;
    // The file is no longer needed; `file` closes it.
  } else {
    // The descriptor stays open in fd_ until close() or destruction.
    fd_ = std::move(file);
  }
}

BlobArchive::~BlobArchive() = default;

bool BlobArchive::preloaded() const {
  std::shared_lock lock(mu_);
  return has_block_;
}

bool BlobArchive::closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

// Uses the header count rather than offsets_, so it still works after close(). With 4 frames, -1
// becomes 3, and -5 becomes -1, which is out of range.
int64_t BlobArchive::normalize_index(int64_t index) const {
  const auto count = static_cast<int64_t>(header_.frame_count);
  if (index < 0) index += count;
  if (index < 0 || index >= count) throw IndexOutOfRange(index, header_.frame_count);
  return index;
}

// Expects a normalised index. closed_ is tested before the bounds check, because close() empties
// offsets_ and would otherwise turn every call into IndexOutOfRange.
std::vector<uint8_t> BlobArchive::read_entry(int64_t index) const {
  std::vector<uint8_t> out;
  uint64_t start = 0;
  {
    std::shared_lock lock(mu_);
    if (closed_) throw ReaderClosed();
    if (index < 0 || static_cast<uint64_t>(index) >= offsets_.size()) throw IndexOutOfRange(index, header_.frame_count);
    const auto i = static_cast<size_t>(index);
    start = offsets_[i];
    // The last entry runs to file_size_, clipped to avail_end_. With file_size_ 86 and avail_end_
    // 73, an entry starting at 72 is one byte long.
    uint64_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : file_size_;
    end = std::min(end, avail_end_);
    if (end < start) end = start;
    if (has_block_) {
      // Already descrambled; positions outside the block read as nothing.
      const uint64_t lo = std::min<uint64_t>(start - preload_base_, block_.size());
      const uint64_t hi = std::min<uint64_t>(end - preload_base_, block_.size());
      return std::vector<uint8_t>(block_.begin() + static_cast<ptrdiff_t>(lo),
                                  block_.begin() + static_cast<ptrdiff_t>(hi));
    }
    out.resize(static_cast<size_t>(end - start));
    if (!out.empty()) {
      // The read runs under the shared lock, so close() cannot release the descriptor mid-read.
      // The file position is base_offset_ plus the archive position.
      const size_t n = pread_full(fd_, out.data(), out.size(), static_cast<uint64_t>(base_offset_) + start, path_);
      out.resize(n);
    }
  }
  // Done after the lock is released, since `out` is private to this call.
  descramble(out.data(), out.size(), static_cast<int64_t>(start), key_);
  return out;
}

int BlobArchive::dup_file() const {
  std::shared_lock lock(mu_);
  // fd_ is empty both when the archive was preloaded and after close().
  if (!fd_) return -1;
  // The duplicate has close-on-exec set and belongs to the caller. Like any dup, it shares the
  // file offset and status flags with fd_.
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw OsError(errno, path_);
  return fd;
}

std::optional<std::vector<uint64_t>> BlobArchive::offsets() const {
  std::shared_lock lock(mu_);
  if (closed_) return std::nullopt;
  return offsets_;
}

std::optional<std::vector<uint8_t>> BlobArchive::preloaded_block() const {
  std::shared_lock lock(mu_);
  if (!has_block_) return std::nullopt;
  return block_;
}

void BlobArchive::close() {
  // The exclusive lock waits for reads in progress. header_ is left intact, so size() and
  // normalize_index keep working. The swaps release capacity as well as contents.
  std::unique_lock lock(mu_);
  fd_.close();
  has_block_ = false;
  std::vector<uint8_t>().swap(block_);
  std::vector<uint64_t>().swap(offsets_);
  closed_ = true;
}

}  // namespace qv::archive
