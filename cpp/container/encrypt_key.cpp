/*
 * Checks whether a scrambling key has the required form and picks the key in effect. An
 * environment value that is set and not empty wins over the built-in default. A value of the wrong
 * form is rejected with an error that reports its length, but never its content.
 */
#include "encrypt_key.hpp"

#include <cstdlib>
#include <stdexcept>

namespace qv {

// Checked at compile time, so the default cannot fall out of step with the length that every key
// must have.
static_assert(kDefaultEncryptKey.size() == kEncryptKeyLength);

bool is_valid_encrypt_key(std::string_view key) noexcept {
  if (key.size() != kEncryptKeyLength) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

std::string configured_encrypt_key() {
  const char* env = std::getenv(kEncryptKeyEnv);
  // An empty variable counts as unset and falls back to the default instead of failing validation.
  if (env == nullptr || *env == '\0') return std::string(kDefaultEncryptKey);
  std::string_view value(env);
  if (!is_valid_encrypt_key(value)) {
    // Never echo the value: it is a secret.
    throw std::invalid_argument(std::string(kEncryptKeyEnv) + " must be exactly " +
                                std::to_string(kEncryptKeyLength) +
                                " ASCII characters, each a lowercase letter (a-z) or an underscore (got " +
                                std::to_string(value.size()) + " bytes" +
                                (value.size() == kEncryptKeyLength ? " with other characters" : "") + ")");
  }
  return std::string(value);
}

}  // namespace qv
