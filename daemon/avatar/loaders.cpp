#include "avatar/loaders.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>

#include "avatar/errors.hpp"
#include "avatar/ops.hpp"
#include "avatar/weight_files.hpp"

namespace qv::avatar {

namespace {

std::ostream& reportStream(const LoadOptions& options) { return options.out ? *options.out : std::cout; }

bool dumpKeysEnabled(const LoadOptions& options) {
  return options.dumpKeys ? *options.dumpKeys : commandLineHasDumpKeys();
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string stripLeadingDot(const std::string& k) { return !k.empty() && k[0] == '.' ? k.substr(1) : k; }

// Stores value under key; a key already present is replaced and the
// collision recorded.
void storeWithCollision(ArrayMap& out, const std::string& target, const std::string& source, const array& value,
                        std::map<std::string, std::string>& sourceOf, std::vector<KeyCollision>* collisions) {
  auto it = out.find(target);
  if (it != out.end()) {
    if (collisions) collisions->push_back({target, sourceOf[target], source});
    it->second = value;
  } else {
    out.emplace(target, value);
  }
  sourceOf[target] = source;
}

void reportCollisions(std::ostream& os, const std::vector<KeyCollision>& collisions) {
  for (const auto& c : collisions)
    os << "  Key collision: " << c.dropped << " and " << c.kept << " both map to " << c.target << "; using "
       << c.kept << "\n";
}

struct KeyMatch {
  std::vector<std::string> modelOnly, fileOnly;
  size_t matched = 0;
};

KeyMatch matchKeys(const ParameterList& modelParams, const ArrayMap& fileMap) {
  std::set<std::string> model;
  for (const auto& [k, v] : modelParams) model.insert(stripLeadingDot(k));
  KeyMatch m;
  for (const auto& k : model) {
    if (fileMap.count(k)) ++m.matched;
    else m.modelOnly.push_back(k);
  }
  for (const auto& [k, v] : fileMap)
    if (!model.count(k)) m.fileOnly.push_back(k);
  return m;
}

void listFirst(std::ostream& os, const std::string& title, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  os << title << "\n";
  for (size_t i = 0; i < keys.size() && i < 10; ++i) os << "    " << keys[i] << "\n";
}

}  // namespace

mx::Dtype defaultComputeDtype() { return mx::float32; }

bool commandLineHasDumpKeys() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (all.compare(start, end - start, "--dump-keys") == 0 && end - start == 11) return true;
    start = end + 1;
  }
  return false;
}

std::string formatDtypeCounts(const Module& module) {
  std::map<std::string, size_t> counts;
  for (const ParameterShape& p : module.parameterShapes()) ++counts[dtypeName(p.dtype)];
  std::ostringstream os;
  os << "[";
  bool first = true;
  for (const auto& [name, n] : counts) {
    os << (first ? "" : ", ") << "\"" << name << "\": " << n;
    first = false;
  }
  os << "]";
  return os.str();
}

ArrayMap loadWeightArchive(const std::string& path) {
  checkSafetensorsFile(path);
  auto loaded = mx::load_safetensors(path, mx::Device(mx::Device::cpu));
  return ArrayMap(loaded.first.begin(), loaded.first.end());
}

// ---------------------------------------------------------------- transformer

