// The operations the networks are written in.
//
// transformer, wav2vec2 and vae_encoder say what to compute (a linear
// product, an attention, a normalisation, a residual) through this layer;
// how it is computed is decided inside it and never by the networks: our
// vectorised kernels or MLX's own operations, how the work is split over the
// worker pool, which routine runs a matrix product and in which compute type.
// Every operation takes and returns MLX arrays and builds lazy graph nodes,
// so a network written in it traces and compiles like one written in MLX
// operations.
//
// The choice is made in two places. Here (ops.cpp): float32 on the CPU takes
// the kernels of avatar/ops/ (each written once for every instruction set,
// run on the one worker pool of ops/worker_pool.hpp); other element types
// and QUORVALE_VECTOR_KERNELS=0 compose MLX operations, the reference the
// kernels are tested against. Then each kernel's entry point in avatar/ops/
// (ops/products.cpp, ops/vector_kernels.cpp) composes MLX operations itself
// for inputs it is not written for (empty arrays, shapes or element types
// outside its layout, no BLAS in the process), and ops/products.cpp picks a
// product's routine by its compute type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "avatar/module.hpp"
#include "avatar/schedule.hpp"
#include "avatar/ops/vector_kernels.hpp"

namespace qv::avatar::ops {

// ------------------------------------------------------------------ products

// The element type the products of a model are computed in. Weights are
// prepared for it once (see PreparedWeights), the activations are converted
// by the routine itself, results and accumulation are float32.
//
// A compute type plugs in at three places: its value here, its preparation
// of a weight matrix in prepareWeights() and its routine in product() (both
// in ops/products.cpp). Float32 keeps the weight as it is and cuts each
// product into blocks of output columns, one single-threaded BLAS call per
// block on the worker pool; bfloat16 has oneDNN pack the whole weight in its
// own blocked layout (held in PreparedWeights::packed) and run whole
// products on its own threads (ops/gemm_bf16.hpp). computeType() says which
// type weights are prepared for; a type that the CPU cannot run is not set.
//
// The setting starts from QUORVALE_COMPUTE_TYPE: "auto" (the default) takes
// bfloat16 where the CPU multiplies it on AMX tiles, "bfloat16" where it
// multiplies it in hardware at all (AMX or AVX512-BF16, which alone was
// measured slower than float32), float32 elsewhere; "float32" keeps every product in
// float32. Weights are prepared again when the setting changes, but a
// compiled graph keeps the products it was traced with, and the weights of a
// model loaded under bfloat16 are held in the packed copy alone
// (packProductWeights()): choose before loading a model.
enum class ComputeType {
  Float32,   // sgemm of the BLAS, one thread per block of output columns
  BFloat16,  // bfloat16 operands, float32 sums (ops/gemm_bf16.hpp)
};
const char* computeTypeName(ComputeType type);
// The compute type named by a QUORVALE_COMPUTE_TYPE value (nullptr or empty:
// "auto", which is bfloat16); throws PreconditionError for other names.
ComputeType parseComputeType(const char* name);
// The compute type products use from now on.
ComputeType computeType();
// Selects the compute type, float32 where the CPU lacks the other; returns
// the one selected.
ComputeType setComputeType(ComputeType type);

// The weight and bias of one product y = x · weightᵀ + bias, in the form the
// product routine reads. Several layers that read the same input (the query,
// key and value projections) are prepared as one matrix, their weights one
// under the other, so that they take one product; the result comes back as
// one part per layer. Preparation happens on first use and again whenever a
// source array was replaced (loading, casting), so a module's parameters stay
// the arrays the loader and the tests assign.
//
// A packed copy (bfloat16) may replace the float32 weight it was made from
// (ProductWeights::release()): the weight, and the layers' fields it was
// prepared from, are then placeholders that keep the shape and element type
// but hold no values (weightReleased()), and every product of it goes
// through the packed copy, whatever the setting.
struct PreparedWeights {
  array weight;                  // [Σ out, in]
  std::optional<array> bias;     // [Σ out]
  std::vector<int> parts;        // out of each layer, in order
  ComputeType type = ComputeType::Float32;
  std::shared_ptr<const void> packed;  // the compute type's own copy, when it has one
  bool released = false;               // weight is a placeholder: packed holds the only copy
};

// Whether a weight is the placeholder that a released weight leaves behind
// (module.hpp).
using qv::avatar::weightReleased;

// The weights of a product as the layers hold them, and the form prepared
// from them (rebuilt when the sources change).
class ProductWeights final : public ProductFields {
 public:
  // A bias held as a plain array or as an optional one.
  struct BiasSlot {
    BiasSlot(std::optional<array>* b) : optional(b) {}  // NOLINT: implicit on purpose
    BiasSlot(array* b) : plain(b) {}                    // NOLINT
    std::optional<array>* optional = nullptr;
    array* plain = nullptr;
  };
  // One layer or several sharing their input; every source keeps pointing
  // at the layer's fields (never copied), bias all present or all absent.
  // A weight of more than two axes is read as [its first axis, the rest].
  // When several layers are prepared as one matrix, their fields are then
  // set to views of it (the same values, no second copy of the weights).
  void setSources(std::vector<array*> weights, std::vector<BiasSlot> biases);
  // The layers' weight fields, and those with their biases (the ones
  // present), in order.
  std::vector<const array*> weightSources() const override;
  std::vector<const array*> sources() const override;
  // Takes the key paths of the weight fields from a module's parameterKeys(),
  // for the texts of refusals (packProductWeights names every product's).
  void nameSources(const std::unordered_map<const array*, std::string>& keys);
  // Throws ReleasedWeightError, naming the weight when its key path is
  // known, when a source is a released weight that no prepared form holds
  // (a layer of a joined product used on its own, or one layer of a joined
  // product given new weights and the others not).
  const PreparedWeights& prepared() const;
  // Prepares now and, when the prepared form holds a packed copy, releases
  // the float32 weights it replaces: the layers' fields become placeholders
  // (see PreparedWeights) and their memory goes as soon as nothing else
  // holds it. Assigning new weights to the fields prepares again as before.
  // Returns the bytes of float32 weights released: 0 when nothing was
  // packed, or when a source was released already (by a joined product).
  // A weight of fewer than two axes is no matrix: nothing is prepared or
  // released (a product of it fails as it would have).
  size_t release();

