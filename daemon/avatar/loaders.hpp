// Weight loaders of the three networks: build the module, read the archive,
// rewrite its keys to module key paths, apply, cast and evaluate. Under
// bfloat16 products the linear weights are then packed and their float32
// arrays released (ops::packProductWeights): the module's weight fields keep
// their shapes but no values, and the module refuses to hand them out
// (Module::parameters(); Module::parameterShapes() lists them).
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "avatar/shown_text.hpp"  // formatShape
#include "avatar/transformer.hpp"
#include "avatar/vae_encoder.hpp"
#include "avatar/wav2vec2.hpp"

namespace qv::avatar {

using ArrayMap = std::map<std::string, array>;  // sorted by key

struct LoadOptions {
  std::ostream* out = nullptr;      // report lines; nullptr means standard output
  std::optional<bool> dumpKeys;     // key listings; unset means "--dump-keys" among the process's arguments
};

// Two archive keys that rewrite to the same module key: `kept` (the later in
// ascending key order) wins over `dropped`.
struct KeyCollision {
  std::string target, dropped, kept;
};

// Element type of parameters and activations on this machine: float32 on the
// CPU, where MLX's float16 matrix product is two orders of magnitude slower.
mx::Dtype defaultComputeDtype();

// True when one of the process's arguments equals "--dump-keys".
bool commandLineHasDumpKeys();

// Reads every array of a safetensors archive on the CPU stream, after checking
// the file's structure (WeightFileError for a malformed file).
ArrayMap loadWeightArchive(const std::string& path);

// Transformer checkpoint keys -> module key paths (ordered substring
// replacements; keys with "cos_freqs" or "sin_freqs" are dropped). Keys are
// processed in ascending order; collisions are appended to `collisions`.
ArrayMap remapToModuleKeys(const ArrayMap& weights, std::vector<KeyCollision>* collisions = nullptr);

std::unique_ptr<WanModelAudioProject> loadDiTModel(const std::string& weightsPath, mx::Dtype dtype,
                                                   const LoadOptions& options = {},
                                                   const WanModelConfig& config = {});

// Speech encoder checkpoint key -> module key path, or nullopt for keys of
// heads the encoder does not have.
std::optional<std::string> remapWav2Vec2Key(const std::string& key);

std::unique_ptr<Wav2Vec2AudioModel> loadWav2Vec2Model(const std::string& weightsPath, mx::Dtype dtype,
                                                      const LoadOptions& options = {},
                                                      const Wav2Vec2Config& config = {});

// Folds a weight-normalised pair: w = g · v / ‖v‖, the norm taken over every
// axis on which the gain g has size 1 (the axes that give g its shape).
array foldWeightNorm(const array& g, const array& v);

std::unique_ptr<LTXVideoEncoder> loadVAEEncoder(const std::string& weightsPath, mx::Dtype dtype,
                                                const LoadOptions& options = {},
                                                const LTXVideoEncoderConfig& config = {});

// Checks of a weight file against the network its loader would build from
// it, from the file's header alone: no array is read and no parameter
// computed (the network is built with MLX's lazy initial values, which are
// never evaluated). Every array the loader would assign to a parameter must
// fit it as the network reads it: the parameter's shape, or for a weight of
// a linear product (the patch embedding's too) any layout of the same first
// axis and element count, for the transformer's modulations any shape that
// the forward pass's addition broadcasts to the sum's own shape; the
// transformer's text and audio embeddings, which no forward operation uses,
// may have any shape. The file must hold entries for every layer of the
// network's layer lists. Missing entries within a layer, entries that name no
// parameter and entries for layers beyond the network's are left to the
// loader (kept initial values, ignored and dropped keys). Throws
// WeightFileError naming the file, the entry and both shapes (or the layer);
// the archive's own faults as checkSafetensorsFile does.
void checkDiTWeights(const std::string& weightsPath, const WanModelConfig& config);
// Also checks pos_conv_weight.npy beside the archive, or the weight-norm pair
// the positional convolution would be folded from.
void checkWav2Vec2Weights(const std::string& weightsPath, const Wav2Vec2Config& config);
void checkVAEEncoderWeights(const std::string& weightsPath, const LTXVideoEncoderConfig& config);

// ["float16": 845] — element-type counts of a module's parameters.
std::string formatDtypeCounts(const Module& module);

}  // namespace qv::avatar
