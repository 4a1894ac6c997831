// Unit tests of the container core: scrambling, the key setting and the
// .imx table reader/writer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "encrypt_key.hpp"
#include "file_io.hpp"
#include "imx.hpp"
#include "scramble.hpp"
#include "scramble_file.hpp"

namespace fs = std::filesystem;

namespace {

// Deterministic for a given seed: each byte is the low eight bits of one mt19937 draw, so a
// failing case can be reproduced.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Reference model: byte i pairs with key byte (pos + i) mod key length, so pos is an absolute
// stream position and the key phase carries across chunks; key must be non-empty.
std::vector<uint8_t> naive(std::vector<uint8_t> d, uint64_t pos, std::string_view key) {
  for (size_t i = 0; i < d.size(); ++i) d[i] ^= static_cast<uint8_t>(key[(pos + i) % key.size()]);
  return d;
}

// The directory name is unique per process and per random draw, and the whole tree is removed
// recursively when the object goes out of scope.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("qv_container_test_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& p, const std::string& data) {
  // The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
  // closed before any later read.
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string slurp(const fs::path& p) { return qv::read_whole_file(p.string()); }

}  // namespace

TEST(Scramble, MatchesNaiveForAnyLengthPositionAndKey) {
  // Keys of one byte, two bytes, the 23-byte default and 301 bytes, which is longer than several
  // of the lengths, so the key never wraps there.
  const std::string keys[] = {"k", "ab", "quorvale_default_xorkey", std::string(300, 'z') + "q"};
  for (const auto& key : keys) {
    // Zero length included; the other values sit on both sides of 256 and 4096 so head and tail
    // handling is hit.
    for (size_t n : {0u, 1u, 7u, 255u, 256u, 1000u, 4093u, 4096u, 20000u}) {
      // For the 23-byte key, 22 is its last byte and 23 wraps back to the first.
      for (uint64_t pos : {0ull, 1ull, 22ull, 23ull, 1000003ull}) {
        auto data = random_bytes(n, static_cast<uint32_t>(n + pos));
        auto expect = naive(data, pos, key);
        auto in_place = data;
        qv::xor_scramble(in_place.data(), n, pos, key);
        EXPECT_EQ(in_place, expect) << "n=" << n << " pos=" << pos << " key=" << key.size();
        std::vector<uint8_t> copy(n);
        qv::xor_scramble_copy(data.data(), copy.data(), n, pos, key);
        EXPECT_EQ(copy, expect);
      }
    }
  }
}

TEST(Scramble, ChunksEqualWhole) {
  const std::string key = "quorvale_default_xorkey";
  auto data = random_bytes(10000, 7);
  auto whole = naive(data, 0, key);
  auto chunked = data;
  // Chunk i covers [cuts[i], cuts[i+1]) and is passed cuts[i] as its position, e.g. the one-byte
  // chunk 100..101 starts at key phase 100 mod 23 = 8.
  size_t cuts[] = {0, 3, 100, 101, 5000, 9999, 10000};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i)
    qv::xor_scramble(chunked.data() + cuts[i], cuts[i + 1] - cuts[i], cuts[i], key);
  EXPECT_EQ(chunked, whole);
}