 private:
  std::vector<array> current() const;
  std::vector<array*> weights_;
  std::vector<BiasSlot> biases_;
  std::vector<std::string> names_;  // key paths of weights_, when named
  mutable std::vector<array> seen_;  // the sources prepared from (kept, so that their identities stay unique)
  mutable std::optional<PreparedWeights> prepared_;
  mutable ComputeType preparedFor_ = ComputeType::Float32;  // the setting prepared_ was made under
};

using qv::avatar::Activation;

// Under bfloat16 products, the products of a loaded model (Module::products())
// prepared one after the other, each releasing the float32 weights its packed
// copy replaces (ProductWeights::release()), so that a model never holds both
// copies of all its weights at once; then the freed memory is handed back to
// the system (MLX's buffer cache, the C library's heap). Does nothing under
// float32. Returns the bytes of float32 weights released.
size_t packProductWeights(Module& model);

// act(x · weightᵀ + bias) over the last axis of x: the one entry point of
// every linear product of the networks. With several parts, the parts
// concatenated along the last axis.
array linear(const array& x, const PreparedWeights& w, std::optional<Activation> act = std::nullopt);
// The same product returned as one array per part, each [..., out of that part].
std::vector<array> linearParts(const array& x, const PreparedWeights& w);
// linear(linear(x, w1, act), w2): a feed-forward. With bfloat16 products the
// hidden activations go from one product to the other in bfloat16, rounded
// where they are computed, which the second product would do first: the
// same result without the float32 activations in memory.
array feedForward(const array& x, const PreparedWeights& w1, Activation act, const PreparedWeights& w2);

// ------------------------------------------------------------------ attention

// Softmax(q · kᵀ · scale) · v over [B, heads, tokens, head width], no mask
// (MLX's fused attention). q, k and v may be transposed views: the heads of
// [B, tokens, heads, width] are read in place.
array attention(const array& q, const array& k, const array& v, float scale);
// [B, L, n·d] -> [B, n, L, d] and back.
array splitHeads(const array& x, int n, int d);
array mergeHeads(const array& a);
// Rotary embedding of x [B, L, heads, d] (see ropeApply in schedule.hpp:
// per-token tables or the three-part tables of a grid), returned heads first,
// [B, heads, L, d].
array rotaryHeadsFirst(const array& x, const array& cosFreqs, const array& sinFreqs, GridSizes gridSizes);

// ------------------------------------------------------------------ normalisation and elementwise

array layerNorm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps);
// layerNorm(x) · scale + shift; scale and shift [B or 1, 1, dim].
array modulatedLayerNorm(const array& x, float eps, const array& scale, const array& shift);
array rmsNorm(const array& x, const array& weight, float eps);
array activation(const array& x, Activation kind);
// x + y · gate, gate [B or 1, 1, dim] broadcast over the tokens of x [B, L, dim].
array gatedResidual(const array& x, const array& y, const array& gate);
// x + y, same shapes.
array residual(const array& x, const array& y);

// ------------------------------------------------------------------ settings

// Whether float32 takes our kernels (on unless QUORVALE_VECTOR_KERNELS=0).
bool kernelsEnabled();
void setKernelsEnabled(bool on);

}  // namespace qv::avatar::ops
