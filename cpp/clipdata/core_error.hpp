// The clip-data cores' failures as plain data: the face-data reader's and
// the imaging core's errors folded into one list of kinds, for a binding
// that turns each kind into its own exception. Plain C++; call
// describe_core_error() only inside a catch block.
#pragma once

#include <cerrno>

#include "common/error_description.hpp"
#include "facedata.hpp"
#include "imaging/imaging.hpp"

namespace qv::clipdata {

struct CoreErrorInfo : ErrorDescription {
  enum Kind {
    // face data (message; sys_errno for the first two)
    FileNotFound,
    PermissionDenied,
    FaceDataOpen,
    EntryNotFound,
    FaceDataRead,
    WrongType,
    Limit,
    // imaging (message; sys_errno for Io)
    InvalidArgument,
    BadData,
    Io,
    NoMemory,
    Other,  // message
  };
  Kind kind = Other;
};

inline CoreErrorInfo describe_core_error() {
  return describe_handled_exception<CoreErrorInfo>([](CoreErrorInfo& info) {
    using K = CoreErrorInfo;
    try {
      throw;
    } catch (const facedata::Error& e) {
      info.message = e.what();
      switch (e.kind()) {
        case facedata::ErrorKind::FileNotFound:
          info.kind = K::FileNotFound;
          info.sys_errno = ENOENT;
          break;
        case facedata::ErrorKind::PermissionDenied:
          info.kind = K::PermissionDenied;
          info.sys_errno = EACCES;
          break;
        case facedata::ErrorKind::Open: info.kind = K::FaceDataOpen; break;
        case facedata::ErrorKind::NotFound: info.kind = K::EntryNotFound; break;
        case facedata::ErrorKind::Read: info.kind = K::FaceDataRead; break;
        case facedata::ErrorKind::Type: info.kind = K::WrongType; break;
        case facedata::ErrorKind::Limit: info.kind = K::Limit; break;
      }
    } catch (const imaging::Error& e) {
      info.message = e.what();
      info.sys_errno = e.sys_errno();
      switch (e.kind()) {
        case imaging::ErrorKind::kInvalidArgument: info.kind = K::InvalidArgument; break;
        case imaging::ErrorKind::kBadData: info.kind = K::BadData; break;
        case imaging::ErrorKind::kIo: info.kind = K::Io; break;
      }
    }
  });
}

}  // namespace qv::clipdata
