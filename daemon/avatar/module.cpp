/*
 * Keeps, for each module, a registry of keyed entries: a parameter field's address, a child
 * module, or a list of child modules. Recursive walks over that registry build dotted key paths,
 * resolve a path back to its field, assign a flat map, and apply a function to every parameter.
 * Registration order is the order every walk yields. A released weight is recognised by sharing
 * the buffer of one process-wide scalar zero, and the readers that would hand out values check for
 * it first. update() checks the registered products before assigning anything, so a refused update
 * changes no field.
 */
#include "avatar/module.hpp"

#include <charconv>

#include "avatar/errors.hpp"

namespace qv::avatar {

namespace {

// Splits at every dot and keeps empty pieces: "blocks.3.q" gives "blocks", "3", "q"; "a..b" gives
// "a", "", "b"; and "" gives one empty part. The result therefore always has at least one element.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Accepts only 1 to 9 ASCII digits, so the value is at most 999999999 and cannot overflow. Signs
// and spaces are refused, and leading zeros pass ("03" is 3).
bool parseIndex(const std::string& text, size_t& index) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // from_chars must consume the whole text for the index to count.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

// Stores the field's address, not a copy, so the field must live as long as the module. A
// duplicate key adds a second entry: collect() reports both, while locate() finds only the first.
void Module::registerParameter(const std::string& key, array* field) {
  Entry e;
  e.key = key;
  e.param = field;
  entries_.push_back(std::move(e));
}

void Module::registerModule(const std::string& key, Module* module) {
  Entry e;
  e.key = key;
  e.module = module;
  entries_.push_back(std::move(e));
}

// isList marks the entry even when the list is empty, because such an entry has neither param nor
// module set.
void Module::registerModuleList(const std::string& key, std::vector<Module*> modules) {
  Entry e;
  e.key = key;
  e.list = std::move(modules);
  e.isList = true;
  entries_.push_back(std::move(e));
}

// Products registered here are reported by products() before those of this module's sub-modules.
void Module::registerProduct(ProductFields* product) { products_.push_back(product); }

// ------------------------------------------------------------------ released weights

namespace {

// The one value every released weight is a broadcast view of. Never
// destroyed (arrays may outlive static destruction order).
const array& releasedValue() {
  static const array* value = [] {
    // A zero-dimensional float32 zero, evaluated at once so that it has a buffer whose pointer can
    // be compared.
    auto* a = new array(mx::zeros({}, mx::float32));
    mx::eval(*a);
    return a;
  }();
  return *value;
}

std::string quoted(const std::string& key) { return "'" + key + "'"; }

// The refusal of `use` for the released weight at `key`.
ReleasedWeightError releasedWeightRefusal(const char* use, const std::string& key) {
  return ReleasedWeightError(std::string(use) + ": weight " + quoted(key) +
                                 " was released when its packed bfloat16 copy was made and holds no values",
                             key);
}

}  // namespace

array releasedWeight(const array& weight) {
  // The view takes the weight's shape but borrows the scalar's buffer, so it costs no memory per
  // element.
  array a = mx::broadcast_to(releasedValue(), weight.shape());
  // Evaluated so that is_available() holds and the view carries the shared buffer that
  // weightReleased() compares against.
  mx::eval(a);
  return a;
}

bool weightReleased(const array& weight) {
  // A view of the released value shares its buffer.
  return weight.is_available() && weight.data_shared_ptr() != nullptr &&
         weight.data_shared_ptr() == releasedValue().data_shared_ptr();
}

// ------------------------------------------------------------------ walks

void Module::collect(const std::string& prefix, std::vector<std::pair<std::string, array*>>& out) const {
  // Builds each key as prefix.key. A list adds its element's index as well: a list "blocks" of two
  // modules, each with a parameter "w", yields "blocks.0.w" and "blocks.1.w".
  for (const Entry& e : entries_) {
    std::string key = prefix.empty() ? e.key : prefix + "." + e.key;
    if (e.param) {
      out.emplace_back(key, e.param);
    } else if (e.module) {
      e.module->collect(key, out);
    } else if (e.isList) {
      for (size_t i = 0; i < e.list.size(); ++i) e.list[i]->collect(key + "." + std::to_string(i), out);
    }
  }
}

std::vector<std::pair<std::string, array*>> Module::fields() const {
  std::vector<std::pair<std::string, array*>> out;
  collect("", out);
  return out;
}

// Throws on the first released field in fields() order, so the message names that field's key
// path.
void Module::refuseReleased(const char* use) const {
  for (const auto& [key, field] : fields())
    if (weightReleased(*field)) throw releasedWeightRefusal(use, key);
}

ParameterList Module::parameters() const {
  // The check runs before anything is copied, so a refusal hands out no partial list.
  refuseReleased("parameters");
  ParameterList out;
  for (const auto& [key, field] : fields()) out.emplace_back(key, *field);
  return out;
}

std::vector<ParameterShape> Module::parameterShapes() const {
  std::vector<ParameterShape> out;
  // Has no refusal, because shape and dtype are readable from a placeholder.
  for (const auto& [key, field] : fields()) out.push_back({key, field->shape(), field->dtype(), weightReleased(*field)});
  return out;
}

std::unordered_map<const array*, std::string> Module::parameterKeys() const {
  std::unordered_map<const array*, std::string> out;
  // The key is moved out of the temporary that fields() returned. For a field registered twice,
  // emplace keeps the first key.
  for (auto& [key, field] : fields()) out.emplace(field, std::move(key));
  return out;
}

size_t Module::parameterCount() const {
  size_t n = 0;
  // The const_cast is needed because visit() is non-const; the lambda only counts. Released fields
  // are counted too.
  const_cast<Module*>(this)->visit([&](array&) { ++n; });
  return n;
}

// Follows the path one entry at a time, matching the first entry with that key. A parameter must
// be the last part, and a module or list element may not end the path. A list uses two parts, its
// key and an index. Example: "blocks.3.selfAttn.q.weight" resolves to list "blocks", then element
// 3, then "selfAttn", then "q", then the parameter "weight".
array* Module::locate(const std::string& path) {
  std::vector<std::string> parts = splitPath(path);
  Module* current = this;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    bool last = i + 1 == parts.size();
    const Entry* found = nullptr;
    for (const Entry& e : current->entries_)
      if (e.key == part) {
        found = &e;
        break;
      }
    if (!found) return nullptr;
    if (found->param) return last ? found->param : nullptr;
    if (last) return nullptr;
    if (found->module) {
      current = found->module;
    } else {
      size_t index = 0;
      // parts[i + 1] exists here because the current part is not the last one.
      if (!parseIndex(parts[i + 1], index) || index >= found->list.size()) return nullptr;
      current = found->list[index];
      ++i;
      // A path that ends at a list element names a module, not a parameter.
      if (i + 1 == parts.size()) return nullptr;
    }
  }
  return nullptr;
}

array* Module::findParameter(const std::string& path) {
  array* p = locate(path);
  // A path that names nothing still returns nullptr; only a found field that is released is
  // refused.
  if (p && weightReleased(*p)) throw releasedWeightRefusal("findParameter", path);
  return p;
}

const array* Module::findParameter(const std::string& path) const {
  return const_cast<Module*>(this)->findParameter(path);
}

// Iterates the std::map in key order. Pointers into flat are kept until the assignments at the
// end.
size_t Module::update(const std::map<std::string, array>& flat) {
  std::vector<std::pair<array*, const array*>> assignments;  // (field, new value), in key order
  std::unordered_map<const array*, const std::string*> given;  // field -> the key that gives it
  for (const auto& [key, value] : flat)
    if (array* p = locate(key)) {
      assignments.emplace_back(p, &value);
      given.emplace(p, &key);
    }
  // A product whose weights were released is prepared again only when every
  // one of those weights is given: refused before anything is assigned.
  for (const ProductFields* product : products()) {
    std::vector<const array*> released;
    for (const array* w : product->weightSources())
      if (weightReleased(*w)) released.push_back(w);
    // A product with no released weight needs no check.
    if (released.empty()) continue;
    const std::string* givenKey = nullptr;
    for (const array* a : product->sources())
      if (auto it = given.find(a); it != given.end()) {
        givenKey = it->second;
        break;
      }
    // A product that this update does not touch keeps its released form.
    if (!givenKey) continue;
    std::vector<const array*> missing;
    for (const array* w : released)
      if (!given.count(w)) missing.push_back(w);
    // Every released weight of the product gets a new value, so the product can be prepared again.
    // Example: with q, k and v joined and all three released, giving only "q.weight" leaves k and
    // v missing, and the update throws.
    if (missing.empty()) continue;
    // Keys are gathered only on the refusal path; a released weight outside this tree's registry
    // shows as '?'.
    const auto keys = parameterKeys();
    std::string names;
    for (const array* w : missing) {
      auto it = keys.find(w);
      names += (names.empty() ? "" : ", ") + quoted(it == keys.end() ? std::string("?") : it->second);
    }
    throw ReleasedWeightError("update: " + quoted(*givenKey) + " is prepared as one product with " + names +
                                  ", whose float32 values were released when its packed bfloat16 copy was made; "
                                  "give all of them new weights in the same update",
                              *givenKey);
  }
  // This runs only after every product has passed, so a refusal leaves all fields unchanged. The
  // return value counts the keys that named a field.
  for (auto& [p, value] : assignments) *p = *value;
  return assignments.size();
}

// Walks in the same order as collect(), but without building keys.
void Module::visit(const std::function<void(array&)>& fn) {
  for (Entry& e : entries_) {
    if (e.param) {
      fn(*e.param);
    } else if (e.module) {
      e.module->visit(fn);
    } else if (e.isList) {
      for (Module* m : e.list) m->visit(fn);
    }
  }
}

// Adds this module's own products first, then recurses depth-first in registration order.
void Module::collectProducts(std::vector<ProductFields*>& out) {
  out.insert(out.end(), products_.begin(), products_.end());
  for (Entry& e : entries_) {
    if (e.module) {
      e.module->collectProducts(out);
    } else if (e.isList) {
      for (Module* m : e.list) m->collectProducts(out);
    }
  }
}

std::vector<ProductFields*> Module::products() {
  std::vector<ProductFields*> out;
  collectProducts(out);
  return out;
}

void Module::apply(const std::function<array(const array&)>& fn) {
  // The check runs before visit(), so fn never sees a placeholder and a refused call replaces
  // nothing.
  refuseReleased("apply");
  visit([&](array& a) { a = fn(a); });
}

void Module::castParameters(mx::Dtype dtype) {
  refuseReleased("castParameters");
  visit([&](array& a) {
    // A field already of dtype keeps its array, and therefore its id, so products built from it
    // are not prepared again.
    if (a.dtype() != dtype) a = mx::astype(a, dtype);
  });
}

void Module::evalAll() {
  std::vector<array> all;
  visit([&](array& a) { all.push_back(a); });
  // Makes one eval call over all parameters. Placeholders are already evaluated.
  mx::eval(all);
}

std::string dtypeName(mx::Dtype dtype) {
  // Any value without a case here falls through to "unknown".
  switch (dtype.val()) {
    case mx::Dtype::Val::bool_: return "bool";
    case mx::Dtype::Val::uint8: return "uint8";
    case mx::Dtype::Val::uint16: return "uint16";
    case mx::Dtype::Val::uint32: return "uint32";
    case mx::Dtype::Val::uint64: return "uint64";
    case mx::Dtype::Val::int8: return "int8";
    case mx::Dtype::Val::int16: return "int16";
    case mx::Dtype::Val::int32: return "int32";
    case mx::Dtype::Val::int64: return "int64";
    case mx::Dtype::Val::float16: return "float16";
    case mx::Dtype::Val::float32: return "float32";
    case mx::Dtype::Val::float64: return "float64";
    case mx::Dtype::Val::bfloat16: return "bfloat16";
    case mx::Dtype::Val::complex64: return "complex64";
  }
  return "unknown";
}

}  // namespace qv::avatar
