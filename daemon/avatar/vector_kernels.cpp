// Vectorised exponential-based kernels (see vector_kernels.hpp).
//
// The exponential is MLX's CPU one: e^x = 2^i · p(f) with i = floor(x·log2(e)
// + 1/2) (the sum taken exactly), f the rest and p a degree-6 polynomial in
// fused multiply-adds; NaN stays NaN, x > 88 gives infinity, x < -88 zero.
// This file is compiled without contraction of multiplies and adds into
// FMAs, so every rounding is the one written here.
#include "avatar/vector_kernels.hpp"

#include "avatar/ops/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#if defined(__x86_64__)
#include <immintrin.h>
// QV_X86 is defined only on x86-64 builds; it gates every AVX-512 and AVX2 function, so other
// targets compile just the scalar paths and detectIsa reports Scalar.
#define QV_X86 1
// Per-function target attributes let AVX-512 code live in a binary built for baseline x86-64; such
// functions may run only after detectIsa has found the feature, which is why every call goes
// through the vectorIsa() checks.
#define QV_AVX512 __attribute__((target("avx512f")))
// The AVX2 path also needs FMA because exp256 and erf256 use fused multiply-adds, so detectIsa
// requires both features before choosing it.
#define QV_AVX2 __attribute__((target("avx2,fma")))
#endif

namespace qv::avatar {

namespace {

// x0·kLog2e turns e^x0 into 2^x; with contraction off this product is rounded once, the same way
// in the scalar and vector paths.
constexpr float kLog2e = 1.442695f;
// Beyond ±88 the exponent i+127 would leave the float exponent field. For example, x0 = 88 gives x
// ≈ 126.96, i = 127 and a biased exponent of 254, the largest finite one. So inputs are clamped to
// infinity or zero instead.
constexpr float kExpHigh = 88.0f;
constexpr float kExpLow = -88.0f;
// Coefficients of p(f), applied highest degree first by Horner's rule, so kP0 is the innermost
// multiplier and the final constant term is 1.
constexpr float kP0 = 1.535336188319500e-4f;
constexpr float kP1 = 1.339887440266574e-3f;
constexpr float kP2 = 9.618437357674640e-3f;
constexpr float kP3 = 5.550332471162809e-2f;
constexpr float kP4 = 2.402264791363012e-1f;
constexpr float kP5 = 6.931472028550421e-1f;
// GeluSigmoid computes x·σ(kGeluSigmoidScale·x); the same constant is used by the scalar, vector
// and MLX reference paths.
constexpr float kGeluSigmoidScale = 1.702f;
// Computed in double and rounded once to float; not constexpr because std::sqrt is evaluated at
// run time.
const float kInvSqrt2 = static_cast<float>(1.0 / std::sqrt(2.0));
// erf(x) ≈ 1 - t·(a1 + t·(a2 + ...))·e^(-x²), t = 1 / (1 + p·|x|).
constexpr float kErfP = 0.3275911f;
// Coefficients of the erf approximation above; Horner starts from kErfA5 and ends at kErfA1.
constexpr float kErfA5 = 1.061405429f;
constexpr float kErfA4 = -1.453152027f;
constexpr float kErfA3 = 1.421413741f;
constexpr float kErfA2 = -0.284496736f;
constexpr float kErfA1 = 0.254829592f;

// ------------------------------------------------------------------ scalar

float expScalar(float x0) {
  // NaN is tested first because every ordered comparison below is false for NaN.
  if (std::isnan(x0)) return x0;
  // For example, 89 gives +∞ and −89 gives 0, with no polynomial work.
  if (x0 > kExpHigh) return std::numeric_limits<float>::infinity();
  if (x0 < kExpLow) return 0.0f;
  // e^x0 = 2^x; x is split into an integer ip and a remainder f.
  const float x = x0 * kLog2e;
  // Round half up, ip = floor(x + 1/2), done without forming x + 0.5 so no extra rounding enters.
  // For x = 2.5: fl = 2, the difference is 0.5, ip = 3, f = −0.5. For x = −2.5: fl = −3, ip = −2,
  // f = −0.5. So f lies in [−0.5, 0.5).
  const float fl = std::floor(x);
  const float ip = (x - fl >= 0.5f) ? fl + 1.0f : fl;
  const float f = x - ip;
  // std::fma is fused whatever the contraction setting, so each step rounds once, like
  // _mm512_fmadd_ps and _mm256_fmadd_ps.
  float p = kP0;
  p = std::fma(p, f, kP1);
  p = std::fma(p, f, kP2);
  p = std::fma(p, f, kP3);
  p = std::fma(p, f, kP4);
  p = std::fma(p, f, kP5);
  p = std::fma(p, f, 1.0f);
  // Builds 2^ip by writing ip+127 into the exponent field. The clamps keep ip in [−127, 127]; at
  // ip = −127 the bits are all zero, so the scale is 0.
  const int32_t bits = (static_cast<int32_t>(ip) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  // For x0 = 0: ip = 0, f = 0, p = 1 and the bits give 1.0, so the result is exactly 1.
  return scale * p;
}

float sigmoidScalar(float x) {
  // y = σ(−|x|) = 1/(1+e^|x|). For large |x| the exponential goes to +∞ and y to 0. For x = 0, y =
  // 1/(1+1) = 0.5.
  const float y = 1.0f / (1.0f + expScalar(std::fabs(x)));
  // For negative x, σ(x) is y; otherwise σ(x) = 1 − y. Zero takes the second branch and still
  // gives 0.5.
  return x < 0.0f ? y : 1.0f - y;
}

float erfScalar(float v) {
  // t = 1/(1 + p·|v|), with the denominator fused.
  const float t = 1.0f / std::fma(kErfP, std::fabs(v), 1.0f);
  float r = std::fma(kErfA5, t, kErfA4);
  r = std::fma(r, t, kErfA3);
  r = std::fma(r, t, kErfA2);
  r = std::fma(r, t, kErfA1);
  // e = −e^(−v²); a NaN v passes through the exponential as NaN.
  const float e = -expScalar(-v * v);
  // res = 1 − t·r·e^(−v²), an approximation of erf(|v|). e·t is rounded on its own before the
  // fused step, and the vector paths keep that order.
  const float res = std::fma(e * t, r, 1.0f);
  // The sign is restored by oddness. v = 0 takes the negative branch, where res is close to zero
  // because the kErfA coefficients sum to nearly 1.
  return v > 0.0f ? res : -res;
}

// Kind selection happens at compile time, so the element loops carry no branch on the activation.
template <Activation K>
float activationScalar(float x) {
  if constexpr (K == Activation::Sigmoid) return sigmoidScalar(x);
  if constexpr (K == Activation::Silu) return x * sigmoidScalar(x);
  if constexpr (K == Activation::GeluSigmoid) return x * sigmoidScalar(x * kGeluSigmoidScale);
  // 0.5·x·(1 + erf(x/√2)), multiplied in the order x·(erf+1), then ·0.5. The vector versions
  // repeat this order so their roundings match.
  if constexpr (K == Activation::GeluErf) return (x * (erfScalar(x * kInvSqrt2) + 1.0f)) * 0.5f;
}

template <Activation K>
void activateScalar(const float* in, float* out, size_t n) {
  // The in and out pointers may be the same buffer (biasActivationBlock passes dst twice); each
  // element is read before its own slot is written.
  for (size_t i = 0; i < n; ++i) out[i] = activationScalar<K>(in[i]);
}

// One row, in MLX's own order: running maximum (NaN wins), exponentials
// summed left to right, then scaled by the reciprocal of the sum.
void softmaxRowScalar(const float* in, float* out, size_t m) {
  // Starts at −∞. For an empty row (m = 0) no loop runs and nothing is written.
  float vmax = -std::numeric_limits<float>::infinity();
  for (size_t j = 0; j < m; ++j) {
    const float v = in[j];
    // Once vmax is NaN the else-branch can no longer replace it, so a single NaN makes the maximum
    // NaN and, through in[j] − vmax, every output NaN.
    if (std::isnan(v))
      vmax = v;
    else if (!std::isnan(vmax) && v > vmax)
      vmax = v;
  }
  // Exponentials are stored in out as they are summed, so the last pass only scales in place.
  float sum = 0.0f;
  for (size_t j = 0; j < m; ++j) {
    const float e = expScalar(in[j] - vmax);
    out[j] = e;
    sum += e;
  }
  // One division, then multiplications. For the row [0, ln 3]: the exponentials are 1/3 and 1, the
  // sum is 4/3, inv = 0.75, and the outputs are [0.25, 0.75].
  const float inv = 1.0f / sum;
  for (size_t j = 0; j < m; ++j) out[j] *= inv;
}

#ifdef QV_X86

// ------------------------------------------------------------------ AVX-512

QV_AVX512 inline __m512 neg512(__m512 x) {
  // Flips only the sign bit, by XOR with 0x80000000. It is exact and also flips zeros and NaNs.
  return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(x), _mm512_set1_epi32(INT32_MIN)));
}

// The same steps as expScalar on 16 lanes. The range and NaN checks become blends at the end, so
// out-of-range lanes first compute a meaningless value that the blends then overwrite.
QV_AVX512 inline __m512 exp512(__m512 x0) {
  const __m512 x = _mm512_mul_ps(x0, _mm512_set1_ps(kLog2e));
  // Rounding toward −∞ is floor. _MM_FROUND_NO_EXC suppresses the inexact exception.
  const __m512 fl = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  // Ordered compare: NaN lanes give 0 here, and the NaN blend below replaces them anyway.
  const __mmask16 up = _mm512_cmp_ps_mask(_mm512_sub_ps(x, fl), _mm512_set1_ps(0.5f), _CMP_GE_OQ);
  // Adds 1 only in lanes whose remainder is at least 0.5; the other lanes keep fl. This matches
  // the scalar ternary.
  const __m512 ip = _mm512_mask_add_ps(fl, up, fl, _mm512_set1_ps(1.0f));
  const __m512 f = _mm512_sub_ps(x, ip);
  __m512 p = _mm512_set1_ps(kP0);
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(kP1));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(kP2));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(kP3));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(kP4));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(kP5));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  // Truncation is exact because ip is already a whole number. Lanes within ±88 land in [0, 254]
  // after adding 127.
  const __m512i bits =
      _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvttps_epi32(ip), _mm512_set1_epi32(127)), 23);
  __m512 r = _mm512_mul_ps(_mm512_castsi512_ps(bits), p);
  // Blends run in this order: NaN, then above 88, then below −88. A NaN fails both ordered
  // compares, so it stays NaN, as in the scalar early return.
  r = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x0, x0, _CMP_UNORD_Q), r, x0);
  r = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x0, _mm512_set1_ps(kExpHigh), _CMP_GT_OQ), r,
                           _mm512_set1_ps(std::numeric_limits<float>::infinity()));
  r = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x0, _mm512_set1_ps(kExpLow), _CMP_LT_OQ), r, _mm512_setzero_ps());
  return r;
}