namespace {

// A transformer checkpoint key rewritten to a module key path (the ordered
// substring replacements).
std::string rewriteDiTKey(const std::string& key) {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {".ffn.0.", ".ffnLinear1."},
      {".ffn.2.", ".ffnLinear2."},
      {".ffn_linear1.", ".ffnLinear1."},
      {".ffn_linear2.", ".ffnLinear2."},
      {"audio_emb.proj.0.", "audioEmb.norm1."},
      {"audio_emb.proj.1.", "audioEmb.linear1."},
      {"audio_emb.proj.3.", "audioEmb.linear2."},
      {"audio_emb.proj.4.", "audioEmb.norm2."},
      {"audio_emb.norm1.", "audioEmb.norm1."},
      {"audio_emb.linear1.", "audioEmb.linear1."},
      {"audio_emb.linear2.", "audioEmb.linear2."},
      {"audio_emb.norm2.", "audioEmb.norm2."},
      {"self_attn.", "selfAttn."},
      {"cross_attn.", "crossAttn."},
      {"norm_q.", "normQ."},
      {"norm_k.", "normK."},
      {"norm_k_img.", "normKImg."},
      {"k_img.", "kImg."},
      {"v_img.", "vImg."},
      {"audio_proj.", "audioProj."},
      {"patch_embedding.weight", "patchEmbeddingWeight"},
      {"patch_embedding.bias", "patchEmbeddingBias"},
      {"text_embedding.0.", "textEmbeddingLinear1."},
      {"text_embedding.2.", "textEmbeddingLinear2."},
      {"time_embedding.0.", "timeEmbeddingLinear1."},
      {"time_embedding.2.", "timeEmbeddingLinear2."},
      {"time_projection.0.", "timeProjectionLinear."},
      {"time_projection.1.", "timeProjectionLinear."},
      {"time_projection.linear.", "timeProjectionLinear."},
      {"head.head.", "ditHead.head."},
      {"head.norm.", "ditHead.norm."},
      {"head.modulation", "ditHead.modulation"},
      {"proj1_vf.", "proj1Vf."},
  };
  std::string k = key;
  for (const auto& [from, to] : table) replaceAll(k, from, to);
  return k;
}

// Rewritten keys the loader drops: rotary tables, which the model computes.
bool droppedDiTKey(const std::string& k) { return contains(k, "cos_freqs") || contains(k, "sin_freqs"); }

// Rewritten keys the update leaves alone: parameters assigned by hand
// (forEachDiTHandParameter), and the model's own rotary tables.
bool bareDiTKey(const std::string& k) {
  return contains(k, "modulation") || k == "patchEmbeddingWeight" || k == "patchEmbeddingBias" ||
         k == "cosFreqs" || k == "sinFreqs";
}

// fn(key, parameter) for each parameter the loader assigns by hand from the
// bare keys.
template <class Fn>
void forEachDiTHandParameter(WanModelAudioProject& model, Fn fn) {
  fn("patchEmbeddingWeight", model.patchEmbeddingWeight);
  fn("patchEmbeddingBias", model.patchEmbeddingBias);
  for (size_t i = 0; i < model.blocks.size(); ++i) fn("blocks." + std::to_string(i) + ".modulation", model.blocks[i]->modulation);
  fn("ditHead.modulation", model.ditHead->modulation);
}

}  // namespace

ArrayMap remapToModuleKeys(const ArrayMap& weights, std::vector<KeyCollision>* collisions) {
  ArrayMap out;
  std::map<std::string, std::string> sourceOf;
  for (const auto& [key, value] : weights) {
    const std::string k = rewriteDiTKey(key);
    if (droppedDiTKey(k)) continue;
    storeWithCollision(out, k, key, value, sourceOf, collisions);
  }
  return out;
}

