// The container core's failures as plain data, for callers that report them
// in their own terms (the Python module maps each kind to one exception).
#pragma once

#include "common/error_description.hpp"
#include "file_io.hpp"
#include "imx.hpp"
#include "scramble_file.hpp"

namespace qv {

struct ContainerErrorInfo : ErrorDescription {
  enum Kind {
    File,          // a failed system call: sys_errno, path
    TooSmall,      // not even a container header
    LegacyFormat,  // a version-1 container
    BadMagic,      // detail: the four bytes found
    Format,        // any other container format error (message)
    SameFile,      // source and destination are one file
    EmptyKey,      // a non-empty chunk to scramble with an empty key
    NoMemory,
    Other,         // message
  };
  Kind kind = Other;
};

// Describes the exception being handled; call it only inside a catch block.
inline ContainerErrorInfo describe_container_error() {
  return describe_handled_exception<ContainerErrorInfo>([](ContainerErrorInfo& info) {
    using K = ContainerErrorInfo;
    try {
      throw;
    } catch (const FileError& e) {
      info.kind = K::File;
      info.sys_errno = e.sys_errno();
      info.path = e.path();
      info.message = e.reason();
    } catch (const imx::FormatError& e) {
      info.message = e.what();
      switch (e.kind()) {
        case imx::FormatError::Kind::TooSmall: info.kind = K::TooSmall; break;
        case imx::FormatError::Kind::LegacyFormat: info.kind = K::LegacyFormat; break;
        case imx::FormatError::Kind::BadMagic:
          info.kind = K::BadMagic;
          info.detail.assign(e.magic().begin(), e.magic().end());
          break;
        default: info.kind = K::Format; break;
      }
    } catch (const SameFileError& e) {
      info.kind = K::SameFile;
      info.message = e.what();
    } catch (const EmptyKeyError& e) {
      info.kind = K::EmptyKey;
      info.message = e.what();
    }
  });
}

}  // namespace qv
