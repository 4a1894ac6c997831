/*
 * Implements the frame codec: reading takes a 4-byte big-endian length, checks it against its
 * limit, then reads that many bytes, once for the header and once for the payload. Request headers
 * are parsed only after a nesting-depth check. Replies are built by beginFrame as a single buffer
 * holding both length prefixes and the header; the caller appends the payload and hands the whole
 * buffer to writeAll. The remaining functions build the IpcError texts and the POSIX DomainError.
 */
#include "ipc_frame.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "avatar/json_depth.hpp"
#include "domain_error.hpp"

namespace qv::daemon {

// The error code is kept as the DomainError's code, with strerror's text as its message.
DomainError posixError(int err) { return DomainError("POSIX", err, std::strerror(err)); }

}  // namespace qv::daemon

namespace qv::daemon::ipc {

IpcError IpcError::headerTooLarge(uint32_t n) {
  return IpcError(Kind::headerTooLarge,
                  "IPC: header_len " + std::to_string(n) + " exceeds max " + std::to_string(kMaxHeaderLen));
}

IpcError IpcError::payloadTooLarge(uint32_t n) {
  return IpcError(Kind::payloadTooLarge,
                  "IPC: payload_len " + std::to_string(n) + " exceeds max " + std::to_string(kMaxPayloadLen));
}

IpcError IpcError::invalidJSON(const std::string& underlying) {
  return IpcError(Kind::invalidJSON, "IPC: invalid JSON header \u2014 " + underlying);
}

IpcError IpcError::writeFailed(const std::string& underlying) {
  return IpcError(Kind::writeFailed, "IPC: write failed \u2014 " + underlying);
}

IpcError IpcError::eof() { return IpcError(Kind::eof, "IPC: unexpected EOF"); }

std::vector<uint8_t> readExactly(int fd, size_t count) {
  std::vector<uint8_t> out;
  // Returns before any read, so a zero-length header or payload never touches the descriptor.
  if (count == 0) return out;
  out.resize(count);
  size_t have = 0;
  while (have < count) {
    ssize_t got = ::read(fd, out.data() + have, count - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw posixError(errno);
    }
    // A read of 0 bytes is end of input, even partway through: a length prefix that gets 2 of its
    // 4 bytes and then ends throws eof.
    if (got == 0) throw IpcError::eof();
    have += static_cast<size_t>(got);
  }
  return out;
}

uint32_t readUInt32BE(int fd) {
  std::vector<uint8_t> b = readExactly(fd, 4);
  // The first byte is most significant: the bytes 00 00 01 02 give 258.
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

RawFrame readFrame(int fd) {
  RawFrame frame;
  uint32_t headerLen = readUInt32BE(fd);
  // Checked before the header is read or allocated; the limit is inclusive, so 0x100000 is read
  // and 0x100001 throws.
  if (headerLen > kMaxHeaderLen) throw IpcError::headerTooLarge(headerLen);
  frame.header = readExactly(fd, headerLen);
  uint32_t payloadLen = readUInt32BE(fd);
  if (payloadLen > kMaxPayloadLen) throw IpcError::payloadTooLarge(payloadLen);
  frame.payload = readExactly(fd, payloadLen);
  return frame;
}

ParsedHeader parseHeader(const std::vector<uint8_t>& bytes) {
  ParsedHeader out;
  // The depth scan runs before Json::parse, so a deeply nested header is refused before the parser
  // descends into it.
  if (avatar::jsonNestingDepth(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), kMaxHeaderDepth) > kMaxHeaderDepth) {
    out.error = "JSON nesting deeper than " + std::to_string(kMaxHeaderDepth) + " levels";
    return out;
  }
  Json value;
  try {
    value = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    out.error = e.what();
    return out;
  }
  if (value.is_object()) {
    out.object = std::move(value);
  } else if (!value.is_array()) {
    out.error = "JSON text did not start with an array or an object";
    return out;
  }
  out.ok = true;
  return out;
}

std::string opOf(const Json& header) {
  auto it = header.find("op");
  // A missing "op", or a non-string one such as {"op":5}, gives "".
  if (it != header.end() && it->is_string()) return it->get<std::string>();
  return std::string();
}

std::string serializeHeader(const Json& header) {
  try {
    return header.dump();
  } catch (const Json::exception& e) {
    throw IpcError::invalidJSON(e.what());
  }
}

namespace {

void putU32BE(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

}  // namespace

std::vector<uint8_t> beginFrame(const Json& header, size_t payloadLen) {
  std::string json = serializeHeader(header);
  // Without these checks, the uint32_t casts below would silently wrap: a length of 2^32 would be
  // written as 0.
  constexpr size_t kMax32 = 0xFFFFFFFFu;
  if (json.size() > kMax32)
    throw IpcError::writeFailed(
        DomainError("IPCFrame", 1, "header of " + std::to_string(json.size()) + " bytes does not fit in 32 bits")
            .what());
  if (payloadLen > kMax32)
    throw IpcError::writeFailed(
        DomainError("IPCFrame", 2, "payload of " + std::to_string(payloadLen) + " bytes does not fit in 32 bits")
            .what());
  std::vector<uint8_t> buf;
  // Space for the payload is reserved up front, so the caller's append does not reallocate.
  buf.reserve(json.size() + payloadLen + 8);
  putU32BE(buf, uint32_t(json.size()));
  buf.insert(buf.end(), json.begin(), json.end());
  putU32BE(buf, uint32_t(payloadLen));
  return buf;
}

void writeAll(int fd, const std::vector<uint8_t>& buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IpcError::writeFailed(posixError(errno).what());
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace qv::daemon::ipc