QV_AVX512 inline __m512 sigmoid512(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  // _mm512_abs_ps clears the sign bit, giving e^|x| as in sigmoidScalar.
  const __m512 y = _mm512_div_ps(one, _mm512_add_ps(one, exp512(_mm512_abs_ps(x))));
  // mask_blend takes the second operand where the mask bit is clear and the third where it is set.
  // Negative lanes get y; the others, zero included, get 1 − y.
  return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ), _mm512_sub_ps(one, y), y);
}

QV_AVX512 inline __m512 erf512(__m512 v) {
  // A true division rather than a reciprocal estimate, so t equals the scalar 1.0f / fma(...).
  const __m512 t =
      _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(_mm512_set1_ps(kErfP), _mm512_abs_ps(v), _mm512_set1_ps(1.0f)));
  __m512 r = _mm512_fmadd_ps(_mm512_set1_ps(kErfA5), t, _mm512_set1_ps(kErfA4));
  r = _mm512_fmadd_ps(r, t, _mm512_set1_ps(kErfA3));
  r = _mm512_fmadd_ps(r, t, _mm512_set1_ps(kErfA2));
  r = _mm512_fmadd_ps(r, t, _mm512_set1_ps(kErfA1));
  // (−v)·v rounds exactly like the scalar −v*v because negation is exact.
  const __m512 e = neg512(exp512(_mm512_mul_ps(neg512(v), v)));
  const __m512 res = _mm512_fmadd_ps(_mm512_mul_ps(e, t), r, _mm512_set1_ps(1.0f));
  // Lanes with v > 0 keep res; zero, negative and NaN lanes get −res, as in erfScalar.
  return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_GT_OQ), neg512(res), res);
}

template <Activation K>
QV_AVX512 inline __m512 activation512(__m512 x) {
  if constexpr (K == Activation::Sigmoid) return sigmoid512(x);
  if constexpr (K == Activation::Silu) return _mm512_mul_ps(x, sigmoid512(x));
  if constexpr (K == Activation::GeluSigmoid)
    return _mm512_mul_ps(x, sigmoid512(_mm512_mul_ps(x, _mm512_set1_ps(kGeluSigmoidScale))));
  if constexpr (K == Activation::GeluErf) {
    const __m512 e = erf512(_mm512_mul_ps(x, _mm512_set1_ps(kInvSqrt2)));
    // Same association as activationScalar: x·(e+1), then ·0.5.
    return _mm512_mul_ps(_mm512_mul_ps(x, _mm512_add_ps(e, _mm512_set1_ps(1.0f))), _mm512_set1_ps(0.5f));
  }
}

template <Activation K>
QV_AVX512 void activate512(const float* in, float* out, size_t n) {
  size_t i = 0;
  // Unaligned 16-float loads and stores, so in and out need no alignment.
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, activation512<K>(_mm512_loadu_ps(in + i)));
  if (i < n) {
    // Mask for the n−i (<16) remaining elements; for example, 5 left gives 0b11111. Masked-off
    // lanes load as zero and are not stored, so nothing past n is touched.
    const __mmask16 k = static_cast<__mmask16>((1u << (n - i)) - 1);
    _mm512_mask_storeu_ps(out + i, k, activation512<K>(_mm512_maskz_loadu_ps(k, in + i)));
  }
}

