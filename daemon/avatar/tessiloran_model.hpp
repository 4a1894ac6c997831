// TessiloranModel: loads a generative model package. It checks that an .imx
// container is a Tessiloran model with every file the pipeline needs, copies
// those files into a fresh work directory
// ($TMPDIR/com.quorvale.tessiloran-<UUID>) and hands the pipeline their paths
// as ModelPaths, with the network sizes of the manifest's optional "config".
// cleanup() removes the work directory.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "avatar/imx_container.hpp"
#include "avatar/model_config.hpp"

namespace qv::avatar {

// Paths of the extracted files (plain file-system paths inside the work
// directory), the sampler step count, and the network sizes.
struct ModelPaths {
  std::string ditWeights;      // dmd2_run9.safetensors
  std::string wav2vecWeights;  // wav2vec2.safetensors (pos_conv_weight.npy, when shipped, lies next to it)
  std::string refLatent;       // default_ref_latent.npy
  std::string aneDecoder;      // turbo_vaed_ane_384.mlpackage (directory holding decoder.mlxfn)
  std::string vaeEncoder;      // vae_encoder.safetensors
  int64_t nSteps = 2;
  ModelConfig config;          // defaults unless the manifest has "config"
};

class TessiloranModel {
 public:
  class Error : public std::runtime_error {
   public:
    enum class Kind { wrongModelType, missingWeight, extractionFailed, missingManifest, invalidModelFile };
    Kind kind() const noexcept { return kind_; }
    const std::optional<std::string>& found() const noexcept { return found_; }  // wrongModelType
    const std::string& name() const noexcept { return name_; }                   // missingWeight
    const std::exception_ptr& underlying() const noexcept { return underlying_; }  // extractionFailed

    static Error wrongModelType(std::optional<std::string> found);
    static Error missingWeight(const std::string& name);
    static Error extractionFailed(std::exception_ptr underlying);
    static Error missingManifest();
    // "config" cannot be used; `reason` says why.
    static Error invalidModelFile(const std::string& reason);

   private:
    Error(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind_;
    std::optional<std::string> found_;
    std::string name_;
    std::exception_ptr underlying_;
  };

  // Entry names of the container, and their names once extracted.
  static constexpr const char* kManifest = "manifest.json";
  static constexpr const char* kDitEntry = "weights/dmd2_run9.safetensors";
  static constexpr const char* kWav2VecEntry = "weights/wav2vec2.safetensors";
  static constexpr const char* kVaeEntry = "weights/vae_encoder.safetensors";
  static constexpr const char* kRefLatentEntry = "weights/default_ref_latent.npy";
  static constexpr const char* kPosConvEntry = "weights/pos_conv_weight.npy";
  static constexpr const char* kDecoderPrefix = "weights/turbo_vaed_ane_384.mlpackage/";
  static constexpr const char* kDecoderDirectory = "turbo_vaed_ane_384.mlpackage";
  static constexpr const char* kWorkDirectoryPrefix = "com.quorvale.";

  // Opens, validates and extracts. Throws ImxContainer::Error or
  // qv::FileError (container; a path holding a NUL byte is refused with
  // EINVAL), TessiloranModel::Error, or
  // std::filesystem::filesystem_error (work directory). A failed load leaves
  // no work directory behind.
  static TessiloranModel load(const std::string& containerPath, int64_t nSteps);

  // Removes the work directory and everything in it; errors are ignored.
  void cleanup() const noexcept;

  const std::string& workDirectory() const noexcept { return workDirectory_; }
  const ModelPaths& paths() const noexcept { return paths_; }
  const nlohmann::json& manifest() const noexcept { return manifest_; }

 private:
  TessiloranModel(std::string workDirectory, ModelPaths paths, nlohmann::json manifest)
      : workDirectory_(std::move(workDirectory)), paths_(std::move(paths)), manifest_(std::move(manifest)) {}
  std::string workDirectory_;
  ModelPaths paths_;
  nlohmann::json manifest_;
};

// The place of a decoder package entry inside the package directory: the
// entry name after the prefix, or nullopt when it must not be written (empty,
// absolute, holding a NUL byte, or with an empty, "." or ".." component).
std::optional<std::string> packageRelativePath(const std::string& entryName);

}  // namespace qv::avatar