std::unique_ptr<WanModelAudioProject> loadDiTModel(const std::string& weightsPath, mx::Dtype dtype,
                                                   const LoadOptions& options, const WanModelConfig& config) {
  std::ostream& os = reportStream(options);
  const bool dump = dumpKeysEnabled(options);
  os << "  Loading DiT model from " << weightsPath << "...\n";
  auto model = std::make_unique<WanModelAudioProject>(config);
  const ParameterList modelParams = model->parameters();
  os << "  Model has " << modelParams.size() << " parameter keys\n";
  if (dump) {
    os << "  First 20 model keys:\n";
    for (size_t i = 0; i < modelParams.size() && i < 20; ++i)
      os << "    " << modelParams[i].first << ": " << formatShape(modelParams[i].second.shape()) << "\n";
  }
  os.flush();
  ArrayMap weights = loadWeightArchive(weightsPath);
  os << "  Loaded " << weights.size() << " weight tensors from file\n";
  std::vector<KeyCollision> collisions;
  ArrayMap rewritten = remapToModuleKeys(weights, &collisions);
  os << "  Remapped to " << rewritten.size() << " module keys\n";
  if (dump) {
    os << "  First 20 remapped keys:\n";
    size_t i = 0;
    for (const auto& [k, v] : rewritten) {
      if (i++ == 20) break;
      os << "    " << k << ": " << formatShape(v.shape()) << "\n";
    }
  }
  // Collisions follow the remapped-key listing, so that listing stays right
  // after the "Remapped to" line.
  reportCollisions(os, collisions);
  KeyMatch match = matchKeys(modelParams, rewritten);
  os << "  Key matching: " << match.matched << " matched, " << match.modelOnly.size() << " model-only, "
     << match.fileOnly.size() << " file-only\n";
  listFirst(os, "  Model-only keys (first 10):", match.modelOnly);
  listFirst(os, "  File-only keys (first 10):", match.fileOnly);

  ArrayMap moduleParams, bareParams;
  for (const auto& [k, v] : rewritten) (bareDiTKey(k) ? bareParams : moduleParams).emplace(k, v);
  model->update(moduleParams);
  forEachDiTHandParameter(*model, [&](const std::string& key, array& param) {
    if (auto it = bareParams.find(key); it != bareParams.end()) param = it->second;
  });
  os << "  Applied " << moduleParams.size() << " module params + " << bareParams.size() << " bare params\n";
  os << "  Parameter dtypes (before cast): " << formatDtypeCounts(*model) << "\n";
  model->castParameters(dtype);
  model->evalAll();
  os << "  Parameter dtypes (after cast):  " << formatDtypeCounts(*model) << "\n";
  // The archive's arrays go first, so that each float32 weight is freed as
  // soon as its packed copy is made.
  weights.clear();
  rewritten.clear();
  moduleParams.clear();
  bareParams.clear();
  ops::packProductWeights(*model);
  os << "  DiT loaded (" << dtypeName(dtype) << ")\n";
  os.flush();
  return model;
}

// ---------------------------------------------------------------- speech encoder

std::optional<std::string> remapWav2Vec2Key(const std::string& key) {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"feature_extractor.conv_layers.", "featureExtractor.convLayers."},
      {".layer_norm.", ".layerNorm."},
      {"feature_projection.", "featureProjection."},
      {".attention.q_proj.", ".qProj."},
      {".attention.k_proj.", ".kProj."},
      {".attention.v_proj.", ".vProj."},
      {".attention.out_proj.", ".outProj."},
      {".feed_forward.intermediate_dense.", ".feedForwardIntermediateDense."},
      {".feed_forward.output_dense.", ".feedForwardOutputDense."},
      {".final_layer_norm.", ".finalLayerNorm."},
      {"encoder.layer_norm.", "encoder.layerNorm."},
      {"encoder.pos_conv_embed.", "encoder.posConvEmbed."},
  };
  std::string k = key.rfind("wav2vec2.", 0) == 0 ? key.substr(9) : key;
  for (const auto& [from, to] : table) replaceAll(k, from, to);
  if (contains(k, "lm_head") || contains(k, "masked_spec_embed")) return std::nullopt;
  return k;
}

namespace {

// The feature extractor's convolutions, stored [out, in, kernel]: the loader
// swaps their last two axes.
bool swappedFeatureConv(const std::string& k, size_t ndim) {
  return contains(k, ".conv.weight") && contains(k, "convLayers") && ndim == 3;
}

// Weight-norm parts, kept aside from the update.
bool weightNormKey(const std::string& k) {
  return contains(k, "weight_g") || contains(k, "weight_v") || contains(k, "parametrizations");
}

// The positional convolution: its weight, the prefix of its weight-norm
// parts, and those parts' (gain, direction) names, in the order tried.
const char* const kPosConvKey = "encoder.posConvEmbed.conv.weight";
const char* const kPosConvBase = "encoder.posConvEmbed.conv.";
constexpr std::pair<const char*, const char*> kWeightNormPairs[] = {
    {"parametrizations.weight.original0", "parametrizations.weight.original1"}, {"weight_g", "weight_v"}};

// pos_conv_weight.npy beside the archive, which wins over the weight-norm parts.
std::string posConvNpyPath(const std::string& weightsPath) {
  const std::filesystem::path dir = std::filesystem::path(weightsPath).parent_path();
  return (dir.empty() ? std::filesystem::path("pos_conv_weight.npy") : dir / "pos_conv_weight.npy").string();
}

}  // namespace

