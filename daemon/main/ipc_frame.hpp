// The framed protocol between the daemon and its parent. A frame is
//   u32 BE header_len | header (UTF-8 JSON object) | u32 BE payload_len | payload
// in both directions, frames back to back. Requests name their operation in
// "op", replies their kind in "type"; header values are strings and integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::daemon::ipc {

using Json = nlohmann::json;  // objects keep their keys sorted (std::map)

inline constexpr uint32_t kMaxHeaderLen = 0x100000;    // 1 MiB, inclusive
inline constexpr uint32_t kMaxPayloadLen = 0x4000000;  // 64 MiB, inclusive
// Deepest nesting of arrays and objects that a header may have.
inline constexpr int kMaxHeaderDepth = 512;

// Failures of the codec; what() is the text that goes into an "error" reply.
class IpcError : public std::exception {
 public:
  enum class Kind { headerTooLarge, payloadTooLarge, invalidJSON, writeFailed, eof };

  static IpcError headerTooLarge(uint32_t n);
  static IpcError payloadTooLarge(uint32_t n);
  static IpcError invalidJSON(const std::string& underlying);
  static IpcError writeFailed(const std::string& underlying);
  static IpcError eof();

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  IpcError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Reads exactly `count` bytes from `fd`. A count of 0 touches nothing. The
// end of input anywhere throws IpcError::eof(); a failing read throws the
// system's error (a DomainError of domain "POSIX"), not wrapped.
std::vector<uint8_t> readExactly(int fd, size_t count);
uint32_t readUInt32BE(int fd);

struct RawFrame {
  std::vector<uint8_t> header;
  std::vector<uint8_t> payload;
};

// Reads one whole frame within the limits (headerTooLarge / payloadTooLarge
// are thrown before the oversized part is read).
RawFrame readFrame(int fd);

// The outcome of parsing a request header.
struct ParsedHeader {
  bool ok = false;
  Json object = Json::object();  // the header; empty when the top level is an array
  std::string error;             // why the header is not JSON (when !ok)
};

// Parses a request header: valid JSON whose top level is an object or an
// array (an array counts as an empty object). Anything else, the empty
// header included, is not JSON.
ParsedHeader parseHeader(const std::vector<uint8_t>& bytes);

// The request's operation: "op" when it is a string, else "".
std::string opOf(const Json& header);

// Serialises a reply header: sorted keys, no whitespace. Throws
// IpcError::invalidJSON when it cannot be serialised (text that is not UTF-8).
std::string serializeHeader(const Json& header);

// Starts a frame buffer for `header` and a payload of `payloadLen` bytes:
// the buffer holds both length prefixes and the header, with capacity
// reserved for the payload, which the caller appends. Throws invalidJSON, or
// writeFailed when a length does not fit in 32 bits.
std::vector<uint8_t> beginFrame(const Json& header, size_t payloadLen);

// Writes a whole buffer to `fd` (retrying short writes); throws writeFailed.
void writeAll(int fd, const std::vector<uint8_t>& buffer);

}  // namespace qv::daemon::ipc
