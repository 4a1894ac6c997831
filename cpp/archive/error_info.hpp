// The archive core's failures as plain data, for callers that report them in
// their own terms (the Python module maps each kind to one exception).
#pragma once

#include <stdexcept>

#include "blob_archive.hpp"
#include "common/error_description.hpp"

namespace qv::archive {

struct ArchiveErrorInfo : ErrorDescription {
  enum Kind {
    BadMagic,         // detail: the bytes found where the magic belongs
    Corrupt,          // an unreadable archive (message)
    IndexOutOfRange,  // message
    ReaderClosed,
    Os,               // sys_errno, path
    InvalidArgument,  // message
    Overflow,         // message
    NoMemory,
    Other,            // message
  };
  Kind kind = Other;
};

// Describes the exception being handled; call it only inside a catch block.
inline ArchiveErrorInfo describe_archive_error() {
  return describe_handled_exception<ArchiveErrorInfo>([](ArchiveErrorInfo& info) {
    using K = ArchiveErrorInfo;
    try {
      throw;
    } catch (const qv::archive::BadMagic& e) {
      info.kind = K::BadMagic;
      info.detail = e.found;
    } catch (const UnsupportedVersion& e) {
      info.kind = K::Corrupt;
      info.message = e.what();
    } catch (const CorruptArchive& e) {
      info.kind = K::Corrupt;
      info.message = e.what();
    } catch (const qv::archive::IndexOutOfRange& e) {
      info.kind = K::IndexOutOfRange;
      info.message = e.what();
    } catch (const qv::archive::ReaderClosed&) {
      info.kind = K::ReaderClosed;
    } catch (const OsError& e) {
      info.kind = K::Os;
      info.sys_errno = e.err;
      info.path = e.path;
    } catch (const std::out_of_range& e) {
      info.kind = K::IndexOutOfRange;
      info.message = e.what();
    } catch (const std::overflow_error& e) {
      info.kind = K::Overflow;
      info.message = e.what();
    } catch (const std::logic_error& e) {  // invalid_argument, domain_error, length_error
      info.kind = K::InvalidArgument;
      info.message = e.what();
    }
  });
}

}  // namespace qv::archive