array foldWeightNorm(const array& g, const array& v) {
  if (g.ndim() != v.ndim()) throw WeightFileError("weight-norm gain and direction differ in rank");
  std::vector<int> axes;
  for (int ax = 0; ax < static_cast<int>(v.ndim()); ++ax) {
    if (g.shape(ax) == v.shape(ax)) continue;
    if (g.shape(ax) != 1) throw WeightFileError("weight-norm gain shape " + formatShape(g.shape()) +
                                                " does not fit direction " + formatShape(v.shape()));
    axes.push_back(ax);
  }
  array g32 = mx::astype(g, mx::float32);
  array v32 = mx::astype(v, mx::float32);
  array norm = mx::sqrt(mx::add(mx::sum(mx::multiply(v32, v32), axes, true), array(1e-12f)));
  return mx::divide(mx::multiply(g32, v32), norm);
}

std::unique_ptr<Wav2Vec2AudioModel> loadWav2Vec2Model(const std::string& weightsPath, mx::Dtype dtype,
                                                      const LoadOptions& options, const Wav2Vec2Config& config) {
  std::ostream& os = reportStream(options);
  auto model = std::make_unique<Wav2Vec2AudioModel>(config);
  ArrayMap weights = loadWeightArchive(weightsPath);
  ArrayMap remapped;
  std::map<std::string, std::string> sourceOf;
  std::vector<KeyCollision> collisions;
  for (const auto& [key, value] : weights) {
    auto k = remapWav2Vec2Key(key);
    if (!k) continue;
    array a = value;
    if (swappedFeatureConv(*k, a.ndim())) a = mx::transpose(a, {0, 2, 1});
    storeWithCollision(remapped, *k, key, a, sourceOf, &collisions);
  }
  reportCollisions(os, collisions);
  ArrayMap main, weightNorm;
  for (const auto& [k, v] : remapped) (weightNormKey(k) ? weightNorm : main).emplace(k, v);
  model->update(main);

  const std::string posKey = kPosConvKey;
  const std::string npyPath = posConvNpyPath(weightsPath);
  const std::string base = kPosConvBase;
  // The folded weight of the first weight-norm pair present, in either naming.
  auto folded = [&]() -> std::optional<array> {
    for (const auto& [gKey, vKey] : kWeightNormPairs) {
      auto g = weightNorm.find(base + gKey);
      auto v = weightNorm.find(base + vKey);
      if (g != weightNorm.end() && v != weightNorm.end()) return foldWeightNorm(g->second, v->second);
    }
    return std::nullopt;
  };
  std::error_code ec;
  if (std::filesystem::exists(npyPath, ec)) {
    const WeightFileEntry entry = checkNpyFile(npyPath);
    const char kind = entry.dtype.size() >= 2 ? entry.dtype[entry.dtype.size() - 2] : '?';
    if (kind != 'f') throw WeightFileError("weight file " + npyPath + ": expected real floating-point numbers, got " + entry.dtype);
    for (int64_t d : entry.shape)
      if (d == 0) throw WeightFileError("weight file " + npyPath + ": the array holds no values");
    array w = mx::load(npyPath, mx::Device(mx::Device::cpu));
    if (w.ndim() != 3) throw WeightFileError("weight file " + npyPath + ": expected a three-dimensional array");
    model->update({{posKey, mx::transpose(w, {0, 2, 1})}});
  } else if (auto w = folded()) {
    model->update({{posKey, mx::transpose(*w, {0, 2, 1})}});
  } else if (!main.count(posKey)) {
    os << "  Speech encoder: no positional convolution weight in " << weightsPath
       << " (neither pos_conv_weight.npy nor a weight-norm pair); it keeps its initial values\n";
  }
  model->castParameters(dtype);
  model->evalAll();
  // The archive's arrays go first, so that each float32 weight is freed as
  // soon as its packed copy is made.
  weights.clear();
  remapped.clear();
  main.clear();
  weightNorm.clear();
  ops::packProductWeights(*model);
  os.flush();
  return model;
}