// Every kernel the CPU has, with ordinary and with streaming stores, in place
// and into another buffer, from start addresses off every alignment, over
// lengths that leave heads and tails of all sizes, from every key phase.
TEST(Scramble, EveryKernelMatchesNaiveAtAnyAlignment) {
  using qv::scramble_detail::XorKernel;
  const std::string keys[] = {"k", "quorvale_default_xorkey", std::string(5000, 'y') + "x"};
  const size_t lengths[] = {255, 256, 257, 319, 4095, 4097, 4096 + 63, 3 * 4096 + 1, 70001};
  const size_t offsets[] = {0, 1, 7, 31, 33, 63};
  int kernels_run = 0;
  // Kernels the CPU lacks are skipped; the count checked at the end ensures at least one actually
  // ran.
  for (XorKernel kernel : {XorKernel::Scalar, XorKernel::Avx2, XorKernel::Avx512}) {
    if (!qv::scramble_detail::kernel_available(kernel)) continue;
    ++kernels_run;
    // Per the comment above, the two extremes of the streaming threshold: 0 for streaming stores
    // at every length, SIZE_MAX for ordinary stores only.
    for (size_t stream_min : {size_t{0}, SIZE_MAX}) {
      for (const auto& key : keys) {
        for (size_t n : lengths) {
          for (size_t off : offsets) {
            // Modulus is key size + 3, so positions reach past one key length; e.g. key "k",
            // n=255, off=1: (7905+1) mod 4 = 2.
            const uint64_t pos = (n * 31 + off) % (key.size() + 3);  // every phase, and past one key length
            // The 128 spare bytes cover the largest offset, 63, so the slice taken at any offset
            // stays inside the buffer.
            auto data = random_bytes(n + 128, static_cast<uint32_t>(n ^ off));
            std::vector<uint8_t> src(data.begin() + off, data.begin() + off + n);
            auto expect = naive(src, pos, key);

            // Filled with a 0xA5 sentinel so any write before or after the target range shows up
            // in the checks below.
            std::vector<uint8_t> out(n + 128, 0xA5);
            qv::scramble_detail::xor_scramble_copy_with(kernel, stream_min, src.data(), out.data() + off, n, pos,
                                                        key);
            ASSERT_TRUE(std::equal(expect.begin(), expect.end(), out.begin() + off))
                << "kernel " << static_cast<int>(kernel) << " n=" << n << " off=" << off << " pos=" << pos;
            // Nothing written outside the output range.
            for (size_t i = 0; i < off; ++i) ASSERT_EQ(out[i], 0xA5);
            for (size_t i = off + n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5);

            auto in_place = data;
            // Source and destination are the same pointer, testing the in-place case at the same
            // misalignment.
            qv::scramble_detail::xor_scramble_copy_with(kernel, stream_min, in_place.data() + off,
                                                        in_place.data() + off, n, pos, key);
            ASSERT_TRUE(std::equal(expect.begin(), expect.end(), in_place.begin() + off));
          }
        }
      }
    }
  }
  EXPECT_GE(kernels_run, 1);
}

TEST(Scramble, LargeBuffersTakeTheStreamingPathAndMatch) {
  const std::string key = "quorvale_default_xorkey";
  // Nine MiB plus 13 bytes is large enough for the streaming path, and the odd remainder leaves a
  // tail; source offset 5 and destination offset 3 misalign the two differently.
  const size_t n = (size_t{9} << 20) + 13;
  auto data = random_bytes(n + 5, 11);
  auto expect = naive(std::vector<uint8_t>(data.begin() + 5, data.end()), 17, key);
  std::vector<uint8_t> out(n + 3);
  qv::xor_scramble_copy(data.data() + 5, out.data() + 3, n, 17, key);
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), out.begin() + 3));
  // The copy left data untouched, so scrambling it in place must give the same expected bytes.
  qv::xor_scramble(data.data() + 5, n, 17, key);
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), data.begin() + 5));
}

TEST(EncryptKey, DefaultHasTheRequiredForm) {
  EXPECT_TRUE(qv::is_valid_encrypt_key(qv::kDefaultEncryptKey));
  // Rejected for wrong length, an uppercase letter and hyphens respectively.
  EXPECT_FALSE(qv::is_valid_encrypt_key("short"));
  EXPECT_FALSE(qv::is_valid_encrypt_key("Quorvale_default_xorkey"));
  EXPECT_FALSE(qv::is_valid_encrypt_key("quorvale-default-xorkey"));
}

TEST(EncryptKey, EnvironmentOverridesAndIsValidated) {
  ::setenv(qv::kEncryptKeyEnv, "abcdefghijklmnopqrstuvw", 1);
  EXPECT_EQ(qv::configured_encrypt_key(), "abcdefghijklmnopqrstuvw");
  ::setenv(qv::kEncryptKeyEnv, "secretsecretsecretsecret!", 1);
  try {
    qv::configured_encrypt_key();
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "the key must not be echoed";
  }
  ::unsetenv(qv::kEncryptKeyEnv);
  EXPECT_EQ(qv::configured_encrypt_key(), qv::kDefaultEncryptKey);
}

