#include "scramble.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qv {

namespace {

// Bytes of expanded key used per block. A multiple of 64 so that the inner
// loop works on whole 64-byte vectors; the buffer holds the key repeated from
// some start offset, plus one extra key length so that any rotation of the
// pattern is available as a contiguous slice.
constexpr size_t kBlock = 4096;

inline void xor_block(const uint8_t* __restrict src, uint8_t* __restrict dst, const uint8_t* __restrict pad,
                      size_t len) {
  // Plain byte loop; -O3 vectorises it to full-width SIMD.
  for (size_t i = 0; i < len; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ pad[i]);
}

inline void xor_block_inplace(uint8_t* __restrict data, const uint8_t* __restrict pad, size_t len) {
  for (size_t i = 0; i < len; ++i) data[i] ^= pad[i];
}

template <bool InPlace>
void scramble_impl(const uint8_t* src, uint8_t* dst, size_t n, uint64_t pos, std::string_view key) {
  const size_t k = key.size();
  if (n == 0) return;
  if (k == 0) {
    if (!InPlace && src != dst) std::memmove(dst, src, n);
    return;
  }
  const auto* kp = reinterpret_cast<const uint8_t*>(key.data());
  size_t phase = static_cast<size_t>(pos % k);

  // Small inputs: no need for the expanded pad.
  if (n < 256) {
    for (size_t i = 0; i < n; ++i) {
      dst[i] = static_cast<uint8_t>(src[i] ^ kp[phase]);
      if (++phase == k) phase = 0;
    }
    return;
  }

  // The pad holds the key repeated, starting at `phase`. A block of `step`
  // bytes (a multiple of the key length, close to kBlock) keeps the phase
  // unchanged from one block to the next, so the same pad serves every block.
  size_t step = std::max<size_t>(1, kBlock / k) * k;
  std::vector<uint8_t> pad(step);
  for (size_t i = 0; i < step; ++i) pad[i] = kp[(phase + i) % k];

  size_t off = 0;
  while (off < n) {
    size_t len = std::min(step, n - off);
    if constexpr (InPlace) {
      xor_block_inplace(dst + off, pad.data(), len);
    } else {
      xor_block(src + off, dst + off, pad.data(), len);
    }
    off += len;
  }
}

}  // namespace

void xor_scramble(uint8_t* data, size_t n, uint64_t pos, std::string_view key) {
  scramble_impl<true>(data, data, n, pos, key);
}

void xor_scramble_copy(const uint8_t* src, uint8_t* dst, size_t n, uint64_t pos, std::string_view key) {
  if (src == dst) {
    scramble_impl<true>(dst, dst, n, pos, key);
  } else {
    scramble_impl<false>(src, dst, n, pos, key);
  }
}

}  // namespace qv
