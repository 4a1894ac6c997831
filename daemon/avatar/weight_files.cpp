#include "avatar/weight_files.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "avatar/errors.hpp"

namespace qv::avatar {

namespace {

constexpr uint64_t kMaxHeaderBytes = 100u * 1024u * 1024u;
constexpr int kMaxDepth = 64;

[[noreturn]] void fail(const std::string& path, const std::string& why) {
  throw WeightFileError("weight file " + path + ": " + why);
}

// Minimal JSON value for the archive header.
struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool boolean = false;
  std::string text;      // string value, or the number's literal
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;
};

class JsonParser {
 public:
  explicit JsonParser(const std::string& s) : s_(s) {}
  bool parse(Json& out) {
    if (!value(out, 0)) return false;
    ws();
    return pos_ == s_.size();
  }

 private:
  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }
  bool literal(const char* word) {
    size_t n = std::strlen(word);
    if (s_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }
  bool string(std::string& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return false;
          unsigned cp = 0;
          for (int i = 0; i < 4; ++i) {
            char h = s_[pos_++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= h - '0';
            else if (h >= 'a' && h <= 'f') cp |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') cp |= h - 'A' + 10;
            else return false;
          }
          // Encode as UTF-8 (surrogates are kept as their own code units).
          if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool value(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ws();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') {
      out.kind = Json::Object;
      ++pos_;
      ws();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      while (true) {
        ws();
        std::string key;
        if (!string(key)) return false;
        ws();
        if (pos_ >= s_.size() || s_[pos_] != ':') return false;
        ++pos_;
        Json v;
        if (!value(v, depth + 1)) return false;
        out.members.emplace_back(std::move(key), std::move(v));
        ws();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == '}') {
          ++pos_;
          return true;
        }
        return false;
      }
    }
    if (c == '[') {
      out.kind = Json::Array;
      ++pos_;
      ws();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      while (true) {
        Json v;
        if (!value(v, depth + 1)) return false;
        out.items.push_back(std::move(v));
        ws();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == ']') {
          ++pos_;
          return true;
        }
        return false;
      }
    }
    if (c == '"') {
      out.kind = Json::String;
      return string(out.text);
    }
    if (literal("true")) {
      out.kind = Json::Bool;
      out.boolean = true;
      return true;
    }
    if (literal("false")) {
      out.kind = Json::Bool;
      return true;
    }
    if (literal("null")) return true;
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                                s_[pos_] == 'e' || s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-'))
      ++pos_;
    if (pos_ == start) return false;
    out.kind = Json::Number;
    out.text = s_.substr(start, pos_ - start);
    return true;
  }
  const std::string& s_;
  size_t pos_ = 0;
};

// A non-negative integer literal, or nullopt.
std::optional<uint64_t> asUInt(const Json& j) {
  if (j.kind != Json::Number || j.text.empty() || j.text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : j.text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Bytes per element of the element types MLX's safetensors loader takes
// (0 for any other, F64 included).
uint64_t safetensorsItemSize(const std::string& dtype) {
  static const std::map<std::string, uint64_t> sizes = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"U16", 2}, {"I16", 2}, {"F16", 2}, {"BF16", 2},
      {"U32", 4},  {"I32", 4}, {"F32", 4}, {"U64", 8}, {"I64", 8}, {"C64", 8}};
  auto it = sizes.find(dtype);
  return it == sizes.end() ? 0 : it->second;
}

uint64_t fileSize(std::ifstream& f) {
  f.seekg(0, std::ios::end);
  std::streamoff n = f.tellg();
  f.seekg(0, std::ios::beg);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

bool mulChecked(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Checks that the `count` booleans at byte `offset` of the file are all 0 or
// 1: MLX takes any other byte as a boolean whose value depends on how it is
// used later.
void checkBooleans(std::ifstream& f, const std::string& path, const std::string& what, uint64_t offset,
                   uint64_t count) {
  f.clear();
  f.seekg(static_cast<std::streamoff>(offset));
  char buf[1 << 16];
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof buf));
    if (!f.read(buf, static_cast<std::streamsize>(n))) fail(path, "cannot read " + what);
    for (size_t i = 0; i < n; ++i)
      if (buf[i] != 0 && buf[i] != 1) fail(path, what + " holds a boolean that is neither 0 nor 1");
    count -= n;
  }
}

