// The archive core's failures as plain data, for callers that report them in
// their own terms (the Python module maps each kind to one exception).
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "blob_archive.hpp"

namespace qv::archive {

struct ArchiveErrorInfo {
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
  int sys_errno = 0;
  std::string path;
  std::string detail;
  std::string message;
};

// Describes the exception being handled; call it only inside a catch block.
inline ArchiveErrorInfo describe_archive_error() {
  using K = ArchiveErrorInfo;
  ArchiveErrorInfo info;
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
  } catch (const std::bad_alloc&) {
    info.kind = K::NoMemory;
  } catch (const std::out_of_range& e) {
    info.kind = K::IndexOutOfRange;
    info.message = e.what();
  } catch (const std::overflow_error& e) {
    info.kind = K::Overflow;
    info.message = e.what();
  } catch (const std::logic_error& e) {  // invalid_argument, domain_error, length_error
    info.kind = K::InvalidArgument;
    info.message = e.what();
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
    info.message = "unknown error";
  }
  return info;
}

}  // namespace qv::archive
