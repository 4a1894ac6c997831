// The error in flight from a call into the clip-data cores, told apart for a
// binding that turns it into its own exception: which core raised it, the
// core's error kind, the errno of a failed file operation and the text.
// Plain C++; call current_core_error() only inside a catch block.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "facedata.hpp"
#include "imaging/imaging.hpp"

namespace qv::clipdata {

enum class CoreErrorSource { FaceData, Imaging, NoMemory, Other };

struct CoreError {
  CoreErrorSource source = CoreErrorSource::Other;
  int kind = 0;       // facedata::ErrorKind or imaging::ErrorKind, as an integer
  int sys_errno = 0;  // imaging kIo errors only
  std::string message;
};

inline CoreError current_core_error() {
  CoreError r;
  try {
    throw;
  } catch (const facedata::Error& e) {
    r = {CoreErrorSource::FaceData, static_cast<int>(e.kind()), 0, e.what()};
  } catch (const imaging::Error& e) {
    r = {CoreErrorSource::Imaging, static_cast<int>(e.kind()), e.sys_errno(), e.what()};
  } catch (const std::bad_alloc&) {
    r = {CoreErrorSource::NoMemory, 0, 0, "out of memory"};
  } catch (const std::exception& e) {
    r = {CoreErrorSource::Other, 0, 0, e.what()};
  } catch (...) {
    r = {CoreErrorSource::Other, 0, 0, "unknown error"};
  }
  return r;
}

}  // namespace qv::clipdata