// Same results rule as softmaxRowScalar, but the maximum and the sum are built in 16 lanes and
// then reduced. The summation order differs from the scalar loop, so the last bits can differ.
QV_AVX512 void softmaxRow512(const float* in, float* out, size_t m) {
  const __m512 ninf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  // full is the largest multiple of 16 not above m. For m = 37: full = 32 and tail = (1<<5)−1 =
  // 0x1F. For m = 32 the tail is 0 and the tail steps are skipped.
  const size_t full = m / 16 * 16;
  const __mmask16 tail = static_cast<__mmask16>((1u << (m - full)) - 1);
  __m512 vmax = ninf;
  // _mm512_max_ps does not keep a NaN once a later non-NaN arrives in that lane, so NaNs are
  // tracked in this separate mask.
  __mmask16 nan = 0;
  for (size_t j = 0; j < full; j += 16) {
    const __m512 v = _mm512_loadu_ps(in + j);
    nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    vmax = _mm512_max_ps(vmax, v);
  }
  if (tail) {
    // Unused tail lanes are filled with −∞ so they can never become the maximum.
    const __m512 v = _mm512_mask_loadu_ps(ninf, tail, in + full);
    nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    vmax = _mm512_max_ps(vmax, v);
  }
  // Any NaN makes the maximum NaN, which turns every output into NaN, matching the scalar row.
  const float mxv = nan ? std::numeric_limits<float>::quiet_NaN() : _mm512_reduce_max_ps(vmax);
  const __m512 vm = _mm512_set1_ps(mxv);
  __m512 vsum = _mm512_setzero_ps();
  for (size_t j = 0; j < full; j += 16) {
    const __m512 e = exp512(_mm512_sub_ps(_mm512_loadu_ps(in + j), vm));
    _mm512_storeu_ps(out + j, e);
    vsum = _mm512_add_ps(vsum, e);
  }
  if (tail) {
    // Masked-off lanes are loaded as 0. Their exponentials are computed, but they are neither
    // stored nor summed.
    const __m512 e = exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, in + full), vm));
    _mm512_mask_storeu_ps(out + full, tail, e);
    // The masked add keeps vsum unchanged in the unused lanes. e^(0 − max) could be large or
    // infinite there, so it must stay out of the sum.
    vsum = _mm512_mask_add_ps(vsum, tail, vsum, e);
  }
  // The reciprocal of the reduced sum is broadcast; each element is then multiplied, never
  // divided.
  const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(vsum));
  for (size_t j = 0; j < full; j += 16) _mm512_storeu_ps(out + j, _mm512_mul_ps(_mm512_loadu_ps(out + j), inv));
  if (tail) _mm512_mask_storeu_ps(out + full, tail, _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, out + full), inv));
}

// ------------------------------------------------------------------ AVX2

QV_AVX2 inline __m256 neg256(__m256 x) { return _mm256_xor_ps(x, _mm256_set1_ps(-0.0f)); }
// Clears the sign bit with and-not against −0.0f.
QV_AVX2 inline __m256 abs256(__m256 x) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x); }

QV_AVX2 inline __m256 exp256(__m256 x0) {
  const __m256 x = _mm256_mul_ps(x0, _mm256_set1_ps(kLog2e));
  // _mm256_floor_ps is the floor step that exp512 does with roundscale.
  const __m256 fl = _mm256_floor_ps(x);
  const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(x, fl), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  // The compare yields all-ones lanes. AND with 1.0f gives exactly 1.0 or 0.0 to add to fl.
  const __m256 ip = _mm256_add_ps(fl, _mm256_and_ps(up, _mm256_set1_ps(1.0f)));
  const __m256 f = _mm256_sub_ps(x, ip);
  __m256 p = _mm256_set1_ps(kP0);
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kP1));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kP2));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kP3));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kP4));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kP5));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  const __m256i bits =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(ip), _mm256_set1_epi32(127)), 23);
  __m256 r = _mm256_mul_ps(_mm256_castsi256_ps(bits), p);
  // blendv takes the second operand where the mask's sign bit is set, so NaN lanes are restored to
  // x0.
  r = _mm256_blendv_ps(r, x0, _mm256_cmp_ps(x0, x0, _CMP_UNORD_Q));
  r = _mm256_blendv_ps(r, _mm256_set1_ps(std::numeric_limits<float>::infinity()),
                       _mm256_cmp_ps(x0, _mm256_set1_ps(kExpHigh), _CMP_GT_OQ));
  r = _mm256_blendv_ps(r, _mm256_setzero_ps(), _mm256_cmp_ps(x0, _mm256_set1_ps(kExpLow), _CMP_LT_OQ));
  return r;
}

QV_AVX2 inline __m256 sigmoid256(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 y = _mm256_div_ps(one, _mm256_add_ps(one, exp256(abs256(x))));
  // Negative lanes get y, all other lanes 1 − y, as in sigmoidScalar.
  return _mm256_blendv_ps(_mm256_sub_ps(one, y), y, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
}

QV_AVX2 inline __m256 erf256(__m256 v) {
  const __m256 t =
      _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(_mm256_set1_ps(kErfP), abs256(v), _mm256_set1_ps(1.0f)));
  __m256 r = _mm256_fmadd_ps(_mm256_set1_ps(kErfA5), t, _mm256_set1_ps(kErfA4));
  r = _mm256_fmadd_ps(r, t, _mm256_set1_ps(kErfA3));
  r = _mm256_fmadd_ps(r, t, _mm256_set1_ps(kErfA2));
  r = _mm256_fmadd_ps(r, t, _mm256_set1_ps(kErfA1));
  const __m256 e = neg256(exp256(_mm256_mul_ps(neg256(v), v)));
  const __m256 res = _mm256_fmadd_ps(_mm256_mul_ps(e, t), r, _mm256_set1_ps(1.0f));
  // Lanes with v > 0 get res; zero, negative and NaN lanes get −res.
  return _mm256_blendv_ps(neg256(res), res, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));
}

template <Activation K>
QV_AVX2 inline __m256 activation256(__m256 x) {
  if constexpr (K == Activation::Sigmoid) return sigmoid256(x);
  if constexpr (K == Activation::Silu) return _mm256_mul_ps(x, sigmoid256(x));
  if constexpr (K == Activation::GeluSigmoid)
    return _mm256_mul_ps(x, sigmoid256(_mm256_mul_ps(x, _mm256_set1_ps(kGeluSigmoidScale))));
  if constexpr (K == Activation::GeluErf) {
    const __m256 e = erf256(_mm256_mul_ps(x, _mm256_set1_ps(kInvSqrt2)));
    return _mm256_mul_ps(_mm256_mul_ps(x, _mm256_add_ps(e, _mm256_set1_ps(1.0f))), _mm256_set1_ps(0.5f));
  }
}

template <Activation K>
QV_AVX2 void activate256(const float* in, float* out, size_t n) {
  size_t i = 0;
  // Eight lanes per step; the remaining fewer than eight elements go through activationScalar,
  // which follows the same arithmetic steps.
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, activation256<K>(_mm256_loadu_ps(in + i)));
  for (; i < n; ++i) out[i] = activationScalar<K>(in[i]);
}

