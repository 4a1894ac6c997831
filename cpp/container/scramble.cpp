#include "scramble.hpp"

#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace qv {

namespace {

// Bytes XORed per block with one slice of the expanded key. A multiple of 64,
// so that blocks keep the destination on 64-byte boundaries.
constexpr size_t kBlock = 4096;
// From this size on, a separate destination already backed by memory is
// written with streaming (non-temporal) stores: a buffer this large does not
// stay in the caches anyway, and streaming stores spare the read of each
// destination line before it is written. Below it the result is usually read
// again soon, so ordinary stores keep it cached. In place, the lines are in
// the cache from the loads and ordinary stores are faster; into new memory,
// the kernel zeroes each page on first touch and leaves it in the cache,
// where ordinary stores land cheaply, while streaming stores would push it
// out again.
constexpr size_t kStreamMin = size_t{4} << 20;
// Pages sampled to tell new memory from memory already in use.
constexpr int kResidencySamples = 8;
// Pads up to this size live on the stack.
constexpr size_t kStackPad = 8192;

// One block: dst[i] = src[i] ^ pad[i] for i < len (a multiple of 64); dst is
// 64-byte aligned; src and pad need not be. src may equal dst.
using BlockFn = void (*)(const uint8_t* src, uint8_t* dst, const uint8_t* pad, size_t len);

void block_scalar(const uint8_t* src, uint8_t* dst, const uint8_t* pad, size_t len) {
  // Word-wide XOR (src may alias dst, so no __restrict); the compiler widens
  // it to the vector width of the baseline target.
  for (size_t i = 0; i < len; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, src + i, 8);
    std::memcpy(&b, pad + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
}

template <bool Stream>
__attribute__((target("avx2"))) void block_avx2(const uint8_t* src, uint8_t* dst, const uint8_t* pad, size_t len) {
  for (size_t i = 0; i < len; i += 64) {
    __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pad + i));
    __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pad + i + 32));
    a0 = _mm256_xor_si256(a0, p0);
    a1 = _mm256_xor_si256(a1, p1);
    if constexpr (Stream) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), a0);
      _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 32), a1);
    } else {
      _mm256_store_si256(reinterpret_cast<__m256i*>(dst + i), a0);
      _mm256_store_si256(reinterpret_cast<__m256i*>(dst + i + 32), a1);
    }
  }
}

template <bool Stream>
__attribute__((target("avx512f"))) void block_avx512(const uint8_t* src, uint8_t* dst, const uint8_t* pad,
                                                      size_t len) {
  for (size_t i = 0; i < len; i += 64) {
    __m512i a = _mm512_loadu_si512(src + i);
    __m512i p = _mm512_loadu_si512(pad + i);
    a = _mm512_xor_si512(a, p);
    if constexpr (Stream)
      _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + i), a);
    else
      _mm512_store_si512(dst + i, a);
  }
}

// The stores of the streaming kernels reach memory in no particular order;
// a fence orders them before anything the caller writes next.
__attribute__((target("sse2"))) void stream_fence() { _mm_sfence(); }

BlockFn block_fn(scramble_detail::XorKernel kernel, bool stream) {
  using scramble_detail::XorKernel;
  switch (kernel) {
    case XorKernel::Avx512:
      return stream ? &block_avx512<true> : &block_avx512<false>;
    case XorKernel::Avx2:
      return stream ? &block_avx2<true> : &block_avx2<false>;
    default:
      return &block_scalar;
  }
}

scramble_detail::XorKernel best_kernel() {
  using scramble_detail::XorKernel;
  static const XorKernel best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return XorKernel::Avx512;
    if (__builtin_cpu_supports("avx2")) return XorKernel::Avx2;
    return XorKernel::Scalar;
  }();
  return best;
}

// Whether the pages under [p, p + n) are backed by memory, judged from a few
// pages spread over the range (false when the kernel cannot tell).
bool backed(const uint8_t* p, size_t n) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (int s = 0; s < kResidencySamples; ++s) {
    const auto at = reinterpret_cast<uintptr_t>(p) + n / (kResidencySamples - 1) * static_cast<size_t>(s);
    const uintptr_t last = reinterpret_cast<uintptr_t>(p) + n - 1;
    unsigned char resident = 0;
    if (mincore(reinterpret_cast<void*>(std::min(at, last) & ~(page - 1)), 1, &resident) != 0 || !(resident & 1))
      return false;
  }
  return true;
}

