// A small module tree on MLX arrays: parameters and sub-modules registered by
// key, addressed by dotted key paths ("blocks.3.selfAttn.q.weight").
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <mlx/mlx.h>

namespace qv::avatar {

namespace mx = mlx::core;
using mx::array;

using ParameterList = std::vector<std::pair<std::string, array>>;

// A parameter's key path, shape and element type, and whether it is a
// released weight (see releasedWeight()).
struct ParameterShape {
  std::string key;
  mx::Shape shape;
  mx::Dtype dtype;
  bool released;
};

// The placeholder a weight leaves behind when its float32 values are
// released (ops::ProductWeights::release(): the packed copy holds the only
// values): the weight's shape and element type, and no values of its own
// (a broadcast view of one shared scalar zero).
array releasedWeight(const array& weight);
// Whether an array is such a placeholder. Reads no values and evaluates
// nothing (a lazy array is not one).
bool weightReleased(const array& weight);

// The parameter fields one linear product of the tree reads: its layers'
// weights and, with them, the biases present. ops::ProductWeights is the one
// kind; the layers register theirs with registerProduct(). The tree reads
// them to keep a product whose weights were released whole (update()).
class ProductFields {
 public:
  virtual std::vector<const array*> weightSources() const = 0;
  virtual std::vector<const array*> sources() const = 0;

 protected:
  ~ProductFields() = default;
};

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
  //
  // Released weights (weightReleased()) hold no values, so the readers and
  // mutators below refuse them with ReleasedWeightError (errors.hpp), naming
  // the first such weight by its key path: parameters() and findParameter()
  // when they would hand one out, apply() and castParameters() whenever the
  // tree holds one (before they replace anything), update() when it would
  // leave a product partly released (see there). What needs only keys,
  // shapes and counts reads parameterShapes() and parameterCount(), which
  // hold for released weights too.
  ParameterList parameters() const;
  std::vector<ParameterShape> parameterShapes() const;
  size_t parameterCount() const;

  // The parameter at a dotted key path, or nullptr when the path names none.
  array* findParameter(const std::string& path);
  const array* findParameter(const std::string& path) const;

  // Assigns the arrays of a flat map (dotted key path -> array) to the
  // parameters they name, without verification: keys that name no parameter
  // are ignored, parameters without a key keep their arrays, and shapes and
  // element types are not compared. Returns the number of keys applied.
  // A product whose weights were released (products()) is prepared again
  // from new weights only: an update that gives any of its arrays (a weight
  // or a bias) a new value must give every one of its released weights one
  // too, or it is refused before anything is assigned.
  size_t update(const std::map<std::string, array>& flat);

  // Replaces every parameter p by fn(p).
  void apply(const std::function<array(const array&)>& fn);
  // Casts every parameter whose element type differs from dtype.
  void castParameters(mx::Dtype dtype);
  // Evaluates every parameter (released weights included: they are
  // evaluated already).
  void evalAll();

  // The key path of every parameter field of the tree, by field: for texts
  // that name a parameter that code holds by its field.
  std::unordered_map<const array*, std::string> parameterKeys() const;

  // The linear products of the tree (the weights as the product routine
  // reads them, ops.hpp): each module's own before those of its sub-modules,
  // so that a product joining several layers comes before those layers' own.
  std::vector<ProductFields*> products();

 protected:
  void registerParameter(const std::string& key, array* field);
  void registerModule(const std::string& key, Module* module);
  void registerModuleList(const std::string& key, std::vector<Module*> modules);
  void registerProduct(ProductFields* product);

 private:
  struct Entry {
    std::string key;
    array* param = nullptr;
    Module* module = nullptr;
    std::vector<Module*> list;
    bool isList = false;
  };
  void collect(const std::string& prefix, std::vector<std::pair<std::string, array*>>& out) const;
  std::vector<std::pair<std::string, array*>> fields() const;
  array* locate(const std::string& path);
  // Throws ReleasedWeightError when a parameter is a released weight.
  void refuseReleased(const char* use) const;
  void visit(const std::function<void(array&)>& fn);
  void collectProducts(std::vector<ProductFields*>& out);
  std::vector<Entry> entries_;
  std::vector<ProductFields*> products_;
};

// Text of an element type ("float16", "float32", ...).
std::string dtypeName(mx::Dtype dtype);

// A scalar of the given value in the element type of `like`, so that
// arithmetic with it keeps that type.
inline array scalarLike(double value, const array& like) { return array(value, like.dtype()); }

}  // namespace qv::avatar