QV_AVX2 float hmax256(__m256 v) {
  // Horizontal maximum: the two 128-bit halves, then the upper pair against the lower, then lane 1
  // against lane 0.
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

// Horizontal sum in a fixed tree order (halves, pairs, lanes), so a given vector always reduces
// the same way.
QV_AVX2 float hsum256(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// AVX2 row softmax: an 8-lane body plus a scalar tail instead of masked loads. The NaN and maximum
// rules are the same as in the other two versions.
QV_AVX2 void softmaxRow256(const float* in, float* out, size_t m) {
  const float ninf = -std::numeric_limits<float>::infinity();
  const size_t full = m / 8 * 8;
  __m256 vmax = _mm256_set1_ps(ninf);
  __m256 nan = _mm256_setzero_ps();
  for (size_t j = 0; j < full; j += 8) {
    const __m256 v = _mm256_loadu_ps(in + j);
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    vmax = _mm256_max_ps(vmax, v);
  }
  // With no full vectors the maximum starts at −∞. The tail is then folded in element by element,
  // with NaNs noted separately.
  float mxv = full ? hmax256(vmax) : ninf;
  bool anyNan = _mm256_movemask_ps(nan) != 0;
  for (size_t j = full; j < m; ++j) {
    if (std::isnan(in[j])) anyNan = true;
    else if (in[j] > mxv) mxv = in[j];
  }
  if (anyNan) mxv = std::numeric_limits<float>::quiet_NaN();
  const __m256 vm = _mm256_set1_ps(mxv);
  __m256 vsum = _mm256_setzero_ps();
  for (size_t j = 0; j < full; j += 8) {
    const __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(in + j), vm));
    _mm256_storeu_ps(out + j, e);
    vsum = _mm256_add_ps(vsum, e);
  }
  // The vector partial sums are reduced first; the tail exponentials are then added in index
  // order.
  float sum = hsum256(vsum);
  for (size_t j = full; j < m; ++j) {
    const float e = expScalar(in[j] - mxv);
    out[j] = e;
    sum += e;
  }
  const float invs = 1.0f / sum;
  const __m256 inv = _mm256_set1_ps(invs);
  for (size_t j = 0; j < full; j += 8) _mm256_storeu_ps(out + j, _mm256_mul_ps(_mm256_loadu_ps(out + j), inv));
  for (size_t j = full; j < m; ++j) out[j] *= invs;
}

#endif  // QV_X86

// Elements per part: enough to outweigh waking a worker.
constexpr size_t kPartElements = 1 << 16;

using ops::parallelRanges;

// ------------------------------------------------------------------ row normalisation

struct NormParams {
  // When set, only the weight is applied; bias and modulation are ignored on this path.
  bool rms = false;      // root mean square instead of layer normalisation
  float eps = 1e-5f;
  const float* weight = nullptr;
  const float* bias = nullptr;
  // Modulation rows: group g = row / rowsPerGroup uses scale and shift at offset g·cols, and the
  // result is v·scale + shift.
  const float* scale = nullptr;  // modulation, one row of dim values per group
  const float* shift = nullptr;
  // Read only when scale is set; it must then be nonzero.
  size_t rowsPerGroup = 0;
};

// Two passes in float, mean then squared deviations, then per element the normalisation, weight,
// bias and modulation, in that order. sc and sh are either both set or both null.
void normRowScalar(const float* x, float* y, size_t n, const NormParams& p, const float* sc, const float* sh) {
  // 1/n is formed in double and rounded once. For n = 3 it is 0.33333334f, the same value as in
  // normRow512.
  const float invN = static_cast<float>(1.0 / static_cast<double>(n));
  if (p.rms) {
    float acc = 0.0f;
    for (size_t j = 0; j < n; ++j) acc += x[j] * x[j];
    // r = 1/√(mean(x²) + eps); each output is x·r, optionally times the weight.
    const float r = 1.0f / std::sqrt(acc * invN + p.eps);
    for (size_t j = 0; j < n; ++j) {
      float v = x[j] * r;
      if (p.weight) v = v * p.weight[j];
      y[j] = v;
    }
    return;
  }
  float acc = 0.0f;
  for (size_t j = 0; j < n; ++j) acc += x[j];
  const float mean = acc * invN;
  float acc2 = 0.0f;
  for (size_t j = 0; j < n; ++j) {
    const float d = x[j] - mean;
    acc2 += d * d;
  }
  const float r = 1.0f / std::sqrt(acc2 * invN + p.eps);
  for (size_t j = 0; j < n; ++j) {
    float v = (x[j] - mean) * r;
    if (p.weight) v = v * p.weight[j];
    if (p.bias) v = v + p.bias[j];
    if (sc) v = v * sc[j] + sh[j];
    y[j] = v;
  }
}

#ifdef QV_X86
// The affine part and the modulation of 16 normalised values, stored.
QV_AVX512 inline void normFinish512(__m512 v, float* y, size_t j, __mmask16 k, const NormParams& p, const float* sc,
                                    const float* sh) {
  // Zero-masked loads keep the weight, bias and modulation reads inside the row on the tail; the
  // masked store writes only valid lanes.
  if (p.weight) v = _mm512_mul_ps(v, _mm512_maskz_loadu_ps(k, p.weight + j));
  if (p.bias) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(k, p.bias + j));
  if (sc) v = _mm512_add_ps(_mm512_mul_ps(v, _mm512_maskz_loadu_ps(k, sc + j)), _mm512_maskz_loadu_ps(k, sh + j));
  _mm512_mask_storeu_ps(y + j, k, v);
}

// Same formulas as normRowScalar, with sums accumulated in 16 lanes and reduced with
// _mm512_reduce_add_ps, so rounding can differ slightly from the scalar path.
QV_AVX512 void normRow512(const float* x, float* y, size_t n, const NormParams& p, const float* sc, const float* sh) {
  const float invN = static_cast<float>(1.0 / static_cast<double>(n));
  const size_t full = n / 16 * 16;
  // The tail mask is built as in softmaxRow512; it is 0 when n is a multiple of 16.
  const __mmask16 tail = static_cast<__mmask16>((1u << (n - full)) - 1);
  if (p.rms) {
    __m512 acc = _mm512_setzero_ps();
    for (size_t j = 0; j < full; j += 16) {
      const __m512 v = _mm512_loadu_ps(x + j);
      acc = _mm512_add_ps(acc, _mm512_mul_ps(v, v));
    }
    if (tail) {
      const __m512 v = _mm512_maskz_loadu_ps(tail, x + full);
      acc = _mm512_add_ps(acc, _mm512_mul_ps(v, v));
    }
    const __m512 r = _mm512_set1_ps(1.0f / std::sqrt(_mm512_reduce_add_ps(acc) * invN + p.eps));
    for (size_t j = 0; j < full; j += 16)
      normFinish512(_mm512_mul_ps(_mm512_loadu_ps(x + j), r), y, j, 0xFFFF, p, sc, sh);
    if (tail) normFinish512(_mm512_mul_ps(_mm512_maskz_loadu_ps(tail, x + full), r), y, full, tail, p, sc, sh);
    return;
  }
  __m512 acc = _mm512_setzero_ps();
  for (size_t j = 0; j < full; j += 16) acc = _mm512_add_ps(acc, _mm512_loadu_ps(x + j));
  if (tail) acc = _mm512_add_ps(acc, _mm512_maskz_loadu_ps(tail, x + full));
  const __m512 mean = _mm512_set1_ps(_mm512_reduce_add_ps(acc) * invN);
  __m512 acc2 = _mm512_setzero_ps();
  for (size_t j = 0; j < full; j += 16) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(x + j), mean);
    acc2 = _mm512_add_ps(acc2, _mm512_mul_ps(d, d));
  }
  if (tail) {
    // maskz_sub zeros the unused lanes, so they add 0 rather than mean² to the variance sum.
    const __m512 d = _mm512_maskz_sub_ps(tail, _mm512_maskz_loadu_ps(tail, x + full), mean);
    acc2 = _mm512_add_ps(acc2, _mm512_mul_ps(d, d));
  }
  const __m512 r = _mm512_set1_ps(1.0f / std::sqrt(_mm512_reduce_add_ps(acc2) * invN + p.eps));
  for (size_t j = 0; j < full; j += 16)
    normFinish512(_mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(x + j), mean), r), y, j, 0xFFFF, p, sc, sh);
  if (tail)
    normFinish512(_mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, x + full), mean), r), y, full, tail, p, sc,
                  sh);
}
#endif

