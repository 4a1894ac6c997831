#include "imx.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::imx {

namespace {

uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t load_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Sequential reads through a buffer, so a table of many small records costs
// few system calls.
class BufferedReader {
 public:
  BufferedReader(const Fd& fd, const std::string& path) : fd_(fd), path_(path), buf_(1 << 16) {}

  // Reads up to n bytes into out; fewer only at end of file.
  size_t read(void* out, size_t n) {
    auto* dst = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < n) {
      if (pos_ == len_) {
        if (eof_) break;
        len_ = read_some(fd_, buf_.data(), buf_.size(), path_);
        pos_ = 0;
        if (len_ < buf_.size()) eof_ = true;
        if (len_ == 0) break;
      }
      size_t take = std::min(n - done, len_ - pos_);
      std::memcpy(dst + done, buf_.data() + pos_, take);
      pos_ += take;
      done += take;
    }
    return done;
  }

 private:
  const Fd& fd_;
  const std::string& path_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

}  // namespace

Table read_table(const std::string& path) {
  Fd fd = open_for_reading(path);
  BufferedReader in(fd, path);
  uint8_t header[kHeaderSize];
  if (in.read(header, kHeaderSize) < kHeaderSize)
    throw FormatError(FormatError::Kind::TooSmall, "File too small to be an IMX container");
  std::array<uint8_t, 4> magic;
  std::memcpy(magic.data(), header, 4);
  if (magic == kLegacyMagic)
    throw FormatError(FormatError::Kind::LegacyFormat, "legacy IMX v1 container", magic);
  if (magic != kMagic) throw FormatError(FormatError::Kind::BadMagic, "Not an IMX file: bad magic", magic);

  Table t;
  t.version = load_u16(header + 4);
  t.count = load_u16(header + 6);
  // The count is at most 65,535, but the records are only kept as they are
  // actually read, so a hostile count cannot make us allocate ahead.
  uint64_t pos = kHeaderSize;  // where the next record begins
  for (uint32_t i = 0; i < t.count; ++i) {
    uint8_t lenbuf[2];
    size_t got = in.read(lenbuf, 2);
    if (got < 2) {
      t.truncated = true;
      t.wanted = 2;
      t.partial.assign(reinterpret_cast<char*>(lenbuf), got);
      t.stopped_at = pos;
      return t;
    }
    Record r;
    const size_t name_length = load_u16(lenbuf);  // at most 64 KiB
    r.name.resize(name_length);
    r.name.resize(in.read(r.name.data(), r.name.size()));
    uint8_t fields[16];
    got = in.read(fields, 16);
    if (got < 16) {
      t.truncated = true;
      t.wanted = 16;
      t.partial.assign(reinterpret_cast<char*>(fields), got);
      t.name_cut = r.name.size() < name_length;
      t.stopped_at = pos + 2 + (t.name_cut ? 0 : name_length);
      t.partial_name = std::move(r.name);
      t.has_partial_name = true;
      return t;
    }
    r.offset = load_u64(fields);
    r.size = load_u64(fields + 8);
    t.records.push_back(std::move(r));
    pos += kRecordFixedSize + name_length;
  }
  return t;
}

bool has_magic(const std::string& path) noexcept {
  try {
    Fd fd = open_for_reading(path);
    uint8_t head[4];
    size_t got = read_some(fd, head, 4, path);
    return got == 4 && std::memcmp(head, kMagic.data(), 4) == 0;
  } catch (...) {
    return false;
  }
}

void check_range(uint64_t file_size, uint64_t offset, uint64_t size, std::string_view entry) {
  if (offset > file_size || size > file_size - offset) {
    throw FormatError(FormatError::Kind::RangePastEnd,
                      "entry '" + std::string(entry) + "' runs past the end of the container (offset " +
                          std::to_string(offset) + ", size " + std::to_string(size) + ", file size " +
                          std::to_string(file_size) + ")");
  }
}

std::string read_range(const std::string& path, uint64_t offset, uint64_t size, std::string_view entry) {
  Fd fd = open_for_reading(path);
  check_range(file_size(fd, path), offset, size, entry);
  std::string out(static_cast<size_t>(size), '\0');
  size_t got = read_at(fd, offset, out.data(), out.size(), path);
  if (got < out.size())  // the file shrank under us
    check_range(offset + got, offset, size, entry);
  return out;
}

std::string build_header_and_table(const std::vector<Item>& items) {
  if (items.size() > kMaxEntries)
    throw FormatError(FormatError::Kind::TooManyEntries,
                      "an IMX container holds at most 65535 entries, got " + std::to_string(items.size()));
  size_t table_size = 0;
  for (const Item& it : items) {
    if (it.name.size() > kMaxNameLength)
      throw FormatError(FormatError::Kind::NameTooLong,
                        "IMX entry names are at most 65535 UTF-8 bytes, got " + std::to_string(it.name.size()));
    table_size += kRecordFixedSize + it.name.size();
  }
  std::string out;
  out.reserve(kHeaderSize + table_size);
  out.append(reinterpret_cast<const char*>(kMagic.data()), kMagic.size());
  put_u16(out, kVersion);
  put_u16(out, static_cast<uint16_t>(items.size()));
  uint64_t offset = kHeaderSize + table_size;
  for (const Item& it : items) {
    put_u16(out, static_cast<uint16_t>(it.name.size()));
    out.append(it.name);
    put_u64(out, offset);
    put_u64(out, it.size);
    offset += it.size;
  }
  return out;
}