TEST(ScrambleFile, ChunkSizesGiveTheSameOutput) {
  TempDir tmp;
  auto data = random_bytes(100000, 3);
  write_file(tmp.path / "src", std::string(data.begin(), data.end()));
  const std::string key = "quorvale_default_xorkey";
  auto expect = naive(data, 0, key);
  // Sizes from one byte up to the whole file and far beyond it, plus a negative value; every one
  // must give output identical to scrambling the whole file at once.
  for (int64_t chunk : {1, 7, 4096, 100000, 1 << 30, -1}) {
    qv::scramble_file((tmp.path / "src").string(), (tmp.path / "dst").string(), key, chunk);
    std::string out = slurp(tmp.path / "dst");
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), expect) << chunk;
  }
  // A chunk size of 0 yields an empty destination, as asserted.
  qv::scramble_file((tmp.path / "src").string(), (tmp.path / "dst").string(), key, 0);
  EXPECT_EQ(slurp(tmp.path / "dst"), "");
}

TEST(ScrambleFile, SameFileIsRefusedAndLeftIntact) {
  TempDir tmp;
  write_file(tmp.path / "a", "hello world");
  // A hard link is a second name for the same file, so the refusal must compare files, not path
  // strings; the source must survive both attempts.
  fs::create_hard_link(tmp.path / "a", tmp.path / "b");
  for (const char* dst : {"a", "b"}) {
    EXPECT_THROW(qv::scramble_file((tmp.path / "a").string(), (tmp.path / dst).string(), "k", 4),
                 qv::SameFileError);
    EXPECT_EQ(slurp(tmp.path / "a"), "hello world");
  }
}

TEST(Imx, WriteThenReadTable) {
  TempDir tmp;
  std::string big(5000, 'x');
  // The middle item has an empty name, no data pointer and size 0; the last name is six bytes of
  // UTF-8.
  std::vector<qv::imx::Item> items = {{"a", "xyz", 3}, {"", nullptr, 0}, {"dir/\xc3\xa9", big.data(), big.size()}};
  auto path = (tmp.path / "c.imx").string();
  qv::imx::write_container(path, items);
  auto t = qv::imx::read_table(path);
  ASSERT_FALSE(t.truncated);
  EXPECT_EQ(t.version, 2);
  ASSERT_EQ(t.records.size(), 3u);
  // Eight header bytes, then each record takes a two-byte name length, the name and 16 bytes: "a"
  // gives 19, "" gives 18, the six-byte name 24, so data begins right after the table.
  EXPECT_EQ(t.records[0].offset, 8u + 19 + 18 + 24);
  EXPECT_EQ(t.records[1].offset, t.records[0].offset + 3);
  EXPECT_EQ(t.records[2].name, "dir/\xc3\xa9");
  EXPECT_EQ(qv::imx::read_range(path, t.records[2].offset, t.records[2].size, "x"), big);
  // The file ends exactly after the last item's data, with no trailing bytes.
  EXPECT_EQ(fs::file_size(path), t.records[2].offset + big.size());
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator{}), 1);
}

TEST(Imx, HostileTablesFailCleanly) {
  TempDir tmp;
  auto path = (tmp.path / "h.imx").string();
  // 65535 entries announced, none present.
  write_file(path, std::string("IMX\0\x02\x00\xff\xff", 8));
  auto t = qv::imx::read_table(path);
  EXPECT_TRUE(t.truncated);
  // Two bytes were wanted for the missing first name length.
  EXPECT_EQ(t.wanted, 2u);
  // A name length past the end, then no offset fields.
  write_file(path, std::string("IMX\0\x02\x00\x01\x00\xff\xff" "ab", 12));
  t = qv::imx::read_table(path);
  EXPECT_TRUE(t.truncated);
  // Sixteen bytes were wanted for the absent offset and size fields.
  EXPECT_EQ(t.wanted, 16u);
  EXPECT_EQ(t.partial_name, "ab");
  // A range past the end is refused before anything is allocated.
  EXPECT_THROW(qv::imx::read_range(path, 4, ~uint64_t{0}, "e"), qv::imx::FormatError);
  // An all-ones offset would overflow when added to the size; it too must raise FormatError.
  EXPECT_THROW(qv::imx::read_range(path, ~uint64_t{0}, 2, "e"), qv::imx::FormatError);
}

