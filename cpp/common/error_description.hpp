// What the C++ cores tell their bindings about a failure, as plain data: each
// core's error-info type adds its own `Kind` (with `NoMemory` and `Other`
// among the kinds) to these fields and describes its own exception types;
// describe_handled_exception() does the rest the same way for every core.
#pragma once

#include <exception>
#include <new>
#include <string>

namespace qv {

struct ErrorDescription {
  int sys_errno = 0;
  std::string path;
  std::string detail;
  std::string message;
};

// Describes the exception being handled; call it only inside a catch block.
// `describe_own(info)` rethrows it and fills `info` for the core's own
// exception types, letting any other one pass. What passes is memory
// exhaustion (kind NoMemory), another standard exception (its text, kind
// Other) or anything else ("unknown error", kind Other).
template <class Info, class DescribeOwn>
Info describe_handled_exception(DescribeOwn&& describe_own) {
  Info info;
  try {
    describe_own(info);
  } catch (const std::bad_alloc&) {
    info.kind = Info::NoMemory;
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
    info.message = "unknown error";
  }
  return info;
}

}  // namespace qv
