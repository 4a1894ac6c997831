/*
 * Chooses, call by call, between the vectorised kernels and compositions of MLX operations.
 * kernelsFor() allows the kernels only when the switch is on, the default device is the CPU and
 * every given array is float32. ProductWeights points at the layers' fields and caches a prepared
 * form, keyed by the ids of the source arrays and by the compute type. For a joined product,
 * preparation writes views of the joined matrix back into the layers' fields. release() then swaps
 * the float32 fields for placeholders, and packProductWeights() runs it over a model's products in
 * products() order.
 */
#include "avatar/ops.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <tuple>

#include "avatar/errors.hpp"
#include "avatar/freed_memory.hpp"
#include "avatar/ops/products.hpp"

namespace qv::avatar::ops {

namespace {

bool kernelsFromEnvironment() {
  // The environment is read once, at static initialisation. An unset variable, or any value other
  // than "0", turns the kernels on.
  const char* v = std::getenv("QUORVALE_VECTOR_KERNELS");
  return v == nullptr || std::string(v) != "0";
}

// Atomic, so that setKernelsEnabled() on one thread is read without a data race. Each operation
// reads it when called, so a change affects only later calls.
std::atomic<bool> kernelsOn{kernelsFromEnvironment()};

bool onCpu() { return mx::default_device() == mx::Device::cpu; }

// Whether float32 arrays take our kernels.
bool kernelsFor(std::initializer_list<const array*> arrays) {
  if (!kernelsOn.load() || !onCpu()) return false;
  for (const array* a : arrays)
    if (a->dtype() != mx::float32) return false;
  return true;
}

}  // namespace

bool kernelsEnabled() { return kernelsOn.load(); }
void setKernelsEnabled(bool on) { kernelsOn.store(on); }

// ------------------------------------------------------------------ products

void ProductWeights::setSources(std::vector<array*> weights, std::vector<BiasSlot> biases) {
  // Requires at least one weight and exactly one bias slot per weight.
  require(!weights.empty() && weights.size() == biases.size(), "ProductWeights: one bias slot per weight");
  weights_ = std::move(weights);
  biases_ = std::move(biases);
  // Clears the names and the cache so that the next prepared() builds from the new sources.
  names_.clear();
  seen_.clear();
  prepared_.reset();
}

std::vector<const array*> ProductWeights::weightSources() const {
  return std::vector<const array*>(weights_.begin(), weights_.end());
}

std::vector<const array*> ProductWeights::sources() const {
  std::vector<const array*> out(weights_.begin(), weights_.end());
  for (const BiasSlot& b : biases_) {
    if (b.plain) out.push_back(b.plain);
    // An optional bias counts only while it holds a value.
    if (b.optional && *b.optional) out.push_back(&**b.optional);
  }
  return out;
}

void ProductWeights::nameSources(const std::unordered_map<const array*, std::string>& keys) {
  names_.clear();
  for (const array* w : weights_) {
    auto it = keys.find(w);
    // names_ runs parallel to weights_. An empty name makes prepared() say "a weight of the
    // product".
    names_.push_back(it == keys.end() ? std::string() : it->second);
  }
}

std::vector<array> ProductWeights::current() const {
  std::vector<array> now;
  for (size_t i = 0; i < weights_.size(); ++i) {
    // Lists weight then bias for each layer, the same order as seen_, so ids can be compared
    // position by position.
    now.push_back(*weights_[i]);
    if (biases_[i].plain) now.push_back(*biases_[i].plain);
    if (biases_[i].optional && *biases_[i].optional) now.push_back(**biases_[i].optional);
  }
  return now;
}

const PreparedWeights& ProductWeights::prepared() const {
  std::vector<array> now = current();
  // Prepared again when a source was replaced or the compute type changed;
  // a released form only when a source was replaced (the float32 weights
  // to prepare it again from are gone).
  bool same = prepared_ && now.size() == seen_.size() && (prepared_->released || preparedFor_ == computeType());
  // Replacing a field (loading, or astype in castParameters) gives it a new id and forces
  // preparation again.
  for (size_t i = 0; same && i < now.size(); ++i) same = now[i].id() == seen_[i].id();
  if (same) return *prepared_;

  // Preparing again is impossible from a placeholder. Example: q, k and v joined and released,
  // then only q given new weights: the ids differ, k is still released, and the call throws naming
  // k.
  for (size_t i = 0; i < weights_.size(); ++i) {
    if (!weightReleased(*weights_[i])) continue;
    const std::string key = i < names_.size() ? names_[i] : std::string();
    throw ReleasedWeightError(
        "linear: " + (key.empty() ? std::string("a weight of the product") : "weight '" + key + "'") +
            " was released when its packed bfloat16 copy was made, and this product cannot be prepared from it (a "
            "layer of a joined product used on its own, or a product given some new arrays but not new weights for "
            "every layer); give every layer of the product new weights",
        key);
  }
  std::vector<array> ws, bs;
  std::vector<int> parts;
  for (size_t i = 0; i < weights_.size(); ++i) {
    const array& w = *weights_[i];
    require(w.ndim() >= 2, "linear: weight must have two axes or more");
    // A weight of more axes is flattened after its first axis: [64, 3, 4] becomes [64, 12], and
    // parts records 64.
    ws.push_back(w.ndim() == 2 ? w : mx::reshape(w, {w.shape(0), -1}));
    parts.push_back(w.shape(0));
    if (biases_[i].plain) bs.push_back(*biases_[i].plain);
    if (biases_[i].optional && *biases_[i].optional) bs.push_back(**biases_[i].optional);
  }
  // Biases must be present for all layers or for none.
  require(bs.empty() || bs.size() == ws.size(), "linear: some of the layers have a bias and some do not");
  std::optional<array> b;
  if (ws.size() == 1) {
    if (!bs.empty()) b = bs[0];
    // A single layer's fields are left as they are.
    prepared_ = prepareWeights(ws[0], b, parts, computeType());
  } else {
    // One matrix; the layers' fields become views of it.
    array w = mx::concatenate(ws, 0);
    if (!bs.empty()) b = mx::concatenate(bs, 0);
    prepared_ = prepareWeights(w, b, parts, computeType());
    int row = 0;
    for (size_t i = 0; i < weights_.size(); ++i) {
      const int n = parts[i];
      // Each layer gets its own rows. With parts 512, 128 and 128, q takes rows 0 to 512, k rows
      // 512 to 640, and v rows 640 to 768.
      array view = mx::slice(prepared_->weight, {row, 0}, {row + n, prepared_->weight.shape(1)});
      *weights_[i] = mx::reshape(view, weights_[i]->shape());
      // Evaluated so that each field holds a view of the joined buffer rather than an unevaluated
      // graph.
      mx::eval(*weights_[i]);
      if (b) {
        array bv = mx::slice(*prepared_->bias, {row}, {row + n});
        mx::eval(bv);
        if (biases_[i].plain) *biases_[i].plain = bv;
        if (biases_[i].optional) *biases_[i].optional = bv;
      }
      row += n;
    }
    // The fields were just replaced, so seen_ must hold the views' ids. With the old ids, every
    // later call would find a change and prepare again.
    now = current();
  }
  seen_ = std::move(now);
  preparedFor_ = computeType();
  return *prepared_;
}

size_t ProductWeights::release() {
  for (const array* w : weights_)
    if (weightReleased(*w) || w->ndim() < 2) return 0;  // a joined product holds it, or no matrix to pack
  const PreparedWeights& p = prepared();
  // Returns 0 when nothing was packed (float32) or the form is already released.
  if (!p.packed || p.released) return 0;
  // The size is taken before the prepared weight is replaced; for a joined product it covers the
  // whole joined matrix.
  const size_t bytes = p.weight.nbytes();
  for (array* w : weights_) *w = releasedWeight(*w);
  // The cache drops its float32 matrix as well, so no reference to that buffer remains here.
  prepared_->weight = releasedWeight(prepared_->weight);
  prepared_->released = true;
  // seen_ takes the placeholders' ids, so the next prepared() matches them and returns the
  // released form instead of throwing.
  seen_ = current();
  return bytes;
}

size_t packProductWeights(Module& model) {
  if (computeType() != ComputeType::BFloat16) return 0;
  size_t bytes = 0;
  // Keys are taken once, before any release; they map field addresses, which release() does not
  // change.
  const auto keys = model.parameterKeys();
  for (ProductFields* f : model.products()) {
    auto* p = static_cast<ProductWeights*>(f);  // the one kind of product
    p->nameSources(keys);
    // products() lists a joined product before its layers' own, so the joined one releases first
    // and the layers' products then return 0.
    bytes += p->release();
  }
  // The released memory goes back to the system: MLX and the C library
  // keep freed memory for reuse.
  returnFreedMemory();
  return bytes;
}

array linear(const array& x, const PreparedWeights& w, std::optional<Activation> act) {
  require(x.ndim() >= 1 && x.shape(-1) == w.weight.shape(1), "linear: input width does not match the weight");
  // Leading axes are flattened around the product: x [2, 10, 512] with weight [768, 512] runs as
  // [20, 512] to [20, 768], then becomes [2, 10, 768].
  mx::Shape outShape = x.shape();
  outShape.back() = w.weight.shape(0);
  array flat = mx::reshape(x, {-1, x.shape(-1)});
  // The kernel route also needs the bias, when present, to be float32.
  array y = kernelsFor({&x, &w.weight}) && (!w.bias || w.bias->dtype() == mx::float32)
                ? product(flat, w, act)
                : productReference(flat, w, act);
  return mx::reshape(y, outShape);
}

std::vector<array> linearParts(const array& x, const PreparedWeights& w) {
  require(x.ndim() >= 1 && x.shape(-1) == w.weight.shape(1), "linear: input width does not match the weight");
  array flat = mx::reshape(x, {-1, x.shape(-1)});
  // The fallback computes the whole product, then splits its columns by parts.
  std::vector<array> outs = kernelsFor({&x, &w.weight}) && (!w.bias || w.bias->dtype() == mx::float32)
                               ? productParts(flat, w)
                               : splitColumns(productReference(flat, w, std::nullopt), w.parts);
  // Each part takes x's leading axes and its own width.
  for (array& o : outs) {
    mx::Shape shape = x.shape();
    shape.back() = o.shape(1);
    o = mx::reshape(o, shape);
  }
  return outs;
}

array feedForward(const array& x, const PreparedWeights& w1, Activation act, const PreparedWeights& w2) {
  // Requires w2's input width to equal w1's output width.
  require(x.ndim() >= 1 && x.shape(-1) == w1.weight.shape(1) && w2.weight.shape(1) == w1.weight.shape(0),
          "feed-forward: widths do not match the weights");
  if (kernelsFor({&x, &w1.weight, &w2.weight})) {
    mx::Shape outShape = x.shape();
    outShape.back() = w2.weight.shape(0);
    // bf16FeedForward may return nothing, and then the two products run through linear().
    if (auto y = bf16FeedForward(mx::reshape(x, {-1, x.shape(-1)}), w1, act, w2)) return mx::reshape(*y, outShape);
  }
  return linear(linear(x, w1, act), w2);
}

// ------------------------------------------------------------------ attention

array splitHeads(const array& x, int n, int d) {
  // [B, L, n·d] becomes [B, L, n, d], then is transposed to [B, n, L, d].
  return mx::transpose(mx::reshape(x, {x.shape(0), x.shape(1), n, d}), {0, 2, 1, 3});
}

array mergeHeads(const array& a) {
  array t = mx::transpose(a, {0, 2, 1, 3});
  // [B, n, L, d] is transposed to [B, L, n, d], then merged to [B, L, n·d].
  return mx::reshape(t, {t.shape(0), t.shape(1), t.shape(2) * t.shape(3)});
}

array attention(const array& q, const array& k, const array& v, float scale) {
  // The kernel needs 4 axes, the same batch and head counts, k and v with the same token count,
  // and k and q with the same width.
  const bool sameHeads = q.ndim() == 4 && k.ndim() == 4 && v.ndim() == 4 && k.shape(1) == q.shape(1) &&
                         v.shape(1) == q.shape(1) && k.shape(0) == q.shape(0) && v.shape(0) == q.shape(0) &&
                         k.shape(2) == v.shape(2) && k.shape(3) == q.shape(3);
  if (sameHeads && kernelsFor({&q, &k, &v})) return attentionKernel(q, k, v, scale);
  return mx::fast::scaled_dot_product_attention(q, k, v, scale, "", {}, {}, false);
}

array rotaryHeadsFirst(const array& x, const array& cosFreqs, const array& sinFreqs, GridSizes gridSizes) {
  // The fallback applies the rotary embedding in [B, L, heads, d] layout, then swaps axes 1 and 2.
  if (!kernelsFor({&x}) || x.ndim() != 4) return mx::transpose(ropeApply(x, cosFreqs, sinFreqs, gridSizes), {0, 2, 1, 3});
  // One pass, written with the heads first.
  const int L = x.shape(1), d = x.shape(3);
  array c = cosFreqs, s = sinFreqs;
  // Tables that do not already have 3 axes are built from the grid sizes.
  if (c.ndim() != 3) std::tie(c, s) = buildGridFreqs(cosFreqs, sinFreqs, gridSizes, d);
  // The tables must hold L tokens times d/2 frequencies each.
  require(c.size() == static_cast<size_t>(L) * (d / 2) && s.size() == c.size(),
          "ropeApply: tables do not fit the token count");
  return ropeHeadsFirst(x, c, s);
}

// ------------------------------------------------------------------ normalisation and elementwise

array layerNorm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps) {
  // The qualified name calls the kernel in the enclosing namespace, not this wrapper.
  if (kernelsFor({&x})) return qv::avatar::layerNorm(x, weight, bias, eps);
  return mx::fast::layer_norm(x, weight, bias, eps);
}

array modulatedLayerNorm(const array& x, float eps, const array& scale, const array& shift) {
  if (kernelsFor({&x})) return qv::avatar::modulatedLayerNorm(x, eps, scale, shift);
  // The reference path is an unweighted layer norm, then multiplied by scale and added to shift.
  return mx::add(mx::multiply(mx::fast::layer_norm(x, std::nullopt, std::nullopt, eps), scale), shift);
}

array rmsNorm(const array& x, const array& weight, float eps) {
  if (kernelsFor({&x})) return qv::avatar::rmsNorm(x, weight, eps);
  return mx::fast::rms_norm(x, weight, eps);
}

array activation(const array& x, Activation kind) {
  if (kernelsFor({&x})) return activate(x, kind);
  return activateReference(x, kind);
}

array gatedResidual(const array& x, const array& y, const array& gate) {
  if (kernelsFor({&x, &y, &gate})) return residualKernel(x, y, gate);
  return mx::add(x, mx::multiply(y, gate));
}

array residual(const array& x, const array& y) {
  // This is the same kernel as gatedResidual(), with no gate.
  if (kernelsFor({&x, &y})) return residualKernel(x, y, std::nullopt);
  return mx::add(x, y);
}

}  // namespace qv::avatar::ops