namespace {

std::string dir_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows a symbolic link at `path`, so the container replaces the file it
// points to rather than the link. `dangling` is set for a link whose target
// cannot be resolved (it does not exist yet): `path` itself is returned.
std::string resolve_target(const std::string& path, bool& dangling) {
  dangling = false;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string out(real);
      std::free(real);
      return out;
    }
    dangling = true;
  }
  return path;
}

// Gives a hidden temporary name beside the target, `.<base>.<random>.tmp`,
// in `tmp`: with `link_from` null, by creating a file of that name (`flags`
// added to the open flags; returns the descriptor); otherwise by linking the
// file `link_from` names to it (returns 0). Returns -1 with errno set on
// failure.
int open_temp_name(const std::string& dir, const std::string& base, int flags, std::string& tmp,
                   const char* link_from = nullptr) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t salt = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(::getpid()) << 32);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(salt));
    tmp = dir + "/." + base + suffix;
    int r = link_from ? ::linkat(AT_FDCWD, link_from, AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW)
                      : ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC | flags, 0666);
    if (r >= 0) return r;
    if (errno != EEXIST && errno != EINTR) break;
  }
  const int err = errno == EINTR ? EEXIST : errno;
  tmp.clear();
  errno = err;
  return -1;
}

}  // namespace

void write_container(const std::string& path, const std::vector<Item>& items) {
  const std::string prefix = build_header_and_table(items);
  bool dangling = false;
  const std::string target = resolve_target(path, dangling);

  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);
  // A container we may not write stays as it is, as opening it for writing
  // would refuse: the rename below must not get round its permissions.
  if (exists && S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EPERM || errno == EROFS))
    throw FileError(errno, path);
  auto write_body = [&](const Fd& out) {
    write_all(out, prefix.data(), prefix.size(), path);
    for (const Item& it : items)
      if (it.size) write_all(out, it.data, it.size, path);
  };
  auto write_in_place = [&] {
    int fd;
    do {
      fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FileError(errno, path);
    Fd out(fd);
    write_body(out);
    if (int e = out.close()) throw FileError(e, path);
  };
  if ((exists && !S_ISREG(st.st_mode)) || dangling) {
    // A device or a pipe: there is no stored container to protect, and it
    // must not be replaced by a regular file. Write to it directly. The same
    // for a link to a file that does not exist yet: opening the link
    // creates its target, and the link stays a link.
    write_in_place();
    return;
  }

  const std::string dir = dir_of(target);
  // The new container is written into an unnamed file in the target's
  // directory, so a writer that is killed leaves nothing behind; it gets a
  // (hidden, temporary) name only once it is complete, and is renamed over
  // the target right away. File systems without unnamed files get a named
  // temporary file from the start.
  bool unnamed = true;
  int raw = -1;
  if (::access("/proc/self/fd", X_OK) == 0) {
    do {
      raw = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    } while (raw < 0 && errno == EINTR);
  } else {
    errno = EOPNOTSUPP;
  }
  std::string tmp;
  if (raw < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    unnamed = false;
    raw = open_temp_name(dir, base_of(target), O_CREAT | O_EXCL, tmp);
  }
  if (raw < 0 && (errno == EACCES || errno == EPERM) && exists && ::access(target.c_str(), W_OK) == 0) {
    // The directory takes no new files but the container itself may be
    // rewritten: do that (not atomic, but what such a setup allows).
    write_in_place();
    return;
  }
  if (raw < 0) throw FileError(errno, path);
  Fd out(raw);

  try {
    if (exists && S_ISREG(st.st_mode)) {
      // Keep the owner, group and permissions of the container being
      // replaced (best effort; the mode last, as a change of owner may
      // clear some of its bits).
      (void)::fchown(out.get(), st.st_uid, st.st_gid);
      (void)::fchmod(out.get(), st.st_mode & 07777);
    }
    write_body(out);
    if (::fsync(out.get()) != 0 && errno != EINVAL) throw FileError(errno, path);
    if (unnamed) {
      const std::string self = "/proc/self/fd/" + std::to_string(out.get());
      if (open_temp_name(dir, base_of(target), 0, tmp, self.c_str()) < 0) throw FileError(errno, path);
    }
    if (int e = out.close()) throw FileError(e, path);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw FileError(errno, path);
  } catch (...) {
    out.close();
    if (!tmp.empty()) ::unlink(tmp.c_str());
    throw;
  }
  // Make the rename itself durable (best effort).
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace qv::imx
