#include "avatar/weight_files.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "avatar/errors.hpp"
#include "avatar/json_depth.hpp"

namespace qv::avatar {

namespace {

constexpr uint64_t kMaxHeaderBytes = 100u * 1024u * 1024u;
constexpr int kMaxDepth = 64;  // nesting levels of a safetensors header

[[noreturn]] void fail(const std::string& path, const std::string& why) {
  throw WeightFileError("weight file " + path + ": " + why);
}

// The archive header is JSON, parsed with nlohmann-json (the parser MLX's
// own loader uses). Where the library accepts what a weight file must not
// hold, it is configured here rather than trusted:
//   - an object that repeats a key: the library keeps the last value
//     without a word; a header that describes an array (or one of its
//     fields) twice is malformed, and which one its writer meant is a
//     guess, so a first pass over the text (KeyCheck) refuses it. That pass
//     also keeps the order of the entries, which the library's objects (sorted
//     maps) do not. Neither the library's parser callback nor its
//     insertion-ordered objects serve here: both take time quadratic in the
//     number of keys of an object;
//   - deep nesting: parsing does not recurse, but copying and printing the
//     value do, once per level; headers nested deeper than kMaxDepth are
//     refused before parsing (jsonNestingDepth);
//   - numbers: the library takes fractions, exponents, negative zero and
//     integers beyond 64 bits (as floating-point values); dimensions and
//     offsets must be unsigned integers (asUInt), so all of those are refused.
// Text that is not UTF-8 and unpaired surrogate escapes the library refuses
// by default.
using Json = nlohmann::json;

// Thrown by KeyCheck for an object that repeats a key.
struct RepeatedKey {
  std::string key;
};

// A pass over the header's text that refuses an object repeating a key and
// lists the top-level keys in the order the text gives them.
class KeyCheck : public nlohmann::json_sax<Json> {
 public:
  std::vector<std::string> order;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool start_object(std::size_t) override {
    open_.emplace_back();
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool key(string_t& key) override {
    if (!open_.back().insert(key).second) throw RepeatedKey{key};
    if (open_.size() == 1) order.push_back(key);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) override { return false; }

 private:
  std::vector<std::set<std::string>> open_;  // the keys of every object being read
};

// A non-negative integer, or nullopt.
std::optional<uint64_t> asUInt(const Json& j) {
  if (!j.is_number_unsigned()) return std::nullopt;
  return j.get<uint64_t>();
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
  if (jsonNestingDepth(header, kMaxDepth) > kMaxDepth)
    fail(path, "header nested deeper than " + std::to_string(kMaxDepth) + " levels");
  KeyCheck keys;
  try {
    if (!Json::sax_parse(header, &keys)) fail(path, "header is not a JSON object");
  } catch (const RepeatedKey& r) {
    fail(path, "header repeats the key '" + r.key + "'");
  }
  const Json root = Json::parse(header);  // text the first pass has taken
  if (!root.is_object()) fail(path, "header is not a JSON object");
  const uint64_t dataSize = size - 8 - headerLen;
  std::vector<WeightFileEntry> entries;
  struct Range {
    uint64_t begin, end;
    std::string name;
  };
  std::vector<Range> ranges;
  for (const std::string& name : keys.order) {
    const Json& value = root.at(name);
    if (name == "__metadata__") {
      if (value.is_null()) continue;  // what MLX's own writer stores for no metadata
      if (!value.is_object()) fail(path, "metadata is not an object");
      for (const auto& [k, v] : value.items())
        if (!v.is_string()) fail(path, "metadata value of '" + k + "' is not text");
      continue;
    }
    if (!value.is_object()) fail(path, "entry '" + name + "' is not an object");
    const auto dtype = value.find("dtype");
    const auto shape = value.find("shape");
    const auto offsets = value.find("data_offsets");
    if (dtype == value.end() || !dtype->is_string()) fail(path, "entry '" + name + "' has no element type");
    const std::string& dtypeText = dtype->get_ref<const std::string&>();
    const uint64_t itemSize = safetensorsItemSize(dtypeText);
    if (itemSize == 0) fail(path, "entry '" + name + "' has unsupported element type " + dtypeText);
    if (shape == value.end() || !shape->is_array()) fail(path, "entry '" + name + "' has no shape");
    if (offsets == value.end() || !offsets->is_array() || offsets->size() != 2)
      fail(path, "entry '" + name + "' has no data offsets");
    WeightFileEntry entry{name, dtypeText, {}};
    uint64_t bytes = itemSize;
    for (const Json& d : *shape) {
      auto v = asUInt(d);
      if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        fail(path, "entry '" + name + "' has an invalid dimension");
      if (!mulChecked(bytes, *v, bytes)) fail(path, "entry '" + name + "' is too large");
      entry.shape.push_back(static_cast<int64_t>(*v));
    }
    auto begin = asUInt((*offsets)[0]);
    auto end = asUInt((*offsets)[1]);
    if (!begin || !end || *begin > *end) fail(path, "entry '" + name + "' has invalid data offsets");
    if (*end > dataSize) fail(path, "entry '" + name + "' lies beyond the end of the file");
    if (*end - *begin != bytes) fail(path, "entry '" + name + "' byte range does not match its shape");
    if (dtypeText == "BOOL") checkBooleans(f, path, "entry '" + name + "'", 8 + headerLen + *begin, bytes);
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
  // The header is a Python dictionary literal in ASCII. MLX's reader does not
  // parse it: it takes the element type from fixed header offsets 11 to 13,
  // the order flag from offset 34 and the shape from between the last pair
  // of parentheses, stepping over ", " after each dimension. So the header
  // must have the layout NumPy and MLX write, `{'descr': '<f4',
  // 'fortran_order': False, 'shape': (2, 3), }`, and it is read here the way
  // MLX reads it; anything else would be misread or fail inside MLX with a
  // text that says nothing about the file.
  for (size_t k = 0; k < header.size(); ++k) {
    const auto c = static_cast<unsigned char>(header[k]);
    if ((c < 0x20 || c > 0x7e) && c != '\n') {
      static const char* hex = "0123456789abcdef";
      fail(path, std::string("header holds a byte that is not ASCII text: 0x") + hex[c >> 4] + hex[c & 15] +
                     " at file offset " + std::to_string(prefix + k));
    }
  }
  const std::string typeKey = "{'descr': '";
  if (header.compare(0, typeKey.size(), typeKey) != 0)
    fail(path, "header does not begin with the element type ({'descr': ...)");
  WeightFileEntry entry{"", "", {}};
  const size_t typeEnd = header.find('\'', typeKey.size());
  if (typeEnd == std::string::npos) fail(path, "malformed element type");
  entry.dtype = header.substr(typeKey.size(), typeEnd - typeKey.size());
  const uint64_t itemSize = entry.dtype.size() == 3 ? npyItemSize(entry.dtype) : 0;
  if (itemSize == 0) fail(path, "unsupported element type " + entry.dtype);
  const std::string orderKey = "', 'fortran_order': ";
  if (header.compare(typeEnd, orderKey.size(), orderKey) != 0 ||
      (header.compare(typeEnd + orderKey.size(), 5, "False") != 0 &&
       header.compare(typeEnd + orderKey.size(), 4, "True") != 0))
    fail(path, "header does not give 'fortran_order' right after the element type");
  const size_t key = header.find("'shape': (", typeEnd);
  const size_t open = key == std::string::npos ? key : key + 9;
  const size_t close = open == std::string::npos ? open : header.find(')', open);
  if (close == std::string::npos || open != header.rfind('(') || close != header.rfind(')'))
    fail(path, "malformed shape");
  uint64_t bytes = itemSize;
  const std::string dims = header.substr(open + 1, close - open - 1);
  // Dimensions separated by ", ", with a trailing "," or ", " allowed.
  size_t i = 0;
  while (i < dims.size()) {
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
    if (i < dims.size() && dims[i++] != ',') fail(path, "malformed shape");
    if (i < dims.size() && dims[i++] != ' ') fail(path, "malformed shape");
  }
  if (bytes > size - prefix - headerLen) fail(path, "data shorter than the shape needs");
  if (entry.dtype.back() == '1' && entry.dtype[entry.dtype.size() - 2] == 'b')
    checkBooleans(f, path, "the array", prefix + headerLen, bytes);
  return entry;
}

}  // namespace qv::avatar
