// The decoding layer's failures as plain data, for callers that report them
// in their own terms (the Python module maps each kind to one exception).
#pragma once

#include <cstdint>

#include "clip_input.hpp"
#include "common/error_description.hpp"
#include "sequential_reader.hpp"

namespace qv::decode {

struct DecodeErrorInfo : ErrorDescription {
  enum Kind {
    System,         // sys_errno, path (may be empty)
    InvalidData,    // message
    NoVideoStream,  // message
    Range,          // message
    EmptyKey,       // message
    TooLarge,       // message
    Codec,          // message
    OutOfFrames,    // index, message (a note, may be empty)
    EndOfClip,
    NoMemory,
    Other,          // message
  };
  Kind kind = Other;
  int64_t index = 0;
};

// Describes the exception being handled; call it only inside a catch block.
inline DecodeErrorInfo describe_decode_error() {
  return describe_handled_exception<DecodeErrorInfo>([](DecodeErrorInfo& info) {
    using K = DecodeErrorInfo;
    try {
      throw;
    } catch (const Error& e) {
      info.message = e.what();
      info.sys_errno = e.sys_errno();
      info.path = e.filename();
      switch (e.kind()) {
        case ErrorKind::System: info.kind = K::System; break;
        case ErrorKind::InvalidData: info.kind = K::InvalidData; break;
        case ErrorKind::NoVideoStream: info.kind = K::NoVideoStream; break;
        case ErrorKind::Range: info.kind = K::Range; break;
        case ErrorKind::EmptyKey: info.kind = K::EmptyKey; break;
        case ErrorKind::TooLarge: info.kind = K::TooLarge; break;
        case ErrorKind::Codec: info.kind = K::Codec; break;
      }
    } catch (const qv::decode::OutOfFrames& e) {
      info.kind = K::OutOfFrames;
      info.index = e.index;
      info.message = e.note;
    } catch (const qv::decode::EndOfClip&) {
      info.kind = K::EndOfClip;
    }
  });
}

}  // namespace qv::decode