// ---------------------------------------------------------------- VAE encoder

namespace {

// A VAE encoder checkpoint key -> module key path: the down blocks are
// "down_blocks.<i>." in the file and "down_blocks_<i>." in the module.
std::string vaeModuleKey(const std::string& key) {
  std::string k = key;
  for (int i = 0; i <= 9; ++i)
    replaceAll(k, "down_blocks." + std::to_string(i) + ".", "down_blocks_" + std::to_string(i) + ".");
  return k;
}

// The latent statistics, assigned by hand: fn(entry key, parameter).
template <class Fn>
void forEachVAEHandParameter(LTXVideoEncoder& model, Fn fn) {
  fn("mean_of_means", model.meanOfMeans);
  fn("std_of_means", model.stdOfMeans);
}

bool vaeHandKey(const std::string& key) { return key == "mean_of_means" || key == "std_of_means"; }

}  // namespace

std::unique_ptr<LTXVideoEncoder> loadVAEEncoder(const std::string& weightsPath, mx::Dtype dtype,
                                                const LoadOptions& options, const LTXVideoEncoderConfig& config) {
  std::ostream& os = reportStream(options);
  os << "  Loading VAE encoder from " << weightsPath << "...\n";
  auto model = std::make_unique<LTXVideoEncoder>(config);
  const ParameterList modelParams = model->parameters();
  os << "  Model has " << modelParams.size() << " parameter keys\n";
  os.flush();
  ArrayMap weights = loadWeightArchive(weightsPath);
  os << "  Loaded " << weights.size() << " weight tensors from file\n";
  ArrayMap remapped, bare;
  std::map<std::string, std::string> sourceOf;
  std::vector<KeyCollision> collisions;
  for (const auto& [key, value] : weights) {
    if (vaeHandKey(key)) {
      bare.emplace(key, value);
      continue;
    }
    storeWithCollision(remapped, vaeModuleKey(key), key, value, sourceOf, &collisions);
  }
  reportCollisions(os, collisions);
  KeyMatch match = matchKeys(modelParams, remapped);
  os << "  Key matching: " << match.matched << " matched, " << match.modelOnly.size() << " model-only, "
     << match.fileOnly.size() << " file-only\n";
  listFirst(os, "  Model-only (first 10):", match.modelOnly);
  listFirst(os, "  File-only (first 10):", match.fileOnly);
  model->update(remapped);
  forEachVAEHandParameter(*model, [&](const std::string& key, array& param) {
    if (auto it = bare.find(key); it != bare.end()) param = it->second;
  });
  os << "  Applied " << remapped.size() << " module params + " << bare.size() << " bare params\n";
  model->castParameters(dtype);
  model->evalAll();
  os << "  Parameter dtypes: " << formatDtypeCounts(*model) << "\n";
  os << "  VAE encoder loaded (" << dtypeName(dtype) << ")\n";
  os.flush();
  return model;
}

// ---------------------------------------------------------------- checks before loading