// Bytes per element of a .npy element type that MLX's loader takes
// ("<f4", "|b1", ">i2", ...), or 0: text, bytes, void, object, and numbers
// MLX has no type for (complex128, float128) are not weights.
uint64_t npyItemSize(const std::string& descr) {
  static const std::map<std::string, uint64_t> sizes = {
      {"b1", 1}, {"i1", 1}, {"u1", 1}, {"i2", 2}, {"u2", 2}, {"f2", 2}, {"i4", 4}, {"u4", 4},
      {"f4", 4}, {"i8", 8}, {"u8", 8}, {"f8", 8}, {"c8", 8}};
  std::string type = descr;
  if (!type.empty() && (type[0] == '<' || type[0] == '>' || type[0] == '|' || type[0] == '=')) type.erase(0, 1);
  auto it = sizes.find(type);
  return it == sizes.end() ? 0 : it->second;
}

}  // namespace

std::vector<WeightFileEntry> checkSafetensorsFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail(path, "cannot be opened");
  const uint64_t size = fileSize(f);
  if (size < 8) fail(path, "shorter than the 8-byte header length");
  unsigned char lenBytes[8];
  if (!f.read(reinterpret_cast<char*>(lenBytes), 8)) fail(path, "cannot read the header length");
  uint64_t headerLen = 0;
  for (int i = 7; i >= 0; --i) headerLen = (headerLen << 8) | lenBytes[i];
  if (headerLen > size - 8) fail(path, "header length beyond the end of the file");
  if (headerLen > kMaxHeaderBytes) fail(path, "header larger than 100 MB");
  std::string header(headerLen, '\0');
  if (headerLen && !f.read(header.data(), static_cast<std::streamsize>(headerLen)))
    fail(path, "cannot read the header");
  Json root;
  JsonParser parser(header);
  if (!parser.parse(root) || root.kind != Json::Object) fail(path, "header is not a JSON object");
  const uint64_t dataSize = size - 8 - headerLen;
  std::vector<WeightFileEntry> entries;
  struct Range {
    uint64_t begin, end;
    std::string name;
  };
  std::vector<Range> ranges;
  for (const auto& [name, value] : root.members) {
    if (name == "__metadata__") {
      if (value.kind == Json::Null) continue;  // what MLX's own writer stores for no metadata
      if (value.kind != Json::Object) fail(path, "metadata is not an object");
      for (const auto& [k, v] : value.members)
        if (v.kind != Json::String) fail(path, "metadata value of '" + k + "' is not text");
      continue;
    }
    if (value.kind != Json::Object) fail(path, "entry '" + name + "' is not an object");
    const Json* dtype = nullptr;
    const Json* shape = nullptr;
    const Json* offsets = nullptr;
    for (const auto& [k, v] : value.members) {
      if (k == "dtype") dtype = &v;
      else if (k == "shape") shape = &v;
      else if (k == "data_offsets") offsets = &v;
    }
    if (!dtype || dtype->kind != Json::String) fail(path, "entry '" + name + "' has no element type");
    const uint64_t itemSize = safetensorsItemSize(dtype->text);
    if (itemSize == 0) fail(path, "entry '" + name + "' has unsupported element type " + dtype->text);
    if (!shape || shape->kind != Json::Array) fail(path, "entry '" + name + "' has no shape");
    if (!offsets || offsets->kind != Json::Array || offsets->items.size() != 2)
      fail(path, "entry '" + name + "' has no data offsets");
    WeightFileEntry entry{name, dtype->text, {}};
    uint64_t bytes = itemSize;
    for (const Json& d : shape->items) {
      auto v = asUInt(d);
      if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        fail(path, "entry '" + name + "' has an invalid dimension");
      if (!mulChecked(bytes, *v, bytes)) fail(path, "entry '" + name + "' is too large");
      entry.shape.push_back(static_cast<int64_t>(*v));
    }
    auto begin = asUInt(offsets->items[0]);
    auto end = asUInt(offsets->items[1]);
    if (!begin || !end || *begin > *end) fail(path, "entry '" + name + "' has invalid data offsets");
    if (*end > dataSize) fail(path, "entry '" + name + "' lies beyond the end of the file");
    if (*end - *begin != bytes) fail(path, "entry '" + name + "' byte range does not match its shape");
    if (dtype->text == "BOOL") checkBooleans(f, path, "entry '" + name + "'", 8 + headerLen + *begin, bytes);
    if (*end > *begin) ranges.push_back({*begin, *end, name});
    entries.push_back(std::move(entry));
  }
  // Every array has bytes of its own: two entries sharing bytes would load
  // as two arrays made of the same data.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].begin < ranges[i - 1].end)
      fail(path, "entries '" + ranges[i - 1].name + "' and '" + ranges[i].name + "' share bytes");
  return entries;
}

