// Repeating-key XOR scrambling of data files.
//
// A scrambled unit (a whole file or a whole buffer) is XORed byte by byte with
// the key repeated end to end: byte i of the unit is XORed with key[i % key.size()].
// The operation is its own inverse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

// XOR `n` bytes at `data` in place. data[0] is at byte position `pos` of the
// scrambled unit, so a unit may be processed in chunks of any size. `key` must
// not be empty (an empty key leaves the data unchanged).
void xor_scramble(uint8_t* data, size_t n, uint64_t pos, std::string_view key);

// As xor_scramble, but reads from `src` and writes to `dst` (which may be the
// same buffer; otherwise they must not overlap).
void xor_scramble_copy(const uint8_t* src, uint8_t* dst, size_t n, uint64_t pos, std::string_view key);

// Both run the widest kernel the CPU offers (AVX-512, AVX2 or plain 64-bit
// words), picked once at run time; a large output into another buffer that
// is already in use is written with streaming stores. Every kernel gives the
// same bytes.
namespace scramble_detail {

enum class XorKernel { Scalar, Avx2, Avx512 };

bool kernel_available(XorKernel kernel);
// xor_scramble_copy with a given kernel (the plain one when the CPU lacks
// it), and streaming stores from `stream_min` bytes on (where they apply at
// all); for tests and benchmarks.
void xor_scramble_copy_with(XorKernel kernel, size_t stream_min, const uint8_t* src, uint8_t* dst, size_t n,
                            uint64_t pos, std::string_view key);

}  // namespace scramble_detail

}  // namespace qv