// AVX2 has no row-normalisation kernel: the Avx2 setting runs normRowScalar here.
void normRows(const float* in, float* out, size_t rows, size_t cols, const NormParams& p) {
  const VectorIsa isa = vectorIsa();
  // Rows per part are chosen to give about 65536 elements each. For example, cols = 1024 gives 64
  // rows per part, and cols above 65536 gives a single row per part.
  parallelRanges(rows, std::max<size_t>(1, kPartElements / std::max<size_t>(1, cols)), [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      const float* sc = nullptr;
      const float* sh = nullptr;
      if (p.scale) {
        // For x [2, 100, 64] with scale [2, 1, 64]: rows = 200, rowsPerGroup = 100, and row 150
        // uses scale row 1.
        const size_t g = r / p.rowsPerGroup;
        sc = p.scale + g * cols;
        sh = p.shift + g * cols;
      }
#ifdef QV_X86
      if (isa == VectorIsa::Avx512) {
        normRow512(in + r * cols, out + r * cols, cols, p, sc, sh);
        continue;
      }
#endif
      normRowScalar(in + r * cols, out + r * cols, cols, p, sc, sh);
    }
  });
}

// ------------------------------------------------------------------ rotary embedding

// One token of one batch item: every head's pairs rotated, written to the
// heads-first layout. Written plainly so that the compiler vectorises it for
// the instruction set of the function it is inlined into.
__attribute__((always_inline)) inline void ropeToken(const float* x, float* out, const float* c, const float* s,
                                                     size_t heads, size_t d, size_t headStride) {
  // Each pair (x[2i], x[2i+1]) becomes (x0·c − x1·s, x0·s + x1·c); d is assumed even.
  const size_t half = d / 2;
  for (size_t h = 0; h < heads; ++h) {
    const float* xi = x + h * d;
    // Output is laid out [batch, heads, tokens, d], so consecutive heads of one token are tokens·d
    // floats apart.
    float* o = out + h * headStride;
    for (size_t i = 0; i < half; ++i) {
      const float x0 = xi[2 * i], x1 = xi[2 * i + 1];
      // The four products are rounded separately before the subtraction and addition, the same
      // steps the MLX fallback in ropeHeadsFirst performs.
      const float a = x0 * c[i], b = x1 * s[i];
      const float e = x0 * s[i], f = x1 * c[i];
      o[2 * i] = a - b;
      o[2 * i + 1] = e + f;
    }
  }
}

// Dimensions of the input x, laid out [batch, tokens, heads, d].
struct RopeShape {
  size_t batch, tokens, heads, d;
};

void ropeTokensScalar(const float* x, float* out, const float* c, const float* s, const RopeShape& r, size_t t0,
                      size_t t1) {
  for (size_t t = t0; t < t1; ++t) {
    // Flat token t splits into batch b and position l. With tokens = 10 and t = 23: b = 2, l = 3.
    // The cos and sin rows depend only on l, so every batch item and head shares them.
    const size_t b = t / r.tokens, l = t % r.tokens;
    ropeToken(x + t * r.heads * r.d, out + (b * r.heads * r.tokens + l) * r.d, c + l * (r.d / 2), s + l * (r.d / 2),
              r.heads, r.d, r.tokens * r.d);
  }
}

#ifdef QV_X86
// Same body as ropeTokensScalar, compiled with the AVX-512 target so the inlined ropeToken can be
// vectorised for it.
QV_AVX512 void ropeTokens512(const float* x, float* out, const float* c, const float* s, const RopeShape& r, size_t t0,
                             size_t t1) {
  for (size_t t = t0; t < t1; ++t) {
    const size_t b = t / r.tokens, l = t % r.tokens;
    ropeToken(x + t * r.heads * r.d, out + (b * r.heads * r.tokens + l) * r.d, c + l * (r.d / 2), s + l * (r.d / 2),
              r.heads, r.d, r.tokens * r.d);
  }
}
#endif

// There is no AVX2 variant: Avx2 and Scalar both run ropeTokensScalar.
void ropeRows(const float* x, float* out, const float* c, const float* s, const RopeShape& r) {
  const VectorIsa isa = vectorIsa();
  // The max guards the division below when heads·d is 0.
  const size_t perToken = std::max<size_t>(1, r.heads * r.d);
  parallelRanges(r.batch * r.tokens, std::max<size_t>(1, kPartElements / perToken), [&](size_t t0, size_t t1) {
#ifdef QV_X86
    if (isa == VectorIsa::Avx512) return ropeTokens512(x, out, c, s, r, t0, t1);
#endif
    ropeTokensScalar(x, out, c, s, r, t0, t1);
  });
}

// Graph node for ropeHeadsFirst. Its inputs are x [B, L, n, d] and the flattened cos and sin
// tables, each L·d/2 floats.
class RopeKernel : public mx::UnaryPrimitive {
 public:
  explicit RopeKernel(mx::Stream stream) : mx::UnaryPrimitive(stream) {}

  void eval_cpu(const std::vector<array>& inputs, array& out) override {
    // Checked at evaluation time; ropeHeadsFirst only builds this node when dtype, device and
    // table sizes already fit.
    for (const array& a : inputs)
      if (a.dtype() != mx::float32 || !a.flags().row_contiguous || a.data_size() != a.size())
        throw std::runtime_error("rotary kernel: inputs must be dense float32");
    const array& x = inputs[0];
    // Always a fresh buffer: the output has a transposed layout, so it cannot share x's storage.
    out.set_data(mx::allocator::malloc(out.nbytes()));
    // Inputs and output are registered with the stream's encoder; the dispatched task captures
    // only raw pointers and the shape.
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const array& a : inputs) encoder.set_input_array(a);
    encoder.set_output_array(out);
    const RopeShape shape{static_cast<size_t>(x.shape(0)), static_cast<size_t>(x.shape(1)),
                          static_cast<size_t>(x.shape(2)), static_cast<size_t>(x.shape(3))};
    encoder.dispatch([src = x.data<float>(), dst = out.data<float>(), c = inputs[1].data<float>(),
                      s = inputs[2].data<float>(), shape]() { ropeRows(src, dst, c, s, shape); });
  }

  void eval_gpu(const std::vector<array>&, array&) override { throw std::runtime_error("rotary kernel: CPU only"); }

  const char* name() const override { return "QvRopeKernel"; }

  // The kernel has no parameters, so any two instances are equivalent.
  bool is_equivalent(const mx::Primitive& other) const override {
    return dynamic_cast<const RopeKernel*>(&other) != nullptr;
  }

  // Swaps axes 1 and 2: [B, L, n, d] becomes [B, n, L, d].
  std::vector<mx::Shape> output_shapes(const std::vector<array>& inputs) override {
    const array& x = inputs[0];
    return {{x.shape(0), x.shape(2), x.shape(1), x.shape(3)}};
  }
};

