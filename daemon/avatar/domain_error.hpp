// Errors of components that have no error type of their own: a domain named
// after the component, an integer code and a description. Their text
// (what()), wherever it reaches a reply, is "<domain> error <code>:
// <description>"; a component that quotes such an error inside its own text
// quotes description(). Header-only: the daemon's protocol side uses it
// without the model library.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qv::avatar {

class DomainError : public std::runtime_error {
 public:
  DomainError(std::string domain, int64_t code, std::string description)
      : std::runtime_error(domain + " error " + std::to_string(code) + ": " + description),
        domain_(std::move(domain)),
        code_(code),
        description_(std::move(description)) {}

  const std::string& domain() const noexcept { return domain_; }
  int64_t code() const noexcept { return code_; }
  const std::string& description() const noexcept { return description_; }

 private:
  std::string domain_;
  int64_t code_;
  std::string description_;
};

}  // namespace qv::avatar
