// The imaging core's failures as plain data, for callers that report them in
// their own terms (the Python modules map each kind to one exception).
#pragma once

#include "common/error_description.hpp"
#include "imaging.hpp"

namespace qv::imaging {

struct ImagingErrorInfo : ErrorDescription {
  enum Kind {
    InvalidArgument,  // message
    BadData,          // message
    Io,               // sys_errno, message
    NoMemory,
    Other,            // message
  };
  Kind kind = Other;
};

// Fills `info` for an imaging::Error; the kinds line up one to one.
inline void describe_imaging(const Error& e, ImagingErrorInfo& info) {
  using K = ImagingErrorInfo;
  info.message = e.what();
  info.sys_errno = e.sys_errno();
  switch (e.kind()) {
    case ErrorKind::kInvalidArgument: info.kind = K::InvalidArgument; break;
    case ErrorKind::kBadData: info.kind = K::BadData; break;
    case ErrorKind::kIo: info.kind = K::Io; break;
  }
}

// Describes the exception being handled; call it only inside a catch block.
inline ImagingErrorInfo describe_imaging_error() {
  return describe_handled_exception<ImagingErrorInfo>([](ImagingErrorInfo& info) {
    try {
      throw;
    } catch (const Error& e) {
      describe_imaging(e, info);
    }
  });
}

}  // namespace qv::imaging