namespace {

// Shapes of a file's headers; their dimensions were checked to fit 32 bits.
using Dims = mx::Shape;

// An array of a weight file as a loader would assign it.
struct FileArray {
  std::string path;      // the file that holds it
  std::string entry;     // its key in the file (empty for a .npy file)
  Dims shape;            // as stored
  bool swapped = false;  // the loader swaps its last two axes (transpose (0, 2, 1))
};

Dims swapLastTwo(Dims dims) {
  if (dims.size() == 3) std::swap(dims[1], dims[2]);
  return dims;
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw WeightFileError("weight file " + path + ": " + why);
}

// A path component that indexes a list ("3" in "blocks.3.modulation"), read
// as Module::findParameter reads it.
std::optional<size_t> listIndex(const std::string& part) {
  if (part.empty() || part.size() > 9) return std::nullopt;
  size_t index = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  return index;
}

// (list key path, index) for every list index in a parameter's key path:
// ("blocks", 3) for "blocks.3.selfAttn.q.weight".
std::vector<std::pair<std::string, size_t>> layersOf(const std::string& key) {
  std::vector<std::pair<std::string, size_t>> out;
  size_t start = 0;
  while (start < key.size()) {
    size_t dot = key.find('.', start);
    if (dot == std::string::npos) dot = key.size();
    if (start > 0)
      if (auto index = listIndex(key.substr(start, dot - start))) out.emplace_back(key.substr(0, start - 1), *index);
    start = dot + 1;
  }
  return out;
}

// The entries of a safetensors archive by key, in ascending order (the order
// in which the loaders process them), from its header.
std::map<std::string, Dims> archiveShapes(const std::string& path) {
  std::map<std::string, Dims> out;
  for (const WeightFileEntry& e : checkSafetensorsFile(path)) out.emplace(e.name, Dims(e.shape.begin(), e.shape.end()));
  return out;
}

// Elements of an array of these dimensions, saturating at the largest count.
uint64_t elementCount(const Dims& dims) {
  for (int d : dims)
    if (d == 0) return 0;
  uint64_t n = 1;
  for (int d : dims)
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(d), &n)) return std::numeric_limits<uint64_t>::max();
  return n;
}

// Whether adding arrays of dimensions a and b, broadcast from their last
// axes, gives an array of dimensions `result`.
bool addsTo(const Dims& a, const Dims& b, const Dims& result) {
  const size_t n = std::max(a.size(), b.size());
  if (result.size() != n) return false;
  for (size_t i = 1; i <= n; ++i) {
    const int x = i <= a.size() ? a[a.size() - i] : 1;
    const int y = i <= b.size() ? b[b.size() - i] : 1;
    if (x != y && x != 1 && y != 1) return false;
    if ((x == 1 ? y : x) != result[n - i]) return false;
  }
  return true;
}

// How an array of dimensions `given` fits a parameter of dimensions `need`
// that the network reads otherwise than as an array of its own shape.
using Fits = std::function<bool(const Dims& given, const Dims& need)>;

// A weight of a linear product, read as [its first axis, the rest]: any
// layout of the same first axis and element count.
bool fitsAsMatrix(const Dims& given, const Dims& need) {
  return given.size() >= 2 && !need.empty() && given[0] == need[0] && elementCount(given) == elementCount(need);
}

// A block's modulation [1, 6, dim], added to the time modulation [N, 6, dim]:
// any shape whose sum keeps the time modulation's shape. Tried with N = 1,
// where the sum keeps it only if the modulation has size 1 on that axis,
// which then fits every N.
bool fitsAsBlockModulation(const Dims& given, const Dims& need) {
  return addsTo(given, need, need);
}

// The head's modulation [1, 2, dim], given an axis at 1 and added to the
// time embeddings [B, Ft, 1, dim]: any shape whose sum is [B, Ft, 2, dim],
// tried with B = Ft = 1 as above. (An array without axes has no axis 1 to
// insert; in one of two axes, [2, dim], the inserted axis pushes the two
// parts onto the time embeddings' axis.)
bool fitsAsHeadModulation(const Dims& given, const Dims& need) {
  if (given.empty() || need.size() != 3) return false;
  Dims inserted = given;
  inserted.insert(inserted.begin() + 1, 1);
  return addsTo(inserted, {1, 1, 1, need[2]}, {1, 1, need[1], need[2]});
}

bool fitsAnything(const Dims&, const Dims&) { return true; }

