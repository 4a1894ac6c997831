// The default scrambling key of data files and frame archives.
//
// The key is a deployment setting: QUORVALE_ENCRYPT_KEY in the environment
// replaces the built-in default. Either way it is 23 ASCII bytes, each a
// lowercase letter or an underscore, and it must equal the key the
// deployment's data was scrambled with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Name of the environment variable that holds the key.
inline constexpr const char* kEncryptKeyEnv = "QUORVALE_ENCRYPT_KEY";

// Length every key must have.
inline constexpr size_t kEncryptKeyLength = 23;

// The built-in default (the only place the value is spelled out).
inline constexpr std::string_view kDefaultEncryptKey = "quorvale_default_xorkey";

// Whether `key` has the required form.
bool is_valid_encrypt_key(std::string_view key) noexcept;

// The configured key: the environment variable when it is set and not empty,
// else the default. Throws std::invalid_argument (whose text never contains
// the key) when the variable's value has the wrong form.
std::string configured_encrypt_key();

}  // namespace qv