WeightFileEntry checkNpyFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail(path, "cannot be opened");
  const uint64_t size = fileSize(f);
  char magic[8];
  if (size < 10 || !f.read(magic, 8) || std::memcmp(magic, "\x93NUMPY", 6) != 0) fail(path, "not a .npy file");
  const int major = static_cast<unsigned char>(magic[6]);
  uint64_t headerLen = 0;
  uint64_t prefix = 0;
  if (major == 1) {
    unsigned char b[2];
    if (!f.read(reinterpret_cast<char*>(b), 2)) fail(path, "truncated header");
    headerLen = b[0] | (b[1] << 8);
    prefix = 10;
  } else if (major == 2) {
    unsigned char b[4];
    if (!f.read(reinterpret_cast<char*>(b), 4)) fail(path, "truncated header");
    headerLen = b[0] | (b[1] << 8) | (static_cast<uint64_t>(b[2]) << 16) | (static_cast<uint64_t>(b[3]) << 24);
    prefix = 12;
  } else {
    fail(path, "unsupported .npy version");
  }
  if (headerLen > size - prefix || headerLen > kMaxHeaderBytes) fail(path, "header beyond the end of the file");
  std::string header(headerLen, '\0');
  if (headerLen && !f.read(header.data(), static_cast<std::streamsize>(headerLen))) fail(path, "truncated header");
  auto field = [&](const char* key) -> size_t {
    size_t p = header.find(std::string("'") + key + "'");
    if (p == std::string::npos) fail(path, std::string("header lacks '") + key + "'");
    p = header.find(':', p);
    if (p == std::string::npos) fail(path, "malformed header");
    return p + 1;
  };
  WeightFileEntry entry{"", "", {}};
  size_t p = field("descr");
  size_t q1 = header.find('\'', p);
  size_t q2 = q1 == std::string::npos ? q1 : header.find('\'', q1 + 1);
  if (q2 == std::string::npos) fail(path, "malformed element type");
  entry.dtype = header.substr(q1 + 1, q2 - q1 - 1);
  const uint64_t itemSize = npyItemSize(entry.dtype);
  if (itemSize == 0) fail(path, "unsupported element type " + entry.dtype);
  p = field("shape");
  size_t open = header.find('(', p);
  size_t close = open == std::string::npos ? open : header.find(')', open);
  if (close == std::string::npos) fail(path, "malformed shape");
  uint64_t bytes = itemSize;
  std::string dims = header.substr(open + 1, close - open - 1);
  size_t i = 0;
  while (i < dims.size()) {
    while (i < dims.size() && (dims[i] == ' ' || dims[i] == ',')) ++i;
    if (i >= dims.size()) break;
    uint64_t v = 0;
    size_t digits = 0;
    while (i < dims.size() && std::isdigit(static_cast<unsigned char>(dims[i]))) {
      if (++digits > 10) fail(path, "dimension too large");
      v = v * 10 + static_cast<uint64_t>(dims[i++] - '0');
    }
    if (digits == 0 || v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      fail(path, "malformed shape");
    if (!mulChecked(bytes, v, bytes)) fail(path, "array too large");
    entry.shape.push_back(static_cast<int64_t>(v));
  }
  if (bytes > size - prefix - headerLen) fail(path, "data shorter than the shape needs");
  if (entry.dtype.back() == '1' && entry.dtype[entry.dtype.size() - 2] == 'b')
    checkBooleans(f, path, "the array", prefix + headerLen, bytes);
  return entry;
}

}  // namespace qv::avatar
