/*
 * Opens a model container, checks its manifest and required entries, and copies the weights and
 * the decoder package into a new directory under the temporary directory. load runs every check
 * before it creates that directory, so a refused container leaves nothing on disk. If any
 * extraction throws, load removes the directory again. Decoder entries pass through
 * packageRelativePath and isInside before they are written, so no entry name lands outside the
 * package directory. Error's factory functions build the messages and keep the detail each kind
 * carries, and cleanup deletes the work directory when the model is done with.
 */
#include "avatar/tessiloran_model.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/stat.h>

#include "avatar/pipeline_error.hpp"
#include "avatar/shown_text.hpp"
#include "file_io.hpp"

namespace qv::avatar {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDash = " \u2014 ";

// A random (version 4) UUID in upper-case text, 8-4-4-4-12 digits.
std::string newUuid() {
  // Four 32-bit draws fill the 16 bytes.
  std::random_device rd;
  uint8_t b[16];
  for (int i = 0; i < 16; i += 4) {
    const uint32_t r = rd();
    std::memcpy(b + i, &r, 4);
  }
  // Sets the version nibble to 4 and the top variant bits to binary 10, as RFC 4122 lays out for
  // random UUIDs.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which splits the 32 hex digits into groups of 8, 4,
    // 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

// The system temporary directory: $TMPDIR, else /tmp. An empty TMPDIR
// counts as unset, as it does for Python's tempfile.
fs::path temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return fs::path(dir != nullptr && *dir != '\0' ? dir : "/tmp");
}

// A new directory in the system temporary directory, readable by this user
// only, as the platform's per-user directory is.
fs::path makeWorkDirectory() {
  const fs::path base = temporaryDirectory();
  fs::create_directories(base);
  for (int attempt = 0;; ++attempt) {
    fs::path dir = base / (std::string(TessiloranModel::kWorkDirectoryPrefix) + "tessiloran-" + newUuid());
    // mkdir fails with EEXIST on a name clash instead of reusing an existing directory. A clash
    // retries with a new UUID, up to nine tries in all; any other errno throws at once.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST || attempt >= 8)
      throw fs::filesystem_error("cannot create the work directory", dir, std::error_code(errno, std::generic_category()));
  }
}

// Compares the normalised paths one component at a time. The child must start with every component
// of the parent and have at least one more, so pkg/a is inside pkg but pkg itself is not.
bool isInside(const fs::path& child, const fs::path& parent) {
  const fs::path c = child.lexically_normal();
  const fs::path p = parent.lexically_normal();
  auto ci = c.begin();
  for (auto pi = p.begin(); pi != p.end(); ++pi, ++ci) {
    if (pi->empty()) continue;  // trailing separator of the parent
    if (ci == c.end() || *ci != *pi) return false;
  }
  return ci != c.end();
}

void extract(const ImxContainer& container, const std::vector<std::string>& decoderEntries, const fs::path& work) {
  container.extractFile(TessiloranModel::kDitEntry, (work / "dmd2_run9.safetensors").string());
  container.extractFile(TessiloranModel::kWav2VecEntry, (work / "wav2vec2.safetensors").string());
  container.extractFile(TessiloranModel::kVaeEntry, (work / "vae_encoder.safetensors").string());
  container.extractFile(TessiloranModel::kRefLatentEntry, (work / "default_ref_latent.npy").string());
  // The position-convolution weight is optional and is copied only when the container has it.
  if (container.entries().count(TessiloranModel::kPosConvEntry))
    container.extractFile(TessiloranModel::kPosConvEntry, (work / "pos_conv_weight.npy").string());
  const fs::path package = work / TessiloranModel::kDecoderDirectory;
  for (const std::string& name : decoderEntries) {
    const auto rel = packageRelativePath(name);
    // Entries that packageRelativePath refuses, or that would land outside the package, are
    // skipped without failing the load.
    if (!rel) continue;
    const fs::path dest = package / *rel;
    if (!isInside(dest, package)) continue;
    fs::create_directories(dest.parent_path());
    container.extractFile(name, dest.string());
  }
}

}  // namespace

// An entry named exactly the prefix leaves an empty rest and gets nullopt.
std::optional<std::string> packageRelativePath(const std::string& entryName) {
  const std::string prefix = TessiloranModel::kDecoderPrefix;
  if (entryName.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rel = entryName.substr(prefix.size());
  if (rel.empty() || rel.find('\0') != std::string::npos || rel.front() == '/') return std::nullopt;
  size_t start = 0;
  // The loop condition start <= size also visits the text after a trailing slash, which is empty,
  // so "a/" is refused, as is "a//b" for its empty middle part.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    start = end + 1;
  }
  return rel;
}

