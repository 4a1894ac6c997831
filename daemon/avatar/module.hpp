// A small module tree on MLX arrays: parameters and sub-modules registered by
// key, addressed by dotted key paths ("blocks.3.selfAttn.q.weight").
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <mlx/mlx.h>

namespace qv::avatar {

namespace mx = mlx::core;
using mx::array;

namespace ops {
class ProductWeights;
}

using ParameterList = std::vector<std::pair<std::string, array>>;

// Base of every network module. A module owns its parameters (array fields of
// the derived class) and its sub-modules (held by shared_ptr in the derived
// class); the constructor registers each under its key, in declaration order,
// which is the order of flatten(). Modules are neither copied nor moved, since
// the registry points at their fields.
class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  virtual ~Module() = default;

  // Every parameter as (dotted key path, array), in declaration order; list
  // elements contribute their index.
  ParameterList parameters() const;
  size_t parameterCount() const;

  // The parameter at a dotted key path, or nullptr when the path names none.
  array* findParameter(const std::string& path);
  const array* findParameter(const std::string& path) const;

  // Assigns the arrays of a flat map (dotted key path -> array) to the
  // parameters they name, without verification: keys that name no parameter
  // are ignored, parameters without a key keep their arrays, and shapes and
  // element types are not compared. Returns the number of keys applied.
  size_t update(const std::map<std::string, array>& flat);

  // Replaces every parameter p by fn(p).
  void apply(const std::function<array(const array&)>& fn);
  // Casts every parameter whose element type differs from dtype.
  void castParameters(mx::Dtype dtype);
  // Evaluates every parameter.
  void evalAll();

  // The linear products of the tree (the weights as the product routine
  // reads them, ops.hpp): each module's own before those of its sub-modules,
  // so that a product joining several layers comes before those layers' own.
  std::vector<ops::ProductWeights*> products();

 protected:
  void registerParameter(const std::string& key, array* field);
  void registerModule(const std::string& key, Module* module);
  void registerModuleList(const std::string& key, std::vector<Module*> modules);
  void registerProduct(ops::ProductWeights* product);

 private:
  struct Entry {
    std::string key;
    array* param = nullptr;
    Module* module = nullptr;
    std::vector<Module*> list;
    bool isList = false;
  };
  void collect(const std::string& prefix, ParameterList& out) const;
  void visit(const std::function<void(array&)>& fn);
  void collectProducts(std::vector<ops::ProductWeights*>& out);
  std::vector<Entry> entries_;
  std::vector<ops::ProductWeights*> products_;
};

// Text of an element type ("float16", "float32", ...).
std::string dtypeName(mx::Dtype dtype);

// A scalar of the given value in the element type of `like`, so that
// arithmetic with it keeps that type.
inline array scalarLike(double value, const array& like) { return array(value, like.dtype()); }

}  // namespace qv::avatar
