// Errors that have no type of their own: a domain named after the component,
// an integer code and a description. Their text, wherever it reaches a
// reply, is "<domain> error <code>: <description>".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qv::daemon {

class DomainError : public std::runtime_error {
 public:
  DomainError(std::string domain, int64_t code, std::string description)
      : std::runtime_error(domain + " error " + std::to_string(code) + ": " + description),
        domain_(std::move(domain)),
        code_(code),
        description_(std::move(description)) {}

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const std::string& description() const { return description_; }

 private:
  std::string domain_;
  int64_t code_;
  std::string description_;
};

// An error of the operating system (errno) as a DomainError of domain "POSIX".
DomainError posixError(int err);

}  // namespace qv::daemon
