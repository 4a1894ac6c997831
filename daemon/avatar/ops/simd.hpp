// Width-generic float vectors for the kernels of ops/vector_kernels.cpp.
//
// Each kernel is written once as a template over one of these types: F32x16
// (AVX-512), F32x8 (AVX2 with FMA) or F32x1 (plain scalar code). Every type
// offers the same operations, each rounding exactly as its scalar form, so a
// kernel gives the same bits whatever the width (sums over a row excepted:
// they are added lane by lane, in another order). The AVX types' functions
// carry their instruction set; the kernels that use them are compiled for it
// (see the target regions in vector_kernels.cpp).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
// Defined only on x86-64; the F32x8 and F32x16 types and their kernel sets exist only where this
// is set, and other builds get F32x1 alone.
#define QV_SIMD_X86 1
// Each AVX member is compiled for its own instruction set and forced inline, so it can only be
// inlined into code compiled for the same set, which is what the target regions in
// vector_kernels.cpp provide.
#define QV_SIMD_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma"), always_inline)) inline
#define QV_SIMD_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline
#endif

namespace qv::avatar::ops::simd {

// ------------------------------------------------------------------ scalar

struct F32x1 {
  using Mask = bool;
  // The number of floats a kernel advances per step; with 1 the templated loops become plain
  // scalar loops and the tail masks reduce to n > 0.
  static constexpr size_t width = 1;
  float v;

  static F32x1 set1(float x) { return {x}; }
  static F32x1 zero() { return {0.0f}; }
  static F32x1 load(const float* p) { return {*p}; }
  void store(float* p) const { *p = v; }
  // The first n lanes from p, the others `fill`; and the first n lanes stored.
  static F32x1 loadFirst(const float* p, size_t n, float fill) { return {n ? *p : fill}; }
  void storeFirst(float* p, size_t n) const {
    if (n) *p = v;
  }
  static Mask firstLanes(size_t n) { return n > 0; }

  friend F32x1 operator+(F32x1 a, F32x1 b) { return {a.v + b.v}; }
  friend F32x1 operator-(F32x1 a, F32x1 b) { return {a.v - b.v}; }
  friend F32x1 operator*(F32x1 a, F32x1 b) { return {a.v * b.v}; }
  friend F32x1 operator/(F32x1 a, F32x1 b) { return {a.v / b.v}; }
  static F32x1 fma(F32x1 a, F32x1 b, F32x1 c) { return {std::fma(a.v, b.v, c.v)}; }
  static F32x1 neg(F32x1 a) { return {-a.v}; }
  static F32x1 abs(F32x1 a) { return {std::fabs(a.v)}; }
  static F32x1 floor(F32x1 a) { return {std::floor(a.v)}; }
  // Gives b whenever a > b is false, including when either lane is NaN, which is the same choice
  // _mm256_max_ps and _mm512_max_ps make.
  static F32x1 max(F32x1 a, F32x1 b) { return {a.v > b.v ? a.v : b.v}; }
  // 2^i for integral i in [-127, 128] (other lanes give anything finite).
  static F32x1 pow2(F32x1 i) {
    // Lanes outside [-127, 128], including NaN, are treated as 0 and so give 2^0 = 1; casting
    // truncates, so the input is expected to be integral already.
    const int32_t n = i.v >= -127.0f && i.v <= 128.0f ? static_cast<int32_t>(i.v) : 0;
    // Writes n + 127 into the exponent field with a zero mantissa: n = 3 gives 130 << 23, which is
    // 8.0f; n = 128 gives field 255, infinity; n = -127 gives 0.0f.
    const int32_t bits = static_cast<int32_t>(static_cast<uint32_t>(n + 127) << 23);
    float r;
    // memcpy moves the bit pattern into a float without breaking aliasing rules.
    std::memcpy(&r, &bits, sizeof r);
    return {r};
  }

  // Each comparison is false when either operand is NaN, matching the ordered predicates
  // (_CMP_*_OQ) of the AVX types.
  static Mask lt(F32x1 a, F32x1 b) { return a.v < b.v; }
  static Mask gt(F32x1 a, F32x1 b) { return a.v > b.v; }
  static Mask ge(F32x1 a, F32x1 b) { return a.v >= b.v; }
  static Mask isNan(F32x1 a) { return std::isnan(a.v); }
  static Mask maskOr(Mask a, Mask b) { return a || b; }
  static bool any(Mask m) { return m; }
  // m ? a : b, lane by lane.
  static F32x1 select(Mask m, F32x1 a, F32x1 b) { return m ? a : b; }

  // A single lane is its own sum and maximum, so the scalar kernels need no reduction step.
  float sum() const { return v; }
  float maximum() const { return v; }
};

#ifdef QV_SIMD_X86

// ------------------------------------------------------------------ AVX2

struct F32x8 {
  using Mask = __m256;
  static constexpr size_t width = 8;
  __m256 v;