// What a loader would do with a file's arrays, collected on a network built
// with lazy initial values (MLX computes and allocates nothing until an array
// is evaluated, and nothing here evaluates one); check() then compares it
// with the network. An array fits its parameter when it has the parameter's
// shape, or, for a parameter the network reads otherwise, the shapes that
// reading takes: the weights of its linear products as matrices, and what
// the caller sets with compareBy().
class AssignmentCheck {
 public:
  AssignmentCheck(Module& model, std::string path) : model_(model), path_(std::move(path)) {
    for (const auto& [key, value] : model.parameters()) {
      const std::string k = stripLeadingDot(key);
      if (array* p = model.findParameter(k)) params_.emplace_back(k, p);
      for (const auto& [list, index] : layersOf(k)) layerCounts_[list] = std::max(layerCounts_[list], index + 1);
    }
    for (const ProductFields* product : model.products())
      for (const array* weight : product->weightSources()) fits_[weight] = fitsAsMatrix;
  }

  // An entry stored under a module key path: counted for its layer, and
  // assigned to the parameter the path names, if any, as Module::update does.
  void offer(const std::string& key, const FileArray& a) {
    note(key, a);
    if (array* p = model_.findParameter(key)) assigned_[p] = a;
  }
  // An entry the loader keeps aside (not applied by the update). Only the
  // network's own lists are looked for in the key, so that a key of many
  // numeric parts costs no more than its length per list. An entry for a
  // layer beyond the network's is one the loader drops.
  void note(const std::string& key, const FileArray&) {
    for (const auto& [list, count] : layerCounts_) {
      const size_t at = list.size() + 1;
      if (key.size() <= at || key.compare(0, list.size(), list) != 0 || key[list.size()] != '.') continue;
      const size_t end = std::min(key.find('.', at), key.size());
      const auto index = listIndex(key.substr(at, end - at));
      if (index && *index < count) present_[list].insert(*index);
    }
  }
  // An array the loader assigns to a parameter by hand.
  void assign(array* p, const FileArray& a) { assigned_[p] = a; }
  // The parameter takes the arrays that `fits` accepts instead of its shape.
  void compareBy(const array* p, Fits fits) { fits_[p] = std::move(fits); }

  void check() const {
    for (const auto& [key, p] : params_) {
      auto it = assigned_.find(p);
      if (it == assigned_.end()) continue;
      const FileArray& a = it->second;
      const Dims& need = p->shape();
      const Dims given = a.swapped ? swapLastTwo(a.shape) : a.shape;
      auto rule = fits_.find(p);
      if (rule == fits_.end() ? given == need : rule->second(given, need)) continue;
      refuse(a.path, (a.entry.empty() ? std::string("the array") : "entry '" + a.entry + "'") + " has shape " +
                         formatShape(a.shape) + " where the network's sizes need " +
                         formatShape(a.swapped ? swapLastTwo(need) : need));
    }
    // A layer without any entry would run on its initial values.
    for (const auto& [list, count] : layerCounts_) {
      auto present = present_.find(list);
      for (size_t i = 0; i < count; ++i)
        if (present == present_.end() || !present->second.count(i))
          refuse(path_, "no entry for layer " + std::to_string(i) + " of '" + list + "' (the network's sizes give it " +
                            std::to_string(count) + (count == 1 ? " layer)" : " layers)"));
    }
  }

 private:
  Module& model_;
  std::string path_;
  std::vector<std::pair<std::string, array*>> params_;  // in the network's order
  std::map<std::string, size_t> layerCounts_;           // list key path -> layers of the network
  std::map<std::string, std::set<size_t>> present_;     // list key path -> layers the file holds
  std::map<const array*, FileArray> assigned_;          // the array each parameter ends with
  std::map<const array*, Fits> fits_;                   // parameters not compared by their shape
};

}  // namespace