// ------------------------------------------------------------------ dispatch

VectorIsa detectIsa() {
#ifdef QV_X86
  // Needed because this runs during static initialisation of kBestIsa, before the runtime would
  // otherwise have set up the CPU feature data.
  __builtin_cpu_init();
  // Preference order: AVX-512F, then AVX2 with FMA, then scalar.
  if (__builtin_cpu_supports("avx512f")) return VectorIsa::Avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return VectorIsa::Avx2;
#endif
  return VectorIsa::Scalar;
}

// Detected once, when the program starts.
const VectorIsa kBestIsa = detectIsa();
// Atomic so setVectorIsa can change it while workers read it; each kernel call loads it once and
// uses that value for all its rows.
std::atomic<VectorIsa> currentIsa{kBestIsa};

template <Activation K>
void activateWith(VectorIsa isa, const float* in, float* out, size_t n) {
#ifdef QV_X86
  // Each return picks one instruction set for the whole buffer; any other value, or a non-x86
  // build, falls to the scalar loop.
  if (isa == VectorIsa::Avx512) return activate512<K>(in, out, n);
  if (isa == VectorIsa::Avx2) return activate256<K>(in, out, n);
#endif
  (void)isa;
  activateScalar<K>(in, out, n);
}

// ------------------------------------------------------------------ bias and activation


void biasActivationRows(const float* in, float* out, const float* bias, size_t rows, size_t cols, int act) {
  // Parts of whole rows, about 65536 elements each, as in normRows.
  parallelRanges(rows, std::max<size_t>(1, kPartElements / std::max<size_t>(1, cols)), [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      // Copies only when the output does not share the input's buffer; after that all work happens
      // in place in out.
      if (in != out) std::memcpy(out + r * cols, in + r * cols, cols * sizeof(float));
      // Each row is handled as a one-row block whose leading dimension equals cols.
      biasActivationBlock(out + r * cols, cols, 1, cols, bias, act);
    }
  });
}

}  // namespace

// Works in place on a row-major block whose rows start ld floats apart (ld ≥ cols): bias first,
// then the activation. An act value that is none of the four kinds, such as kNoActivation, applies
// the bias only.
void biasActivationBlock(float* y, size_t ld, size_t rows, size_t cols, const float* bias, int act) {
  const VectorIsa isa = vectorIsa();
  {
    for (size_t r = 0; r < rows; ++r) {
      float* dst = y + r * ld;
      // bias may be null, which skips the addition.
      if (bias)
        for (size_t j = 0; j < cols; ++j) dst[j] = dst[j] + bias[j];
      switch (act) {
        case static_cast<int>(Activation::Sigmoid): activateWith<Activation::Sigmoid>(isa, dst, dst, cols); break;
        case static_cast<int>(Activation::Silu): activateWith<Activation::Silu>(isa, dst, dst, cols); break;
        case static_cast<int>(Activation::GeluSigmoid):
          activateWith<Activation::GeluSigmoid>(isa, dst, dst, cols);
          break;
        case static_cast<int>(Activation::GeluErf): activateWith<Activation::GeluErf>(isa, dst, dst, cols); break;
        default: break;
      }
    }
  }
}

namespace {

// Graph node for biasActivation; inputs are y and a bias of length y's last dimension.
class BiasActivationKernel : public mx::UnaryPrimitive {
 public:
  BiasActivationKernel(mx::Stream stream, int act) : mx::UnaryPrimitive(stream), act_(act) {}

  void eval_cpu(const std::vector<array>& inputs, array& out) override {
    for (const array& a : inputs)
      if (a.dtype() != mx::float32 || !a.flags().row_contiguous || a.data_size() != a.size())
        throw std::runtime_error("bias kernel: inputs must be dense float32");
    const array& in = inputs[0];
    // Donating y's buffer is possible because each element is updated in place. Otherwise the row
    // copy in biasActivationRows fills the new buffer.
    if (in.is_donatable())
      out.copy_shared_buffer(in);
    else
      out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const array& a : inputs) encoder.set_input_array(a);
    encoder.set_output_array(out);
    // rows·cols is the whole array, each row getting the same bias vector. biasActivation
    // guarantees at least one dimension.
    const size_t cols = static_cast<size_t>(out.shape(-1));
    encoder.dispatch([src = in.data<float>(), dst = out.data<float>(), bias = inputs[1].data<float>(),
                      rows = out.size() / cols, cols, act = act_]() {
      biasActivationRows(src, dst, bias, rows, cols, act);
    });
  }

  void eval_gpu(const std::vector<array>&, array&) override { throw std::runtime_error("bias kernel: CPU only"); }

  const char* name() const override { return "QvBiasActivationKernel"; }

  // Two instances are the same node only if their activation codes match.
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const BiasActivationKernel*>(&other);
    return o != nullptr && o->act_ == act_;
  }

  std::vector<mx::Shape> output_shapes(const std::vector<array>& inputs) override { return {inputs[0].shape()}; }

 private:
  int act_;
};

// ------------------------------------------------------------------ MLX operation

enum class KernelOp { Sigmoid, Silu, GeluSigmoid, GeluErf, Softmax };

// Graph node for activate and softmaxLastAxis; the op is fixed at construction.
class VectorKernel : public mx::UnaryPrimitive {
 public:
  VectorKernel(mx::Stream stream, KernelOp op) : mx::UnaryPrimitive(stream), op_(op) {}

  void eval_cpu(const std::vector<array>& inputs, array& out) override {
    const array& in = inputs[0];
    if (in.dtype() != mx::float32 || !in.flags().row_contiguous || in.data_size() != in.size())
      throw std::runtime_error("vector kernel: input must be dense float32");
    // The buffer is reused only when y's element size matches, which always holds here since both
    // are float32.
    if (in.is_donatable() && in.itemsize() == out.itemsize())
      out.copy_shared_buffer(in);
    else
      out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    encoder.set_input_array(in);
    encoder.set_output_array(out);
    const size_t n = out.size();
    // A 0-d array counts as a single column, which the elementwise ops only need for the unused
    // cols value.
    const size_t cols = out.ndim() == 0 ? 1 : static_cast<size_t>(out.shape(-1));
    encoder.dispatch([src = in.data<float>(), dst = out.data<float>(), n, cols, op = op_]() {
      switch (op) {
        case KernelOp::Sigmoid: return activateBuffer(Activation::Sigmoid, src, dst, n);
        case KernelOp::Silu: return activateBuffer(Activation::Silu, src, dst, n);
        case KernelOp::GeluSigmoid: return activateBuffer(Activation::GeluSigmoid, src, dst, n);
        case KernelOp::GeluErf: return activateBuffer(Activation::GeluErf, src, dst, n);
        // Softmax runs over the last axis: n/cols rows of cols values.
        case KernelOp::Softmax: return softmaxRows(src, dst, n / cols, cols);
      }
    });
  }

  void eval_gpu(const std::vector<array>&, array&) override {
    throw std::runtime_error("vector kernel: CPU only");
  }

  const char* name() const override { return "QvVectorKernel"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const VectorKernel*>(&other);
    return o != nullptr && o->op_ == op_;
  }

  std::vector<mx::Shape> output_shapes(const std::vector<array>& inputs) override { return {inputs[0].shape()}; }