void xor_bytes(const uint8_t* src, uint8_t* dst, size_t n, const uint8_t* kp, size_t k, size_t& phase) {
  for (size_t i = 0; i < n; ++i) {
    dst[i] = static_cast<uint8_t>(src[i] ^ kp[phase]);
    if (++phase == k) phase = 0;
  }
}

void scramble_impl(const uint8_t* src, uint8_t* dst, size_t n, uint64_t pos, std::string_view key,
                   scramble_detail::XorKernel kernel, size_t stream_min) {
  const size_t k = key.size();
  if (n == 0) return;
  if (k == 0) {
    if (src != dst) std::memmove(dst, src, n);
    return;
  }
  const auto* kp = reinterpret_cast<const uint8_t*>(key.data());
  size_t phase = static_cast<size_t>(pos % k);

  // Small inputs: no need for the expanded key.
  if (n < 256) {
    xor_bytes(src, dst, n, kp, k, phase);
    return;
  }

  // Bytes up to the destination's first 64-byte boundary, one by one.
  const size_t head = std::min(n, static_cast<size_t>(-reinterpret_cast<uintptr_t>(dst) & 63));
  xor_bytes(src, dst, head, kp, k, phase);
  src += head;
  dst += head;
  n -= head;
  const size_t body = n & ~size_t{63};

  // The pad holds the key repeated from `phase` on, kBlock + k bytes: the
  // block starting `off` bytes into the body takes its kBlock bytes from
  // pad + off % k.
  const size_t pad_len = kBlock + k;
  uint8_t stack_pad[kStackPad];
  std::unique_ptr<uint8_t[]> heap_pad;
  uint8_t* pad = stack_pad;
  if (pad_len > kStackPad) {
    heap_pad.reset(new uint8_t[pad_len]);
    pad = heap_pad.get();
  }
  std::memcpy(pad, kp + phase, k - phase);
  std::memcpy(pad + (k - phase), kp, phase);
  for (size_t have = k; have < pad_len;) {
    const size_t more = std::min(have, pad_len - have);
    std::memcpy(pad + have, pad, more);
    have += more;
  }

  const bool stream =
      body >= stream_min && src != dst && kernel != scramble_detail::XorKernel::Scalar && backed(dst, body);
  const BlockFn fn = block_fn(kernel, stream);
  for (size_t off = 0; off < body; off += kBlock) fn(src + off, dst + off, pad + off % k, std::min(kBlock, body - off));
  if (stream) stream_fence();

  // The tail (under 64 bytes) from the pad as well.
  const uint8_t* tail_pad = pad + body % k;
  for (size_t i = body; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ tail_pad[i - body]);
}

}  // namespace

namespace scramble_detail {

bool kernel_available(XorKernel kernel) {
  switch (kernel) {
    case XorKernel::Avx512:
      return best_kernel() == XorKernel::Avx512;
    case XorKernel::Avx2:
      return best_kernel() != XorKernel::Scalar;
    default:
      return true;
  }
}

void xor_scramble_copy_with(XorKernel kernel, size_t stream_min, const uint8_t* src, uint8_t* dst, size_t n,
                            uint64_t pos, std::string_view key) {
  if (!kernel_available(kernel)) kernel = XorKernel::Scalar;
  scramble_impl(src, dst, n, pos, key, kernel, stream_min);
}

}  // namespace scramble_detail

void xor_scramble(uint8_t* data, size_t n, uint64_t pos, std::string_view key) {
  scramble_impl(data, data, n, pos, key, best_kernel(), kStreamMin);
}

void xor_scramble_copy(const uint8_t* src, uint8_t* dst, size_t n, uint64_t pos, std::string_view key) {
  scramble_impl(src, dst, n, pos, key, best_kernel(), kStreamMin);
}

}  // namespace qv