  QV_SIMD_AVX2 static F32x8 set1(float x) { return {_mm256_set1_ps(x)}; }
  QV_SIMD_AVX2 static F32x8 zero() { return {_mm256_setzero_ps()}; }
  QV_SIMD_AVX2 static F32x8 load(const float* p) { return {_mm256_loadu_ps(p)}; }
  QV_SIMD_AVX2 void store(float* p) const { _mm256_storeu_ps(p, v); }
  // Lane k is all ones when n > k: n = 3 sets lanes 0 to 2, and any n of 8 or more sets all eight.
  QV_SIMD_AVX2 static __m256i firstLanesInt(size_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  QV_SIMD_AVX2 static F32x8 loadFirst(const float* p, size_t n, float fill) {
    const __m256i m = firstLanesInt(n);
    // maskload reads only the selected lanes, so nothing past p + n is touched; blendv then puts
    // fill where the mask's sign bit is clear.
    return {_mm256_blendv_ps(_mm256_set1_ps(fill), _mm256_maskload_ps(p, m), _mm256_castsi256_ps(m))};
  }
  // Only the first n lanes are written; memory after them is left as it was.
  QV_SIMD_AVX2 void storeFirst(float* p, size_t n) const { _mm256_maskstore_ps(p, firstLanesInt(n), v); }
  QV_SIMD_AVX2 static Mask firstLanes(size_t n) { return _mm256_castsi256_ps(firstLanesInt(n)); }

  QV_SIMD_AVX2 friend F32x8 operator+(F32x8 a, F32x8 b) { return {_mm256_add_ps(a.v, b.v)}; }
  QV_SIMD_AVX2 friend F32x8 operator-(F32x8 a, F32x8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
  QV_SIMD_AVX2 friend F32x8 operator*(F32x8 a, F32x8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
  QV_SIMD_AVX2 friend F32x8 operator/(F32x8 a, F32x8 b) { return {_mm256_div_ps(a.v, b.v)}; }
  QV_SIMD_AVX2 static F32x8 fma(F32x8 a, F32x8 b, F32x8 c) { return {_mm256_fmadd_ps(a.v, b.v, c.v)}; }
  // XOR with -0.0 flips only the sign bit, so zeros and NaNs flip sign too, as scalar negation
  // does.
  QV_SIMD_AVX2 static F32x8 neg(F32x8 a) { return {_mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f))}; }
  // andnot with -0.0 clears the sign bit, the same result as std::fabs.
  QV_SIMD_AVX2 static F32x8 abs(F32x8 a) { return {_mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v)}; }
  QV_SIMD_AVX2 static F32x8 floor(F32x8 a) { return {_mm256_floor_ps(a.v)}; }
  QV_SIMD_AVX2 static F32x8 max(F32x8 a, F32x8 b) { return {_mm256_max_ps(a.v, b.v)}; }
  QV_SIMD_AVX2 static F32x8 pow2(F32x8 i) {
    // Same exponent-field construction as the scalar pow2; cvttps turns NaN and huge lanes into
    // 0x80000000, whose high bit is shifted out, leaving 127 << 23, which is 1.0f, as in the
    // scalar form.
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(i.v), _mm256_set1_epi32(127)), 23);
    return {_mm256_castsi256_ps(bits)};
  }

  QV_SIMD_AVX2 static Mask lt(F32x8 a, F32x8 b) { return _mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ); }
  QV_SIMD_AVX2 static Mask gt(F32x8 a, F32x8 b) { return _mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ); }
  QV_SIMD_AVX2 static Mask ge(F32x8 a, F32x8 b) { return _mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ); }
  // A lane compares unordered with itself exactly when it is NaN.
  QV_SIMD_AVX2 static Mask isNan(F32x8 a) { return _mm256_cmp_ps(a.v, a.v, _CMP_UNORD_Q); }
  QV_SIMD_AVX2 static Mask maskOr(Mask a, Mask b) { return _mm256_or_ps(a, b); }
  // Comparison masks are all ones or all zeros per lane, so movemask's sign bits show whether any
  // lane is set.
  QV_SIMD_AVX2 static bool any(Mask m) { return _mm256_movemask_ps(m) != 0; }
  // blendv takes its second source where the mask is set, so the operands are swapped to give m ?
  // a : b.
  QV_SIMD_AVX2 static F32x8 select(Mask m, F32x8 a, F32x8 b) { return {_mm256_blendv_ps(b.v, a.v, m)}; }

  // Adds the two 128-bit halves, then the upper pair onto the lower, then lane 1 onto lane 0:
  // ((l0+l4)+(l2+l6))+((l1+l5)+(l3+l7)).
  QV_SIMD_AVX2 float sum() const {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
  }
  QV_SIMD_AVX2 float maximum() const {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
  }
};

