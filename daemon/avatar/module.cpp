#include "avatar/module.hpp"

#include <charconv>

namespace qv::avatar {

namespace {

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

bool parseIndex(const std::string& text, size_t& index) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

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

void Module::registerModuleList(const std::string& key, std::vector<Module*> modules) {
  Entry e;
  e.key = key;
  e.list = std::move(modules);
  e.isList = true;
  entries_.push_back(std::move(e));
}

void Module::registerProduct(ops::ProductWeights* product) { products_.push_back(product); }

void Module::collect(const std::string& prefix, ParameterList& out) const {
  for (const Entry& e : entries_) {
    std::string key = prefix.empty() ? e.key : prefix + "." + e.key;
    if (e.param) {
      out.emplace_back(key, *e.param);
    } else if (e.module) {
      e.module->collect(key, out);
    } else if (e.isList) {
      for (size_t i = 0; i < e.list.size(); ++i) e.list[i]->collect(key + "." + std::to_string(i), out);
    }
  }
}

ParameterList Module::parameters() const {
  ParameterList out;
  collect("", out);
  return out;
}

size_t Module::parameterCount() const {
  size_t n = 0;
  const_cast<Module*>(this)->visit([&](array&) { ++n; });
  return n;
}

array* Module::findParameter(const std::string& path) {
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
      if (!parseIndex(parts[i + 1], index) || index >= found->list.size()) return nullptr;
      current = found->list[index];
      ++i;
      if (i + 1 == parts.size()) return nullptr;
    }
  }
  return nullptr;
}

const array* Module::findParameter(const std::string& path) const {
  return const_cast<Module*>(this)->findParameter(path);
}

size_t Module::update(const std::map<std::string, array>& flat) {
  size_t applied = 0;
  for (const auto& [key, value] : flat) {
    if (array* p = findParameter(key)) {
      *p = value;
      ++applied;
    }
  }
  return applied;
}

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

void Module::collectProducts(std::vector<ops::ProductWeights*>& out) {
  out.insert(out.end(), products_.begin(), products_.end());
  for (Entry& e : entries_) {
    if (e.module) {
      e.module->collectProducts(out);
    } else if (e.isList) {
      for (Module* m : e.list) m->collectProducts(out);
    }
  }
}

std::vector<ops::ProductWeights*> Module::products() {
  std::vector<ops::ProductWeights*> out;
  collectProducts(out);
  return out;
}

void Module::apply(const std::function<array(const array&)>& fn) {
  visit([&](array& a) { a = fn(a); });
}

void Module::castParameters(mx::Dtype dtype) {
  apply([&](const array& a) { return a.dtype() == dtype ? a : mx::astype(a, dtype); });
}

void Module::evalAll() {
  std::vector<array> all;
  visit([&](array& a) { all.push_back(a); });
  mx::eval(all);
}

std::string dtypeName(mx::Dtype dtype) {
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