// ---------------------------------------------------------------- errors

TessiloranModel::Error TessiloranModel::Error::wrongModelType(std::optional<std::string> found) {
  // The value is shown escaped: "tessiloran\u0000" must not read as "tessiloran".
  Error e(Kind::wrongModelType, "TessiloranModel: manifest.model_type=" + (found ? shownText(*found) : "<nil>") +
                                    kDash + "expected \"tessiloran\"");
  e.found_ = std::move(found);
  return e;
}

TessiloranModel::Error TessiloranModel::Error::missingWeight(const std::string& name) {
  Error e(Kind::missingWeight, "TessiloranModel: required weight entry missing" + std::string(kDash) + name);
  e.name_ = name;
  return e;
}

TessiloranModel::Error TessiloranModel::Error::extractionFailed(std::exception_ptr underlying) {
  Error e(Kind::extractionFailed,
          "TessiloranModel: weight extraction failed" + std::string(kDash) + describeError(underlying));
  e.underlying_ = std::move(underlying);
  return e;
}

TessiloranModel::Error TessiloranModel::Error::missingManifest() {
  return Error(Kind::missingManifest, "TessiloranModel: container has no manifest.json");
}

TessiloranModel::Error TessiloranModel::Error::invalidModelFile(const std::string& reason) {
  return Error(Kind::invalidModelFile, "TessiloranModel: invalid model file" + std::string(kDash) + reason);
}

// ---------------------------------------------------------------- loading

TessiloranModel TessiloranModel::load(const std::string& containerPath, int64_t nSteps) {
  // The system would open the path only up to its first NUL byte: another
  // file than the one named.
  if (containerPath.find('\0') != std::string::npos) {
    // Each NUL is shown as a backslash and a 0, so the message marks where the system would cut
    // the path.
    std::string shown;
    for (char c : containerPath) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    throw qv::FileError(EINVAL, shown, "path holds a NUL byte");
  }
  ImxContainer container(containerPath);
  // A missing manifest is reported before any other check.
  if (!container.manifest()) throw Error::missingManifest();
  const nlohmann::json& manifest = *container.manifest();
  auto type = manifest.find("model_type");
  // A missing or non-string model_type is reported as <nil>; a string of any other value is
  // reported escaped.
  if (type == manifest.end() || !type->is_string()) throw Error::wrongModelType(std::nullopt);
  if (type->get<std::string>() != "tessiloran") throw Error::wrongModelType(type->get<std::string>());
  for (const char* name : {kDitEntry, kWav2VecEntry, kVaeEntry, kRefLatentEntry})
    if (!container.entries().count(name)) throw Error::missingWeight(name);
  std::vector<std::string> decoderEntries;
  const std::string prefix = kDecoderPrefix;
  for (const auto& [name, entry] : container.entries())
    if (name.compare(0, prefix.size(), prefix) == 0) decoderEntries.push_back(name);
  // A container with no entry under the decoder prefix is reported as missing a weight named by
  // the prefix and an ellipsis.
  if (decoderEntries.empty()) throw Error::missingWeight(prefix + "\u2026");
  ModelConfig config;
  // Config errors become invalidModelFile while no work directory exists yet.
  try {
    config = modelConfigFromManifest(manifest);
  } catch (const ModelConfigError& e) {
    throw Error::invalidModelFile(e.what());
  }

  const fs::path work = makeWorkDirectory();
  try {
    extract(container, decoderEntries, work);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(work, ec);
    throw Error::extractionFailed(std::current_exception());
  }
  ModelPaths paths{(work / "dmd2_run9.safetensors").string(),
                   (work / "wav2vec2.safetensors").string(),
                   (work / "default_ref_latent.npy").string(),
                   (work / kDecoderDirectory).string(),
                   (work / "vae_encoder.safetensors").string(),
                   nSteps,
                   config};
  return TessiloranModel(work.string(), std::move(paths), manifest);
}

// The error_code overload of remove_all reports failure through ec instead of throwing, which the
// noexcept needs.
void TessiloranModel::cleanup() const noexcept {
  std::error_code ec;
  fs::remove_all(workDirectory_, ec);
}

}  // namespace qv::avatar