// ------------------------------------------------------------------ AVX-512

struct F32x16 {
  using Mask = __mmask16;
  static constexpr size_t width = 16;
  __m512 v;

  QV_SIMD_AVX512 static F32x16 set1(float x) { return {_mm512_set1_ps(x)}; }
  QV_SIMD_AVX512 static F32x16 zero() { return {_mm512_setzero_ps()}; }
  QV_SIMD_AVX512 static F32x16 load(const float* p) { return {_mm512_loadu_ps(p)}; }
  QV_SIMD_AVX512 void store(float* p) const { _mm512_storeu_ps(p, v); }
  // The n >= 16 branch keeps the shift in range for long rows; n = 5 gives 0x1F.
  QV_SIMD_AVX512 static Mask firstLanes(size_t n) {
    return static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1);
  }
  QV_SIMD_AVX512 static F32x16 loadFirst(const float* p, size_t n, float fill) {
    // Lanes outside the mask keep fill from the first operand and are not read from memory.
    return {_mm512_mask_loadu_ps(_mm512_set1_ps(fill), firstLanes(n), p)};
  }
  QV_SIMD_AVX512 void storeFirst(float* p, size_t n) const { _mm512_mask_storeu_ps(p, firstLanes(n), v); }

  QV_SIMD_AVX512 friend F32x16 operator+(F32x16 a, F32x16 b) { return {_mm512_add_ps(a.v, b.v)}; }
  QV_SIMD_AVX512 friend F32x16 operator-(F32x16 a, F32x16 b) { return {_mm512_sub_ps(a.v, b.v)}; }
  QV_SIMD_AVX512 friend F32x16 operator*(F32x16 a, F32x16 b) { return {_mm512_mul_ps(a.v, b.v)}; }
  QV_SIMD_AVX512 friend F32x16 operator/(F32x16 a, F32x16 b) { return {_mm512_div_ps(a.v, b.v)}; }
  QV_SIMD_AVX512 static F32x16 fma(F32x16 a, F32x16 b, F32x16 c) { return {_mm512_fmadd_ps(a.v, b.v, c.v)}; }
  // Flips the sign bit with an integer XOR against INT32_MIN, the same bitwise result as the F32x8
  // form.
  QV_SIMD_AVX512 static F32x16 neg(F32x16 a) {
    return {_mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a.v), _mm512_set1_epi32(INT32_MIN)))};
  }
  QV_SIMD_AVX512 static F32x16 abs(F32x16 a) { return {_mm512_abs_ps(a.v)}; }
  QV_SIMD_AVX512 static F32x16 floor(F32x16 a) {
    // Rounding toward negative infinity with no fraction bits kept is floor; _MM_FROUND_NO_EXC
    // suppresses the inexact flag.
    return {_mm512_roundscale_ps(a.v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)};
  }
  QV_SIMD_AVX512 static F32x16 max(F32x16 a, F32x16 b) { return {_mm512_max_ps(a.v, b.v)}; }
  QV_SIMD_AVX512 static F32x16 pow2(F32x16 i) {
    const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvttps_epi32(i.v), _mm512_set1_epi32(127)), 23);
    return {_mm512_castsi512_ps(bits)};
  }

  QV_SIMD_AVX512 static Mask lt(F32x16 a, F32x16 b) { return _mm512_cmp_ps_mask(a.v, b.v, _CMP_LT_OQ); }
  QV_SIMD_AVX512 static Mask gt(F32x16 a, F32x16 b) { return _mm512_cmp_ps_mask(a.v, b.v, _CMP_GT_OQ); }
  QV_SIMD_AVX512 static Mask ge(F32x16 a, F32x16 b) { return _mm512_cmp_ps_mask(a.v, b.v, _CMP_GE_OQ); }
  QV_SIMD_AVX512 static Mask isNan(F32x16 a) { return _mm512_cmp_ps_mask(a.v, a.v, _CMP_UNORD_Q); }
  QV_SIMD_AVX512 static Mask maskOr(Mask a, Mask b) { return static_cast<Mask>(a | b); }
  QV_SIMD_AVX512 static bool any(Mask m) { return m != 0; }
  // mask_blend takes its second vector where a bit is set, so a comes second to give m ? a : b.
  QV_SIMD_AVX512 static F32x16 select(Mask m, F32x16 a, F32x16 b) { return {_mm512_mask_blend_ps(m, b.v, a.v)}; }

  // The reduction intrinsic adds in its own order, so the last bits of a row sum can differ from
  // F32x8's tree.
  QV_SIMD_AVX512 float sum() const { return _mm512_reduce_add_ps(v); }
  QV_SIMD_AVX512 float maximum() const { return _mm512_reduce_max_ps(v); }
};

#endif  // QV_SIMD_X86

}  // namespace qv::avatar::ops::simd
