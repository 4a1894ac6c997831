// Matrix products of the linear layers in bfloat16, on oneDNN.
//
// On CPUs that multiply bfloat16 in hardware (AMX tiles or AVX512-BF16) a
// product x · wᵀ runs several times faster with both operands rounded to
// bfloat16 and the sums kept in float32: the weight is converted once, into
// oneDNN's packed layout, the activations at every product; the result is
// float32. Rounding the operands costs about three significant decimal
// digits per product (relative error at most 2⁻⁸ per operand).
//
// The operations layer uses it for the bfloat16 compute type (ops.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "avatar/module.hpp"
#include "avatar/ops/vector_kernels.hpp"

namespace qv::avatar {

// Whether bfloat16 products are built in and this CPU has AMX or AVX512-BF16.
bool bf16ProductsSupported();
// Whether they run on AMX tiles. With AVX512-BF16 alone oneDNN's bfloat16
// products were measured slower than the float32 ones (avatar_bench
// products with DNNL_MAX_CPU_ISA=AVX512_CORE_BF16: 0.64-0.78x on the
// transformer's linear layers), so the default compute type takes bfloat16
// only here (ops.hpp).
bool bf16ProductsOnTiles();

// A weight [out, in] converted to bfloat16 once, in the layout the product
// routine reads. Immutable once built; shared by the graphs that use it.
class Bf16Weight;
// Converts a float32 weight [out, in] (evaluated first). Throws
// PreconditionError when bfloat16 products are not supported or the weight
// is not a non-empty float32 matrix.
std::shared_ptr<const Bf16Weight> packBf16Weight(const array& weight);

// x [..., in] · wᵀ (+ bias) as an MLX operation: [..., out] in float32, the
// operands in bfloat16, the sums in float32. x is float32 (rounded here), or
// bfloat16 (taken as it is); the bias, when
// given, float32 [out], added to every sum in the product, bit for bit a
// separate float32 addition.
array bf16Product(const array& x, const std::shared_ptr<const Bf16Weight>& w,
                  const std::optional<array>& bias = std::nullopt, mx::StreamOrDevice s = {});

// act(y) rounded to bfloat16, as the input of a bfloat16 product: y float32,
// the activation computed as activate() computes it, rounded as the product
// rounds a float32 input (the result bfloat16, of y's shape). Bit for bit
// what bf16Product(activate(y, act), ...) multiplies, without the float32
// activations in memory.
array activationToBf16(const array& y, Activation act, mx::StreamOrDevice s = {});

// Rounds n floats to bfloat16 (to nearest, ties to even; NaN stays a quiet
// NaN; subnormal inputs become zero, as the hardware conversion does).
void floatsToBf16(const float* in, uint16_t* out, size_t n);

}  // namespace qv::avatar
