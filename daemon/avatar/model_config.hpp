// ModelConfig: the network sizes of a generative model. Production containers
// carry none and get the model constants (the configurations' defaults); a
// container's manifest may carry the optional key "config" with objects
// "dit", "wav2vec2" and "vae_encoder" whose fields (named as the fields of
// WanModelConfig, Wav2Vec2Config and LTXVideoEncoderConfig) override them.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "avatar/transformer.hpp"
#include "avatar/vae_encoder.hpp"
#include "avatar/wav2vec2.hpp"

namespace qv::avatar {

struct ModelConfig {
  WanModelConfig dit;
  Wav2Vec2Config wav2vec2;
  LTXVideoEncoderConfig vaeEncoder;
};

// A "config" that cannot be used; what() is the reason
// ("config.dit.dim: expected an integer from 1 to 65536").
class ModelConfigError : public std::runtime_error {
 public:
  explicit ModelConfigError(const std::string& reason) : std::runtime_error(reason) {}
};

// The configuration a manifest asks for: the defaults when it has no
// "config", else the defaults with the given fields replaced. Unknown keys,
// values of the wrong type or out of range, networks that do not fit each
// other (the transformer's audio input and the speech encoder, the latent
// channels of the transformer and the VAE encoder) or far larger than the
// production model are refused with ModelConfigError.
ModelConfig modelConfigFromManifest(const nlohmann::json& manifest);

// The "config" object that describes `config` (every field).
nlohmann::json modelConfigToJson(const ModelConfig& config);

}  // namespace qv::avatar
