/*
 * Tests BlobArchive end to end. Each test builds a plain archive in memory and scrambles it with
 * descramble itself, since XOR undoes itself. It writes the result to a temporary file, optionally
 * after padding bytes, and opens it with various options. The tests cover entry reads in both
 * modes, key phase, refusal of lying tables, wrong keys, versions and hostile paths, descriptor
 * duplication, and the patch-paste shape check and row copy.
 */
#include "blob_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "patch_paste.hpp"

using namespace qv::archive;

namespace {

const std::string kKey = "test_key_for_archives";

// Little-endian writer, the mirror of the reader's load_le.
void put_le(std::vector<uint8_t>& out, size_t pos, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out[pos + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Plain archive bytes for the given entries (data directly after the table).
std::vector<uint8_t> plain_archive(const std::vector<std::string>& entries, uint32_t declared_count) {
  // Data starts right after the table. declared_count may differ from entries.size(), which lets a
  // test build a header that lies about its table.
  const size_t table_end = kBlobHeaderSize + 8 * entries.size();
  std::vector<uint8_t> out(table_end);
  std::memcpy(out.data(), "QJPG", 4);
  put_le(out, 4, 1, 2);
  put_le(out, 6, declared_count, 4);
  put_le(out, 10, 64, 2);
  put_le(out, 12, 48, 2);
  out[14] = 90;
  put_le(out, 16, table_end, 8);
  size_t pos = table_end;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Example: entries "first", "", "third entry", "z" give table_end 56 and offsets 56, 61, 61,
    // 72.
    put_le(out, kBlobHeaderSize + 8 * i, pos, 8);
    pos += entries[i].size();
  }
  for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

struct TempFile {
  std::string path;
  // `lead` junk bytes are written before the archive, so that base_offset handling is exercised.
  explicit TempFile(const std::vector<uint8_t>& bytes, size_t lead = 0) {
    char name[] = "/tmp/qv_archive_testXXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path = name;
    std::ofstream f(path, std::ios::binary);
    std::string pad(lead, 'x');
    f.write(pad.data(), static_cast<std::streamsize>(pad.size()));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::remove(path.c_str()); }
};

std::vector<uint8_t> scrambled(std::vector<uint8_t> plain) {
  // Scrambling from position 0 is the same operation as descrambling, because each byte is XOR-ed
  // with the same key byte.
  descramble(plain.data(), plain.size(), 0, kKey);
  return plain;
}

std::string as_string(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

TEST(BlobArchive, ReadsEntriesInsideALargerFile) {
  const std::vector<std::string> entries = {"first", "", "third entry", "z"};
  // With 13 bytes of padding, the reader must open at base_offset 13; the last entry also checks
  // the clip to the real archive end.
  TempFile file(scrambled(plain_archive(entries, 4)), 13);
  for (bool preload : {false, true}) {
    // Both the positioned-read path and the preloaded path must return identical entry bytes.
    BlobArchive a(file.path, kKey, {13, 0, preload});
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a.header().width, 64);
    EXPECT_EQ(a.header().height, 48);
    EXPECT_EQ(a.preloaded(), preload);
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(as_string(a.read_entry(i)), entries[i]);
    EXPECT_EQ(a.normalize_index(-1), 3);
    EXPECT_THROW(a.normalize_index(4), IndexOutOfRange);
    EXPECT_THROW(a.normalize_index(-5), IndexOutOfRange);
    a.close();
    EXPECT_THROW(a.read_entry(0), ReaderClosed);
    // A second close() must be harmless.
    a.close();
  }
}

TEST(BlobArchive, DescrambleKeyPhaseFollowsPosition) {
  std::vector<uint8_t> data(50, 0);
  descramble(data.data(), data.size(), 30, kKey);
  // Position 30 means byte i uses key byte (30 + i) modulo the key length.
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i], static_cast<uint8_t>(kKey[(30 + i) % kKey.size()]));
  std::vector<uint8_t> neg(1, 0);
  // Position -1 wraps to the key's last byte through the floor modulo.
  descramble(neg.data(), 1, -1, kKey);
  EXPECT_EQ(neg[0], static_cast<uint8_t>(kKey.back()));
}

TEST(BlobArchive, RefusesHostileTables) {
  // A table that claims far more entries than the file holds.
  auto plain = plain_archive({"a", "b"}, 0xFFFFFFFFu);
  TempFile huge(scrambled(plain));
  EXPECT_THROW(BlobArchive(huge.path, kKey, {}), CorruptArchive);

  // An entry that points past the end of the archive.
  plain = plain_archive({"a", "b"}, 2);
  // Entry 1 is moved to 1 MiB, far past the archive's end.
  put_le(plain, kBlobHeaderSize + 8, 1u << 20, 8);
  TempFile past(scrambled(plain));
  EXPECT_THROW(BlobArchive(past.path, kKey, {}), CorruptArchive);

  // Decreasing offsets.
  plain = plain_archive({"aa", "b"}, 2);
  // table_end is 40, so entry 1 at 39 starts before entry 0 at 40.
  put_le(plain, kBlobHeaderSize + 8, kBlobHeaderSize + 8 * 2 - 1, 8);
  TempFile back(scrambled(plain));
  EXPECT_THROW(BlobArchive(back.path, kKey, {}), CorruptArchive);

  // Wrong key and bad version.
  TempFile ok(scrambled(plain_archive({"a"}, 1)));
  // A different key descrambles the magic into other bytes, which gives BadMagic.
  EXPECT_THROW(BlobArchive(ok.path, "another key", {}), BadMagic);
  plain = plain_archive({"a"}, 1);
  // Version 2 behind a valid magic must give UnsupportedVersion.
  put_le(plain, 4, 2, 2);
  TempFile v2(scrambled(plain));
  EXPECT_THROW(BlobArchive(v2.path, kKey, {}), UnsupportedVersion);
}

TEST(BlobArchive, RefusesPathsThatWouldOpenAnotherFile) {
  TempFile ok(scrambled(plain_archive({"a"}, 1)));
  // Cut at the NUL, the name would be that of a valid archive.
  EXPECT_THROW(BlobArchive(ok.path + std::string(1, '\0') + "x", kKey, {}), std::invalid_argument);

  // A FIFO fails at once instead of waiting for a writer.
  std::string fifo = ok.path + ".fifo";
  // The FIFO has no writer; the non-blocking open succeeds and the constructor then fails at
  // lseek, instead of blocking.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(BlobArchive(fifo, kKey, {}), OsError);
  std::remove(fifo.c_str());
}

TEST(BlobArchive, DupFileFollowsTheState) {
  TempFile file(scrambled(plain_archive({"a", "bc"}, 2)));
  BlobArchive open_reader(file.path, kKey, {});
  const int fd = open_reader.dup_file();
  ASSERT_GE(fd, 0);
  char magic[4] = {};
  // The duplicate reads the file directly, so position 0 returns the scrambled magic bytes.
  EXPECT_EQ(::pread(fd, magic, 4, 0), 4);
  ::close(fd);
  open_reader.close();
  // After close(), and for a preloaded reader from the start, no file is held.
  EXPECT_EQ(open_reader.dup_file(), -1);
  BlobArchive preloaded(file.path, kKey, {0, 0, true});
  EXPECT_EQ(preloaded.dup_file(), -1);
}

TEST(PatchPaste, ChecksBoxAgainstFrameAndPatch) {
  const Shape3 frame{4, 5, 3};
  // Box (1, 1, 3, 4) spans 3 rows by 2 columns, so a {3, 2, 3} patch fits. The following cases
  // break rows, x1 >= 0, x2 <= 5, and the channel count in turn.
  EXPECT_TRUE(check_patch_fits({1, 1, 3, 4}, frame, {3, 2, 3}).empty());
  EXPECT_FALSE(check_patch_fits({1, 1, 3, 4}, frame, {2, 2, 3}).empty());
  EXPECT_FALSE(check_patch_fits({-1, 0, 1, 1}, frame, {1, 2, 3}).empty());
  EXPECT_FALSE(check_patch_fits({4, 0, 6, 1}, frame, {1, 2, 3}).empty());
  EXPECT_FALSE(check_patch_fits({0, 0, 1, 1}, frame, {1, 1, 1}).empty());

  std::vector<uint8_t> img(4 * 5 * 3, 0), patch(3 * 2 * 3, 7);
  paste_patch(img.data(), frame, patch.data(), {1, 1, 3, 4});
  // Only rows 1 to 3 and columns 1 to 2 take the patch value 7; everything else stays 0.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 5; ++c)
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(img[(r * 5 + c) * 3 + k], (r >= 1 && c >= 1 && c < 3) ? 7 : 0) << r << "," << c;
}