TEST(Imx, TruncatedTableSaysWhereItStopped) {
  TempDir tmp;
  auto path = (tmp.path / "t.imx").string();
  // Two records announced; the first is "abc" (21 bytes at offset 8).
  const std::string header("IMX\0\x02\x00\x02\x00", 8);
  // Two-byte length 3, then "abc", then 16 zero bytes: 21 bytes, so a second record would begin at
  // 8 + 21 = 29.
  const std::string first = std::string("\x03\x00" "abc", 5) + std::string(16, '\0');
  struct Case {
    std::string bytes;
    size_t records;
    uint64_t stopped_at;
    bool name_cut;
    size_t wanted;
  };
  // The stopped_at values mark where the unfinished field begins: 8 for a name length, 10 for a
  // name, 13 (8+2+3) for offset and size, 29 after the first record, 31 after the second's empty
  // name length.
  const Case cases[] = {
      {header, 0, 8, false, 2},                                        // no name length
      {header + first.substr(0, 1), 0, 8, false, 2},                   // half a name length
      {header + first.substr(0, 4), 0, 10, true, 16},                  // name cut
      {header + first.substr(0, 5), 0, 13, false, 16},                 // no offset and size
      {header + first.substr(0, 20), 0, 13, false, 16},                // offset and size cut
      {header + first, 1, 29, false, 2},                               // the second record is missing
      {header + first + std::string("\x00\x00", 2), 1, 31, false, 16},  // empty name, nothing after it
  };
  for (const Case& c : cases) {
    write_file(path, c.bytes);
    auto t = qv::imx::read_table(path);
    EXPECT_TRUE(t.truncated) << c.bytes.size();
    EXPECT_EQ(t.records.size(), c.records) << c.bytes.size();
    EXPECT_EQ(t.stopped_at, c.stopped_at) << c.bytes.size();
    EXPECT_EQ(t.name_cut, c.name_cut) << c.bytes.size();
    EXPECT_EQ(t.wanted, c.wanted) << c.bytes.size();
  }
}

TEST(Imx, FailedWriteKeepsTheOldContainer) {
  TempDir tmp;
  auto path = (tmp.path / "c.imx").string();
  qv::imx::write_container(path, {{"a", "xyz", 3}});
  std::string before = slurp(path);
  std::string huge_name(70000, 'n');
  // Seventy thousand exceeds 65535, the most a two-byte name length can hold; the old container
  // must remain byte-for-byte the same.
  EXPECT_THROW(qv::imx::write_container(path, {{huge_name, "x", 1}}), qv::imx::FormatError);
  EXPECT_EQ(slurp(path), before);
}

TEST(FileIo, OnlyRegularFilesAreOpenedForReading) {
  TempDir dir;
  const fs::path fifo = dir.path / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A named pipe without a writer: refused at once, not waited on.
  for (const std::string p : {fifo.string(), std::string("/dev/zero")}) {
    try {
      qv::open_for_reading(p);
      FAIL() << p;
    } catch (const qv::FileError& e) {
      EXPECT_EQ(e.sys_errno(), EINVAL);
      EXPECT_EQ(e.reason(), qv::kNotRegularFile);
      EXPECT_EQ(e.path(), p);
    }
  }
  try {
    qv::open_for_reading(dir.path.string());
    FAIL();
  } catch (const qv::FileError& e) {
    EXPECT_EQ(e.sys_errno(), EISDIR);
  }
  // Checking the magic of a FIFO returns false instead of blocking on it.
  EXPECT_FALSE(qv::imx::has_magic(fifo.string()));
  write_file(dir.path / "f", "data");
  EXPECT_EQ(slurp(dir.path / "f"), "data");
}
