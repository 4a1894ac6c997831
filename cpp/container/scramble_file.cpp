/*
 * Copies a file through a bounded buffer, XORing each chunk at its absolute offset so the chunk
 * size never changes the output. The destination is opened without O_TRUNC and truncated only
 * after its device and inode are found to differ from the source's.
 */
#include "scramble_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.hpp"
#include "scramble.hpp"

namespace qv {

namespace {
// Largest buffer used whatever chunk size is asked for; the output is the
// same for any chunking.
constexpr size_t kMaxBuffer = size_t{8} << 20;
}  // namespace

void scramble_file(const std::string& src, const std::string& dst, std::string_view key, int64_t chunk_size) {
  Fd in = open_for_reading(src);
  struct stat src_st;
  if (::fstat(in.get(), &src_st) != 0) throw FileError(errno, src);

  int raw;
  do {
    raw = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) throw FileError(errno, dst);
  Fd out(raw);
  struct stat dst_st;
  if (::fstat(out.get(), &dst_st) != 0) throw FileError(errno, dst);
  // Checked before truncating, because truncating first would empty the source when both names
  // refer to one file.
  if (dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino)
    throw SameFileError("source and destination are the same file: " + src + " -> " + dst);
  if (S_ISREG(dst_st.st_mode) && ::ftruncate(out.get(), 0) != 0) throw FileError(errno, dst);

  if (chunk_size == 0) {
    if (int e = out.close()) throw FileError(e, dst);
    return;
  }
  // Example: 4096 gives a 4096-byte buffer, while 100 MiB is capped at 8 MiB.
  size_t buf_size = chunk_size < 0 ? kMaxBuffer : static_cast<size_t>(std::min<uint64_t>(chunk_size, kMaxBuffer));
  std::unique_ptr<uint8_t[]> buf(new uint8_t[buf_size]);
  uint64_t offset = 0;
  for (;;) {
    size_t got = read_some(in, buf.get(), buf_size, src);
    if (got == 0) break;
    // Checked only after a non-empty read, so an empty source with an empty key succeeds.
    if (key.empty()) throw EmptyKeyError("integer modulo by zero");
    xor_scramble(buf.get(), got, offset, key);
    write_all(out, buf.get(), got, dst);
    offset += got;
  }
  if (int e = out.close()) throw FileError(e, dst);
}

}  // namespace qv