void checkDiTWeights(const std::string& weightsPath, const WanModelConfig& config) {
  const std::map<std::string, Dims> shapes = archiveShapes(weightsPath);
  WanModelAudioProject model(config);
  AssignmentCheck check(model, weightsPath);
  // The modulations as the forward pass adds them; the text and audio
  // embeddings hold the checkpoint's values, but no forward operation uses
  // them.
  for (const auto& block : model.blocks) check.compareBy(&block->modulation, fitsAsBlockModulation);
  check.compareBy(&model.ditHead->modulation, fitsAsHeadModulation);
  for (const auto& [field, key] : model.parameterKeys())
    if (key.rfind("textEmbeddingLinear1.", 0) == 0 || key.rfind("textEmbeddingLinear2.", 0) == 0 ||
        key.rfind("audioEmb.", 0) == 0)
      check.compareBy(field, fitsAnything);
  // As loadDiTModel: rewritten keys (an entry replaces an earlier one under
  // the same key), module parameters applied by the update, bare parameters
  // assigned by hand or dropped.
  std::map<std::string, FileArray> rewritten;
  for (const auto& [key, dims] : shapes) {
    const std::string k = rewriteDiTKey(key);
    if (droppedDiTKey(k)) continue;
    rewritten[k] = FileArray{weightsPath, key, dims};
  }
  for (const auto& [k, a] : rewritten) {
    if (bareDiTKey(k)) check.note(k, a);
    else check.offer(k, a);
  }
  forEachDiTHandParameter(model, [&](const std::string& key, array& param) {
    if (auto it = rewritten.find(key); it != rewritten.end()) check.assign(&param, it->second);
  });
  check.check();
}

void checkWav2Vec2Weights(const std::string& weightsPath, const Wav2Vec2Config& config) {
  const std::map<std::string, Dims> shapes = archiveShapes(weightsPath);
  Wav2Vec2AudioModel model(config);
  AssignmentCheck check(model, weightsPath);
  // As loadWav2Vec2Model: mapped keys, the feature extractor's convolutions
  // transposed, weight-norm entries kept aside, the rest applied.
  std::map<std::string, FileArray> remapped;
  for (const auto& [key, dims] : shapes) {
    auto k = remapWav2Vec2Key(key);
    if (!k) continue;
    remapped[*k] = FileArray{weightsPath, key, dims, swappedFeatureConv(*k, dims.size())};
  }
  std::map<std::string, FileArray> weightNorm;
  for (const auto& [k, a] : remapped) {
    if (weightNormKey(k)) {
      weightNorm.emplace(k, a);
      check.note(k, a);
    } else {
      check.offer(k, a);
    }
  }
  // The positional convolution's weight: pos_conv_weight.npy beside the
  // archive, else the first weight-norm pair present (the folded weight has
  // the direction's shape), each transposed. Arrays that are not
  // three-dimensional are the loader's to refuse.
  array* pos = model.findParameter(kPosConvKey);
  const std::string npyPath = posConvNpyPath(weightsPath);
  const std::string base = kPosConvBase;
  std::error_code ec;
  if (std::filesystem::exists(npyPath, ec)) {
    const WeightFileEntry entry = checkNpyFile(npyPath);
    if (pos && entry.shape.size() == 3) check.assign(pos, FileArray{npyPath, "", Dims(entry.shape.begin(), entry.shape.end()), true});
  } else {
    for (const auto& [gKey, vKey] : kWeightNormPairs) {
      auto g = weightNorm.find(base + gKey);
      auto v = weightNorm.find(base + vKey);
      if (g == weightNorm.end() || v == weightNorm.end()) continue;
      if (pos && v->second.shape.size() == 3) check.assign(pos, FileArray{weightsPath, v->second.entry, v->second.shape, true});
      break;
    }
  }
  check.check();
}

void checkVAEEncoderWeights(const std::string& weightsPath, const LTXVideoEncoderConfig& config) {
  const std::map<std::string, Dims> shapes = archiveShapes(weightsPath);
  LTXVideoEncoder model(config);
  AssignmentCheck check(model, weightsPath);
  // As loadVAEEncoder: the latent statistics assigned by hand, every other
  // entry under its module key applied.
  std::map<std::string, FileArray> remapped, bare;
  for (const auto& [key, dims] : shapes) {
    const FileArray a{weightsPath, key, dims};
    if (vaeHandKey(key)) bare.emplace(key, a);
    else remapped[vaeModuleKey(key)] = a;
  }
  for (const auto& [k, a] : remapped) check.offer(k, a);
  forEachVAEHandParameter(model, [&](const std::string& key, array& param) {
    if (auto it = bare.find(key); it != bare.end()) check.assign(&param, it->second);
  });
  check.check();
}

}  // namespace qv::avatar