 private:
  KernelOp op_;
};

// Layer or RMS normalisation of the rows of inputs[0]; then, in order, the
// weight, the bias, the modulation scale and shift as present.
class NormKernel : public mx::UnaryPrimitive {
 public:
  // The flags say which optional inputs follow x, always in the order weight, bias, scale, shift.
  NormKernel(mx::Stream stream, bool rms, float eps, bool weight, bool bias, bool modulated)
      : mx::UnaryPrimitive(stream), rms_(rms), eps_(eps), weight_(weight), bias_(bias), modulated_(modulated) {}

  void eval_cpu(const std::vector<array>& inputs, array& out) override {
    for (const array& a : inputs)
      if (a.dtype() != mx::float32 || !a.flags().row_contiguous || a.data_size() != a.size())
        throw std::runtime_error("norm kernel: inputs must be dense float32");
    const array& in = inputs[0];
    // In place is possible: every row pass reads an element before writing that same element.
    if (in.is_donatable())
      out.copy_shared_buffer(in);
    else
      out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const array& a : inputs) encoder.set_input_array(a);
    encoder.set_output_array(out);
    NormParams params;
    params.rms = rms_;
    params.eps = eps_;
    // i walks the optional inputs in the fixed order, which must match the order the builders push
    // them.
    size_t i = 1;
    if (weight_) params.weight = inputs[i++].data<float>();
    if (bias_) params.bias = inputs[i++].data<float>();
    const size_t cols = static_cast<size_t>(out.shape(-1));
    const size_t rows = out.size() / cols;
    if (modulated_) {
      const array& scale = inputs[i++];
      params.scale = scale.data<float>();
      params.shift = inputs[i++].data<float>();
      // Number of groups = scale.size()/cols. For example, rows = 200 with a [2, 1, 64] scale
      // gives 100 rows per group; a scale with batch 1 gives one group covering all rows.
      params.rowsPerGroup = rows / (scale.size() / cols);
    }
    encoder.dispatch([src = in.data<float>(), dst = out.data<float>(), rows, cols, params]() {
      normRows(src, dst, rows, cols, params);
    });
  }

  void eval_gpu(const std::vector<array>&, array&) override { throw std::runtime_error("norm kernel: CPU only"); }

  const char* name() const override { return "QvNormKernel"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    // eps is compared exactly; two nodes are equivalent only when every setting matches.
    const auto* o = dynamic_cast<const NormKernel*>(&other);
    return o != nullptr && o->rms_ == rms_ && o->eps_ == eps_ && o->weight_ == weight_ && o->bias_ == bias_ &&
           o->modulated_ == modulated_;
  }

  std::vector<mx::Shape> output_shapes(const std::vector<array>& inputs) override { return {inputs[0].shape()}; }

 private:
  bool rms_;
  float eps_;
  bool weight_, bias_, modulated_;
};

// The hand-written kernels run only for non-empty float32 arrays on the CPU; everything else uses
// MLX's own operations.
bool kernelApplies(const array& x, const mx::Stream& stream) {
  return x.dtype() == mx::float32 && x.size() > 0 && stream.device == mx::Device::cpu;
}

array kernelOp(const array& x, KernelOp op, const mx::Stream& stream) {
  // contiguous(x, false) gives the row-contiguous dense input that the kernel checks at
  // evaluation.
  array in = mx::contiguous(x, false, stream);
  return array(x.shape(), mx::float32, std::make_shared<VectorKernel>(stream, op), {in});
}

// Maps the four activations one to one; any other value falls back to Sigmoid.
KernelOp opOf(Activation kind) {
  switch (kind) {
    case Activation::Sigmoid: return KernelOp::Sigmoid;
    case Activation::Silu: return KernelOp::Silu;
    case Activation::GeluSigmoid: return KernelOp::GeluSigmoid;
    case Activation::GeluErf: return KernelOp::GeluErf;
  }
  return KernelOp::Sigmoid;
}

}  // namespace

// The best instruction set found at start-up, unaffected by setVectorIsa.
VectorIsa bestVectorIsa() { return kBestIsa; }

// The instruction set that the next kernel call will use.
VectorIsa vectorIsa() { return currentIsa.load(); }

// Enum values are compared as ints, a higher value meaning a wider set. A request above kBestIsa
// is lowered to it; for example, Avx512 on an AVX2-only CPU gives Avx2. The value actually chosen
// is returned.
VectorIsa setVectorIsa(VectorIsa isa) {
  if (static_cast<int>(isa) > static_cast<int>(kBestIsa)) isa = kBestIsa;
  currentIsa.store(isa);
  return isa;
}

// Names for the three instruction sets; any other value is reported as "scalar".
const char* vectorIsaName(VectorIsa isa) {
  switch (isa) {
    case VectorIsa::Avx512: return "avx512";
    case VectorIsa::Avx2: return "avx2";
    case VectorIsa::Scalar: return "scalar";
  }
  return "scalar";
}

// Split into parts of 65536 elements; each element is independent, so the split does not change
// the results.
void activateBuffer(Activation kind, const float* in, float* out, size_t n) {
  const VectorIsa isa = vectorIsa();
  parallelRanges(n, kPartElements, [&](size_t b, size_t e) {
    switch (kind) {
      case Activation::Sigmoid: return activateWith<Activation::Sigmoid>(isa, in + b, out + b, e - b);
      case Activation::Silu: return activateWith<Activation::Silu>(isa, in + b, out + b, e - b);
      case Activation::GeluSigmoid: return activateWith<Activation::GeluSigmoid>(isa, in + b, out + b, e - b);
      case Activation::GeluErf: return activateWith<Activation::GeluErf>(isa, in + b, out + b, e - b);
    }
  });
}

// Rows are spread over workers in parts of about 65536 elements; each part runs softmaxRowsHere on
// its own slice.
void softmaxRows(const float* in, float* out, size_t rows, size_t cols) {
  parallelRanges(rows, std::max<size_t>(1, kPartElements / std::max<size_t>(1, cols)), [&](size_t r0, size_t r1) {
    softmaxRowsHere(in + r0 * cols, out + r0 * cols, r1 - r0, cols);
  });
}

// Runs serially on the calling thread, choosing the row kernel once from vectorIsa(); in and out
// are row-major with cols floats per row.
void softmaxRowsHere(const float* in, float* out, size_t rows, size_t cols) {
  const VectorIsa isa = vectorIsa();
  {
  for (size_t r = 0; r < rows; ++r) {
    const float* src = in + r * cols;
    float* dst = out + r * cols;
#ifdef QV_X86
    if (isa == VectorIsa::Avx512) {
      softmaxRow512(src, dst, cols);
      continue;
    }
    if (isa == VectorIsa::Avx2) {
      softmaxRow256(src, dst, cols);
      continue;
    }
#endif
    softmaxRowScalar(src, dst, cols);
  }
  }
}

