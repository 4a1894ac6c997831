/*
 * Turns the optional "config" object of a container manifest into a ModelConfig that starts from
 * the defaults. Each section maps field names to setter closures, which check a JSON value and
 * write it into the configuration by reference. applyObject walks an object and dispatches on each
 * key, building a dotted path such as "config.dit.dim" for error messages. Once every given field
 * is set, the networks are checked against each other, and sizes are capped at twice the rough
 * parameter count of the defaults. modelConfigToJson goes the other way and writes every field.
 */
#include "avatar/model_config.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "avatar/shown_text.hpp"

namespace qv::avatar {

namespace {

using Json = nlohmann::json;

// Default upper bound for integer fields; layer counts and the wav2vec2 kernel, stride and
// midBlockLayers entries use 1024 instead.
constexpr int64_t kMaxInt = 65536;

// Every refusal is a ModelConfigError worded "<path>: <reason>", for example "config.dit.dim:
// expected an integer from 1 to 65536".
[[noreturn]] void fail(const std::string& where, const std::string& what) { throw ModelConfigError(where + ": " + what); }

// Only JSON integers pass, so 3.0 is refused like "3"; the default range 1..kMaxInt also refuses
// zero and negatives.
int intValue(const Json& v, const std::string& where, int64_t lo = 1, int64_t hi = kMaxInt) {
  if (!v.is_number_integer()) fail(where, "expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
  const bool isUnsigned = v.is_number_unsigned();
  // An unsigned value too large for int64 would wrap to a negative number and could pass, so
  // anything above hi is set to hi + 1 first. For example, 18446744073709551615 becomes 65537 and
  // then fails the range check.
  const int64_t x = isUnsigned ? (v.get<uint64_t>() > static_cast<uint64_t>(hi) ? hi + 1 : static_cast<int64_t>(v.get<uint64_t>()))
                               : v.get<int64_t>();
  if (x < lo || x > hi) fail(where, "expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
  return static_cast<int>(x);
}

// Integers count as numbers here too. NaN, infinities, zero and negatives are refused, and the
// 1e30 ceiling keeps the cast to float finite.
float positiveFloat(const Json& v, const std::string& where) {
  if (!v.is_number()) fail(where, "expected a positive number");
  const double x = v.get<double>();
  if (!std::isfinite(x) || x <= 0 || x > 1e30) fail(where, "expected a positive number");
  return static_cast<float>(x);
}

// The length is checked before any element, and each element gets its own indexed path, such as
// "config.wav2vec2.kernels[2]", with a range of 1..hi.
std::vector<int> intList(const Json& v, const std::string& where, size_t minLen, size_t maxLen, int64_t hi = kMaxInt) {
  if (!v.is_array() || v.size() < minLen || v.size() > maxLen)
    fail(where, minLen == maxLen ? "expected a list of " + std::to_string(minLen) + " integers"
                                 : "expected a list of " + std::to_string(minLen) + " to " + std::to_string(maxLen) +
                                       " integers");
  std::vector<int> out;
  for (size_t i = 0; i < v.size(); ++i) out.push_back(intValue(v[i], where + "[" + std::to_string(i) + "]", 1, hi));
  return out;
}

using Setter = std::function<void(const Json&, const std::string&)>;

// Known keys are appended to the path as written, while an unknown key goes through shownText
// before it appears in the message. The first unknown key stops parsing, so fields applied before
// it stay changed in the local config but are never returned.
void applyObject(const Json& object, const std::string& where, const std::map<std::string, Setter>& setters) {
  if (!object.is_object()) fail(where, "expected an object");
  for (const auto& [key, value] : object.items()) {
    auto it = setters.find(key);
    if (it == setters.end()) fail(where + "." + shownText(key), "unknown field");
    it->second(value, where + "." + key);
  }
}

// The closure keeps a reference to the field, so it may only run while the ModelConfig that owns
// the field is alive, as it is inside modelConfigFromManifest.
Setter intField(int& field) {
  return [&field](const Json& v, const std::string& w) { field = intValue(v, w); };
}

// The value must be a list of exactly three integers, each from 1 to kMaxInt.
Setter tripleField(Triple& field) {
  return [&field](const Json& v, const std::string& w) {
    auto x = intList(v, w, 3, 3);
    field = {x[0], x[1], x[2]};
  };
}

// Rough parameter counts, to refuse sizes far beyond the production model's
// before any network allocates them.
double ditParameters(const WanModelConfig& c) {
  // The counts are computed in double because products of several factors up to 65536 would
  // overflow int. p is the patch volume, so a patch of [1, 2, 2] gives p = 4.
  const double D = c.dim, F = c.ffnDim, p = double(c.patchSize[0]) * c.patchSize[1] * c.patchSize[2];
  const double ch = c.audioChannels, A = c.audioBlocks, I = c.audioIntermediateDim;
  return D * c.inDim * p + c.textDim * D + c.freqDim * D + 8 * D * D + c.numLayers * (8 * D * D + 2 * D * F) +
         D * c.outDim * p + ch * ch + ch * D + (10.0 + c.vaeStride[0]) * A * ch * I + I * I +
         I * c.audioContextTokens * D + 2.0 * c.ropeEnd * D;
}

// Sums the feature convolutions (kernel · convDim² each), the projection to hiddenDim, the grouped
// positional convolution (D/groups inputs per output) and, for each layer, attention (4D²) plus
// the feed-forward part (2·D·ffnDim).
double wav2vec2Parameters(const Wav2Vec2Config& c) {
  double conv = 0;
  for (int k : c.kernels) conv += double(k) * c.convDim * c.convDim;
  const double D = c.hiddenDim;
  return conv + D * c.convDim + D * c.posConvKernel * (D / c.posConvGroups) +
         c.numLayers * (4 * D * D + 2 * D * c.ffnDim);
}

// Of the five mid-block stages, stage 0 uses channels[0], stage 1 uses channels[1] and stages 2 to
// 4 use channels[2]. Each layer counts two 3×3×3 kernels (27 weights per channel pair).
double vaeParameters(const LTXVideoEncoderConfig& c) {
  double n = 0;
  const double c0 = c.channels[0], c1 = c.channels[1], c2 = c.channels[2];
  for (int i = 0; i < 5; ++i) {
    const double ch = i == 0 ? c0 : i == 1 ? c1 : c2;
    n += c.midBlockLayers[i] * 2 * 27 * ch * ch;
  }
  return n + 27 * (48 * c0 + c0 * c0 + 2 * c0 * c1 + c1 * c1 + 2 * c1 * c2 + 2 * c2 * c2 + c2 * (c.latentChannels + 1));
}

}  // namespace

// If the manifest is not an object or has no "config" key, the defaults come back untouched.
// Missing sections or fields likewise keep their defaults.
ModelConfig modelConfigFromManifest(const nlohmann::json& manifest) {
  ModelConfig config;
  if (!manifest.is_object() || !manifest.contains("config")) return config;
  const Json& root = manifest["config"];
  WanModelConfig& d = config.dit;
  Wav2Vec2Config& w = config.wav2vec2;
  LTXVideoEncoderConfig& v = config.vaeEncoder;
  // The setters write through d, w and v into `config`, so applyObject must run after these maps
  // are built and before `config` is returned.
  const std::map<std::string, Setter> ditFields = {
      {"dim", intField(d.dim)},
      {"inDim", intField(d.inDim)},
      {"ffnDim", intField(d.ffnDim)},
      {"outDim", intField(d.outDim)},
      {"textDim", intField(d.textDim)},
      {"freqDim", intField(d.freqDim)},
      {"eps", [&](const Json& j, const std::string& s) { d.eps = positiveFloat(j, s); }},
      {"vaeStride", tripleField(d.vaeStride)},
      {"patchSize", tripleField(d.patchSize)},
      {"numHeads", intField(d.numHeads)},
      {"numLayers", [&](const Json& j, const std::string& s) { d.numLayers = intValue(j, s, 1, 1024); }},
      {"audioChannels", intField(d.audioChannels)},
      {"audioBlocks", intField(d.audioBlocks)},
      {"audioIntermediateDim", intField(d.audioIntermediateDim)},
      {"audioContextTokens", intField(d.audioContextTokens)},
      {"ropeEnd", intField(d.ropeEnd)},
      {"ropeTheta", [&](const Json& j, const std::string& s) { d.ropeTheta = positiveFloat(j, s); }},
      {"roundTimestepToFloat16",
       [&](const Json& j, const std::string& s) {
         if (!j.is_boolean()) fail(s, "expected true or false");
         d.roundTimestepToFloat16 = j.get<bool>();
       }},
  };
  const std::map<std::string, Setter> w2vFields = {
      {"convDim", intField(w.convDim)},
      {"kernels", [&](const Json& j, const std::string& s) { w.kernels = intList(j, s, 1, 16, 1024); }},
      {"strides", [&](const Json& j, const std::string& s) { w.strides = intList(j, s, 1, 16, 1024); }},
      {"hiddenDim", intField(w.hiddenDim)},
      {"numHeads", intField(w.numHeads)},
      {"ffnDim", intField(w.ffnDim)},
      {"numLayers", [&](const Json& j, const std::string& s) { w.numLayers = intValue(j, s, 1, 1024); }},
      {"posConvKernel", intField(w.posConvKernel)},
      {"posConvGroups", intField(w.posConvGroups)},
  };
  const std::map<std::string, Setter> vaeFields = {
      {"channels",
       [&](const Json& j, const std::string& s) {
         auto x = intList(j, s, 3, 3);
         v.channels = {x[0], x[1], x[2]};
       }},
      {"latentChannels", intField(v.latentChannels)},
      {"midBlockLayers",
       [&](const Json& j, const std::string& s) {
         auto x = intList(j, s, 5, 5, 1024);
         for (int i = 0; i < 5; ++i) v.midBlockLayers[i] = x[i];
       }},
  };
  const std::map<std::string, Setter> sections = {
      {"dit", [&](const Json& j, const std::string& s) { applyObject(j, s, ditFields); }},
      {"wav2vec2", [&](const Json& j, const std::string& s) { applyObject(j, s, w2vFields); }},
      {"vae_encoder", [&](const Json& j, const std::string& s) { applyObject(j, s, vaeFields); }},
  };
  applyObject(root, "config", sections);

  // Shapes that the networks would refuse later, refused here with a reason.
  // The head width splits into rotary parts for frames, rows and columns.
  const int head = d.dim / d.numHeads;
  if (d.dim % d.numHeads != 0 || head % 2 != 0 || (head - 2 * (head / 3)) / 2 + 2 * (head / 6) != head / 2)
    fail("config.dit", "dim / numHeads must be a head width that splits into the three rotary axes (e.g. 24, 128)");
  if (w.hiddenDim % w.numHeads != 0) fail("config.wav2vec2", "hiddenDim must be a multiple of numHeads");
  if (w.hiddenDim % w.posConvGroups != 0) fail("config.wav2vec2", "hiddenDim must be a multiple of posConvGroups");
  if (w.kernels.size() != w.strides.size()) fail("config.wav2vec2", "kernels and strides must have the same length");
  // The transformer's audio input width must match the speech encoder's hidden size.
  if (d.audioChannels != w.hiddenDim)
    fail("config", "dit.audioChannels (" + std::to_string(d.audioChannels) + ") must equal wav2vec2.hiddenDim (" +
                       std::to_string(w.hiddenDim) + ")");
  // Audio blocks correspond one to one with the speech encoder's layers.
  if (d.audioBlocks != w.numLayers)
    fail("config", "dit.audioBlocks (" + std::to_string(d.audioBlocks) + ") must equal wav2vec2.numLayers (" +
                       std::to_string(w.numLayers) + ")");
  // The VAE encoder's latent width must match the transformer's output channels.
  if (v.latentChannels != d.outDim)
    fail("config", "vae_encoder.latentChannels (" + std::to_string(v.latentChannels) + ") must equal dit.outDim (" +
                       std::to_string(d.outDim) + ")");
  // A default-built ModelConfig is the reference model, and a network may estimate at most twice
  // its parameter count. These checks run last, after the shapes are known to fit together.
  const ModelConfig production;
  if (ditParameters(d) > 2 * ditParameters(production.dit)) fail("config.dit", "larger than the production model");
  if (wav2vec2Parameters(w) > 2 * wav2vec2Parameters(production.wav2vec2))
    fail("config.wav2vec2", "larger than the production model");
  if (vaeParameters(v) > 2 * vaeParameters(production.vaeEncoder))
    fail("config.vae_encoder", "larger than the production model");
  return config;
}

// The keys are the same ones the setters accept. Placing the result under a manifest's "config"
// therefore reads back to the same values, as long as they pass the checks above.
nlohmann::json modelConfigToJson(const ModelConfig& c) {
  const WanModelConfig& d = c.dit;
  const Wav2Vec2Config& w = c.wav2vec2;
  const LTXVideoEncoderConfig& v = c.vaeEncoder;
  auto triple = [](const Triple& t) { return Json::array({t[0], t[1], t[2]}); };
  Json dit = {{"dim", d.dim},
              {"inDim", d.inDim},
              {"ffnDim", d.ffnDim},
              {"outDim", d.outDim},
              {"textDim", d.textDim},
              {"freqDim", d.freqDim},
              {"eps", d.eps},
              {"vaeStride", triple(d.vaeStride)},
              {"patchSize", triple(d.patchSize)},
              {"numHeads", d.numHeads},
              {"numLayers", d.numLayers},
              {"audioChannels", d.audioChannels},
              {"audioBlocks", d.audioBlocks},
              {"audioIntermediateDim", d.audioIntermediateDim},
              {"audioContextTokens", d.audioContextTokens},
              {"ropeEnd", d.ropeEnd},
              {"ropeTheta", d.ropeTheta},
              {"roundTimestepToFloat16", d.roundTimestepToFloat16}};
  Json w2v = {{"convDim", w.convDim},     {"kernels", w.kernels},     {"strides", w.strides},
              {"hiddenDim", w.hiddenDim}, {"numHeads", w.numHeads},   {"ffnDim", w.ffnDim},
              {"numLayers", w.numLayers}, {"posConvKernel", w.posConvKernel}, {"posConvGroups", w.posConvGroups}};
  Json vae = {{"channels", Json::array({v.channels[0], v.channels[1], v.channels[2]})},
              {"latentChannels", v.latentChannels},
              {"midBlockLayers", Json::array({v.midBlockLayers[0], v.midBlockLayers[1], v.midBlockLayers[2],
                                              v.midBlockLayers[3], v.midBlockLayers[4]})}};
  return Json{{"dit", dit}, {"wav2vec2", w2v}, {"vae_encoder", vae}};
}

}  // namespace qv::avatar