// Plain MLX operations with the same formulas, used when the kernels do not apply. They work for
// any dtype and device that MLX supports.
array activateReference(const array& x, Activation kind, mx::StreamOrDevice s) {
  switch (kind) {
    case Activation::Sigmoid: return mx::sigmoid(x, s);
    case Activation::Silu: return mx::multiply(x, mx::sigmoid(x, s), s);
    case Activation::GeluSigmoid:
      return mx::multiply(x, mx::sigmoid(mx::multiply(x, scalarLike(kGeluSigmoidScale, x), s), s), s);
    case Activation::GeluErf: {
      array inner = mx::erf(mx::multiply(x, scalarLike(1.0 / std::sqrt(2.0), x), s), s);
      return mx::multiply(mx::multiply(x, mx::add(inner, scalarLike(1.0, x), s), s), scalarLike(0.5, x), s);
    }
  }
  // Reached only for a value that is none of the four activations.
  throw std::invalid_argument("unknown activation");
}

// Builds either the MLX reference graph or a VectorKernel node, chosen by dtype, size and device.
array activate(const array& x, Activation kind, mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  if (!kernelApplies(x, stream)) return activateReference(x, kind, stream);
  return kernelOp(x, opOf(kind), stream);
}

array softmaxLastAxis(const array& x, mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  // A 0-d array has no last axis, so it goes to mx::softmax, here with its precise flag set.
  if (x.ndim() == 0 || !kernelApplies(x, stream)) return mx::softmax(x, std::vector<int>{-1}, true, stream);
  return kernelOp(x, KernelOp::Softmax, stream);
}

}  // namespace qv::avatar

namespace qv::avatar {

namespace {

// An absent array passes; a present one must be a float32 vector of exactly dim elements.
bool isVector(const std::optional<array>& a, int dim) {
  return !a || (a->dtype() == mx::float32 && a->ndim() == 1 && a->shape(0) == dim);
}

}  // namespace

array layerNorm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps,
                mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  // Falls back to MLX's layer_norm for 0-d input, a non-float32 or non-CPU case, or a weight or
  // bias that is not a float32 vector matching the last axis.
  if (x.ndim() == 0 || !kernelApplies(x, stream) || !isVector(weight, x.shape(-1)) || !isVector(bias, x.shape(-1)))
    return mx::fast::layer_norm(x, weight, bias, eps, stream);
  std::vector<array> inputs{mx::contiguous(x, false, stream)};
  if (weight) inputs.push_back(mx::contiguous(*weight, false, stream));
  if (bias) inputs.push_back(mx::contiguous(*bias, false, stream));
  return array(x.shape(), mx::float32,
               std::make_shared<NormKernel>(stream, false, eps, weight.has_value(), bias.has_value(), false),
               std::move(inputs));
}

// The kernel path needs x [B, L, D] and scale and shift both [1 or B, 1, D] in float32; otherwise
// the same norm·scale + shift is built from MLX operations.
array modulatedLayerNorm(const array& x, float eps, const array& scale, const array& shift, mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  const bool fits = x.ndim() == 3 && scale.ndim() == 3 && scale.shape() == shift.shape() &&
                    (scale.shape(0) == 1 || scale.shape(0) == x.shape(0)) && scale.shape(1) == 1 &&
                    scale.shape(2) == x.shape(2) && scale.dtype() == mx::float32 && shift.dtype() == mx::float32;
  if (!fits || !kernelApplies(x, stream))
    return mx::add(mx::multiply(mx::fast::layer_norm(x, std::nullopt, std::nullopt, eps, stream), scale, stream),
                   shift, stream);
  return array(x.shape(), mx::float32, std::make_shared<NormKernel>(stream, false, eps, false, false, true),
               {mx::contiguous(x, false, stream), mx::contiguous(scale, false, stream),
                mx::contiguous(shift, false, stream)});
}

// The weight is required here; the kernel applies it after multiplying by 1/√(mean(x²)+eps).
array rmsNorm(const array& x, const array& weight, float eps, mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  if (x.ndim() == 0 || !kernelApplies(x, stream) || !isVector(weight, x.shape(-1)))
    return mx::fast::rms_norm(x, weight, eps, stream);
  return array(x.shape(), mx::float32, std::make_shared<NormKernel>(stream, true, eps, true, false, false),
               {mx::contiguous(x, false, stream), mx::contiguous(weight, false, stream)});
}

}  // namespace qv::avatar

namespace qv::avatar {

// Rotates x [B, L, n, d] and returns it heads first, [B, n, L, d]. The kernel needs float32 tables
// of L·d/2 values each and an even d.
array ropeHeadsFirst(const array& x, const array& cosTable, const array& sinTable, mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  const bool fits = x.ndim() == 4 && x.shape(3) % 2 == 0 && cosTable.dtype() == mx::float32 &&
                    sinTable.dtype() == mx::float32 &&
                    cosTable.size() == static_cast<size_t>(x.shape(1)) * (x.shape(3) / 2) &&
                    sinTable.size() == cosTable.size();
  if (!fits || !kernelApplies(x, stream)) {
    // The same arithmetic in MLX operations.
    const int B = x.shape(0), L = x.shape(1), n = x.shape(2), d = x.shape(3);
    // Pairs become a trailing axis of size 2, so element 0 of each pair is x0 and element 1 is x1.
    array xr = mx::reshape(x, {B, L, n, d / 2, 2}, stream);
    array x0 = mx::slice(xr, {0, 0, 0, 0, 0}, {B, L, n, d / 2, 1}, stream);
    array x1 = mx::slice(xr, {0, 0, 0, 0, 1}, {B, L, n, d / 2, 2}, stream);
    array c = mx::reshape(cosTable, {1, L, 1, d / 2, 1}, stream), sn = mx::reshape(sinTable, {1, L, 1, d / 2, 1}, stream);
    array out0 = mx::subtract(mx::multiply(x0, c, stream), mx::multiply(x1, sn, stream), stream);
    array out1 = mx::add(mx::multiply(x0, sn, stream), mx::multiply(x1, c, stream), stream);
    // Concatenating the two size-1 results along the last axis puts each rotated pair back in its
    // interleaved place before the reshape.
    array out = mx::reshape(mx::concatenate({out0, out1}, -1, stream), {B, L, n, d}, stream);
    // Transposed so the fallback gives the same heads-first layout as RopeKernel.
    return mx::transpose(out, {0, 2, 1, 3}, stream);
  }
  // The tables are flattened so the kernel can index them as l·(d/2) + i.
  return array({x.shape(0), x.shape(2), x.shape(1), x.shape(3)}, mx::float32, std::make_shared<RopeKernel>(stream),
               {mx::contiguous(x, false, stream), mx::contiguous(mx::flatten(cosTable, stream), false, stream),
                mx::contiguous(mx::flatten(sinTable, stream), false, stream)});
}

}  // namespace qv::avatar

namespace qv::avatar {

array biasActivation(const array& y, const array& bias, std::optional<Activation> act, mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  // The kernel path needs a float32 vector bias whose length equals y's last dimension; anything
  // else uses MLX addition followed by the reference activation.
  const bool fits = y.ndim() >= 1 && bias.ndim() == 1 && bias.shape(0) == y.shape(-1) && bias.dtype() == mx::float32;
  if (!fits || !kernelApplies(y, stream)) {
    array z = mx::add(y, bias, stream);
    return act ? activateReference(z, *act, stream) : z;
  }
  // kNoActivation is matched by no case in biasActivationBlock, so that node adds the bias only.
  return array(y.shape(), mx::float32,
               std::make_shared<BiasActivationKernel>(stream, act ? static_cast<int>(*act) : kNoActivation),
               {mx::contiguous(y, false, stream), mx::contiguous(bias, false, stream)});
}

}  // namespace qv::avatar
