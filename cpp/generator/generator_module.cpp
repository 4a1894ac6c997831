// Python module quorvale.lib.generator: the frame generator of video-based
// avatars. `_PythonQuorvaleRuntime` keeps the table of named videos and turns
// audio feature chunks into composited frames; `QuorvaleGenerator` is the
// facade the package's synchronous runtime drives.
//
// The runtime orchestrates Python objects (the audio encoder, the feature
// index, one ClipData per video), so its state lives in the instance dict as
// plain attributes, and the module's collaborators are looked up among the
// module's globals at call time. The compositing itself runs inside ClipData
// and resize_image, which release the GIL while they work, so batches spread
// over a thread pool run in parallel.

#include <nanobind/nanobind.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "generator_core.hpp"
#include "pyargs.hpp"

namespace nb = nanobind;
using qv::py::Param;

namespace {

// ---------------------------------------------------------------------------
// Small helpers over the C API.

struct Runtime {};    // state: instance dict
struct Generator {};  // state: instance dict

PyObject* g_globals = nullptr;  // the module's __dict__ (kept for the process)

// Interned names (created once at module load, kept for the process).
struct Names {
  // Each field holds a strong reference that init_names creates at module load. The underscore
  // names are the instance attributes the two classes store; the others are method and attribute
  // names of the Python collaborators.
  PyObject *audio_encoder, *audio_features, *output_size, *clip_data, *warned_videos, *fallback_frame_idx,
      *generator, *encode, *encode_batch, *find_nearest, *find_nearest_batch, *num_clusters, *has_lip_sync,
      *num_frames, *get_blended_frame, *get_original_frame, *shape, *load, *load_from_h5, *set_features, *astype,
      *float32, *warning, *error, *debug, *add, *detect, *none_, *items, *get;
} N;

// Interned strings let repeated attribute lookups match by identity. A failed creation is rethrown
// as the pending Python error.
PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw nb::python_error();
  return o;
}

// Takes ownership of a new reference from a C API call. A null result becomes a C++ throw of the
// Python error that is already set.
nb::object steal_or_throw(PyObject* o) {
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

nb::object getattr_(nb::handle obj, PyObject* name) { return steal_or_throw(PyObject_GetAttr(obj.ptr(), name)); }

// Attribute or a null object when it does not exist (AttributeError only).
nb::object getattr_opt(nb::handle obj, PyObject* name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name);
  if (!r) {
    // Only AttributeError counts as absent; any other error, such as one raised inside a property,
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
  }
  return nb::steal(r);
}

void setattr_(nb::handle obj, PyObject* name, nb::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

// obj.name(*args)
template <typename... A>
nb::object call_method(nb::handle obj, PyObject* name, A... args) {
  // The method vectorcall protocol expects the receiver as the first array element, followed by
  // the arguments, and the count includes the receiver.
  PyObject* stack[] = {obj.ptr(), nb::handle(args).ptr()...};
  return steal_or_throw(PyObject_VectorcallMethod(name, stack, 1 + sizeof...(A), nullptr));
}

// A global of this module, looked up when it is needed.
nb::object global(const char* name) { return qv::py::module_global(g_globals, name); }

bool truth(nb::handle h) { return qv::py::arg_bool(h); }

// int(value) as a C integer.
int64_t to_int64(nb::handle h) {
  PyObject* o = h.ptr();
  // Exact ints are read directly. Any other value goes through int() first, so 3.7 becomes 3 and a
  // non-numeric value raises TypeError. Values outside 64 bits raise OverflowError.
  if (PyLong_CheckExact(o)) {
    long long v = PyLong_AsLongLong(o);
    // -1 is also a legal value, so only a pending error marks a failure.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
  }
  nb::object as_long = steal_or_throw(PyNumber_Long(o));
  long long v = PyLong_AsLongLong(as_long.ptr());
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

nb::object py_int(int64_t v) { return steal_or_throw(PyLong_FromLongLong(v)); }

// Text arguments are checked but never converted to UTF-8 here: names and
// paths may carry surrogate escapes (file names that are not valid UTF-8),
// and the messages that quote them are built from the Python texts.
void check_str(nb::handle h, const char* name) {
  if (!PyUnicode_CheckExact(h.ptr())) qv::py::raise_arg_type(name, "str", h);
}

nb::object text(const char* s) { return steal_or_throw(PyUnicode_FromString(s)); }

// str(value) as a text object.
nb::object str_of(nb::handle h) { return steal_or_throw(PyObject_Str(h.ptr())); }

// The concatenation of `parts` (texts, or objects shown with str()).
nb::object concat(std::initializer_list<nb::handle> parts) {
  // Starts from an empty text and appends each piece in order. Text parts, including str
  // subclasses, are used as they are; other parts are shown with str().
  nb::object out = text("");
  for (nb::handle part : parts) {
    nb::object piece = PyUnicode_Check(part.ptr()) ? nb::borrow(part) : str_of(part);
    out = steal_or_throw(PyUnicode_Concat(out.ptr(), piece.ptr()));
  }
  return out;
}

// The logger is looked up in the module globals on every call, so a logger assigned to the module
// later is the one used.
void log(PyObject* level, nb::handle message) { call_method(global("logger"), level, message); }

[[noreturn]] void raise_text(PyObject* type, nb::handle message) {
  PyErr_SetObject(type, message.ptr());
  throw nb::python_error();
}

[[noreturn]] void raise_type(const char* expected, nb::handle got) {
  // %.200s caps the quoted type name at 200 characters.
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(got.ptr())->tp_name);
  throw nb::python_error();
}

// table.get(name): the entry of the video table, or a null object.
nb::object table_get(nb::handle table, nb::handle name) {
  // Dicts are read without calling methods: a missing key gives a null object, while an error from
  // hashing the name propagates. Other mappings go through get(), so a stored None also counts as
  // missing.
  if (PyDict_Check(table.ptr())) {
    PyObject* v = PyDict_GetItemWithError(table.ptr(), name.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::object();
  }
  nb::object v = call_method(table, N.get, name);
  return v.is_none() ? nb::object() : v;
}

// (name, clip) entries of the table in insertion order, as a snapshot, so
// that walking them (which may wait for loading) cannot trip over changes.
nb::object table_items(nb::handle table) {
  nb::object items = call_method(table, N.items);
  return steal_or_throw(PySequence_List(items.ptr()));
}

// ---------------------------------------------------------------------------
// Runtime behaviour.

// The first entry of the table that can lip-sync, as (name, clip); raises
// when there is none. With `confirm`, the chosen clip is asked a second time
// and must still be able to lip-sync.
std::pair<nb::object, nb::object> lip_sync_substitute(nb::handle table, bool confirm) {
  nb::object items = table_items(table);
  Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle item = PyList_GET_ITEM(items.ptr(), i);
    nb::object name = steal_or_throw(PySequence_GetItem(item.ptr(), 0));
    nb::object clip = steal_or_throw(PySequence_GetItem(item.ptr(), 1));
    // has_lip_sync is read afresh for each entry, so the first truthy clip in insertion order
    // wins. With confirm, a false second reading ends the loop instead of trying later entries,
    // and the RuntimeError below is raised.
    if (truth(getattr_(clip, N.has_lip_sync))) {
      // Asked once more: a clip can lose its avatar reader in between.
      if (confirm && !truth(getattr_(clip, N.has_lip_sync))) break;
      return {name, clip};
    }
  }
  qv::py::raise(PyExc_RuntimeError, "No video with lip-sync capability found");
}

// Logs `message` once per video name (shared by every substitution path).
void warn_once(nb::handle self, nb::handle video_name, nb::handle message) {
  // The set of warned names is created on the first warning, so a runtime that never substitutes
  // has no such attribute.
  nb::object warned = getattr_opt(self, N.warned_videos);
  if (!warned.is_valid()) {
    warned = steal_or_throw(PySet_New(nullptr));
    setattr_(self, N.warned_videos, warned);
  }
  // The name is added before logging, so a logger that raises still leaves the name marked and it
  // is not logged again.
  int present = PySequence_Contains(warned.ptr(), video_name.ptr());
  if (present < 0) throw nb::python_error();
  if (present) return;
  call_method(warned, N.add, video_name);
  log(N.warning, message);
}

// Scales `frame` to the runtime's output width, keeping its aspect ratio.
nb::object resize_to_output(nb::object frame, int64_t output_size) {
  // An output size of zero or less keeps frames at their own size. The shape is read as (height,
  // width, ...).
  if (output_size <= 0) return frame;
  nb::object shape = getattr_(frame, N.shape);
  int64_t width = to_int64(shape[1]);
  if (!qv::gen::needs_resize(width, output_size)) return frame;
  int64_t height = to_int64(shape[0]);
  // A zero width reaches this line only when output_size is positive. It raises ZeroDivisionError
  // instead of letting scaled_height divide by zero.
  if (width == 0) qv::py::raise(PyExc_ZeroDivisionError, "float division by zero");
  // Example: a 720 x 1280 frame at output size 512 becomes 512 wide and 288 high.
  int64_t new_height = qv::gen::scaled_height(height, width, output_size);
  return global("resize_image")(frame, py_int(output_size), py_int(new_height));
}

int64_t output_size_of(nb::handle self) { return to_int64(getattr_(self, N.output_size)); }

void runtime_init(nb::pointer_and_handle<Runtime> self, nb::args args, nb::kwargs kwargs) {
  // Both parameters are optional. A missing path becomes an empty text, and a missing output_size
  // becomes -1, which disables resizing.
  auto a = qv::py::parse_args("__init__", args, kwargs, {{"audio_encoder_path", false}, {"output_size", false}});
  nb::object path = a[0].is_valid() ? nb::borrow(a[0]) : nb::str("");
  check_str(path, "audio_encoder_path");
  int64_t output_size = a[1].is_valid() ? qv::py::arg_int(a[1], "output_size") : -1;
  // Nothing is stored until both arguments pass their checks. The encoder is built first, so a
  // failure while loading it leaves the other attributes unset.
  new (self.p) Runtime();
  nb::handle h = self.h;
  setattr_(h, N.audio_encoder, global("AudioEncoder")(path));
  setattr_(h, N.audio_features, global("AudioFeatureIndex")());
  setattr_(h, N.output_size, py_int(output_size));
  setattr_(h, N.clip_data, nb::dict());
}

nb::object runtime_set_audio_encoder(nb::handle_t<Runtime> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("set_audio_encoder", args, kwargs, {{"path"}});
  check_str(a[0], "path");
  // Loads the new model into the existing encoder object rather than replacing the object.
  call_method(getattr_(self, N.audio_encoder), N.load, a[0]);
  return nb::none();
}

nb::object runtime_set_audio_feature(nb::handle_t<Runtime> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("set_audio_feature", args, kwargs, {{"feature_source"}});
  nb::object features = getattr_(self, N.audio_features);
  // A text argument, including a str subclass, goes to load_from_h5 unchanged. Anything else must
  // provide astype and is converted to numpy float32 before set_features.
  if (PyUnicode_Check(a[0].ptr())) {
    call_method(features, N.load_from_h5, a[0]);
  } else {
    nb::object f32 = getattr_(global("np"), N.float32);
    call_method(features, N.set_features, call_method(a[0], N.astype, f32));
  }
  return nb::none();
}

nb::object runtime_set_output_size(nb::handle_t<Runtime> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("set_output_size", args, kwargs, {{"output_size"}});
  int64_t output_size = qv::py::arg_int(a[0], "output_size");
  // The value is read again for every frame produced, so it applies from the next frame onward.
  setattr_(self, N.output_size, py_int(output_size));
  return nb::none();
}

// The arguments of add_video, shared by the runtime and the facade: matched to
// their parameters, the three texts checked, then thread_count converted.
struct AddVideoArgs {
  // Handles borrowed from the call's arguments, in parameter order; optional parameters that were
  // not given hold invalid handles.
  std::vector<nb::handle> a;
  int64_t thread_count = 0;
};

AddVideoArgs parse_add_video(const nb::args& args, const nb::kwargs& kwargs) {
  AddVideoArgs r;
  r.a = qv::py::parse_args("add_video", args, kwargs,
                           {{"video_name"},
                            {"video_path"},
                            {"clip_data_path"},
                            {"avatar_data_path"},
                            {"compression_type", false},
                            {"loading_mode", false},
                            {"thread_count", false},
                            {"original_frame_reader", false, true},
                            {"avatar_reader", false, true}});
  check_str(r.a[0], "video_name");
  check_str(r.a[1], "video_path");
  check_str(r.a[3], "avatar_data_path");
  // thread_count is 0 when it is omitted.
  r.thread_count = r.a[6].is_valid() ? qv::py::arg_int(r.a[6], "thread_count") : 0;
  return r;
}

nb::object runtime_add_video(nb::handle_t<Runtime> self, nb::args args, nb::kwargs kwargs) {
  auto [a, thread_count] = parse_add_video(args, kwargs);
  // An empty avatar path selects LipFormat.NONE; otherwise LipFormat.detect inspects the path.
  const bool no_avatar_path = PyUnicode_GET_LENGTH(a[3].ptr()) == 0;
  // Omitted options default to CompressionType.JPEG and LoadingMode.ASYNC, passed through without
  // further checks.
  nb::object compression = a[4].is_valid() ? nb::borrow(a[4]) : global("CompressionType").attr("JPEG");
  nb::object loading = a[5].is_valid() ? nb::borrow(a[5]) : global("LoadingMode").attr("ASYNC");
  nb::object original_reader = a[7].is_valid() ? nb::borrow(a[7]) : nb::none();
  nb::object avatar_reader = a[8].is_valid() ? nb::borrow(a[8]) : nb::none();

  nb::object lip_format_cls = global("LipFormat");
  nb::object lip_format =
      no_avatar_path ? getattr_(lip_format_cls, N.none_) : call_method(lip_format_cls, N.detect, a[3]);

  nb::dict kw;
  kw["video_path"] = a[1];
  kw["clip_data_path"] = a[2];
  kw["avatar_data_path"] = a[3];
  kw["lip_format"] = lip_format;
  kw["compression_type"] = compression;
  kw["loading_mode"] = loading;
  kw["thread_count"] = py_int(thread_count);
  kw["original_frame_reader"] = original_reader;
  kw["avatar_reader"] = avatar_reader;
  // ClipData receives keyword arguments only, so its parameter order does not matter here.
  nb::object clip = global("ClipData")(**kw);
  // Stored only once built: a failed load leaves the table as it was.
  if (PyObject_SetItem(getattr_(self, N.clip_data).ptr(), a[0].ptr(), clip.ptr()) != 0) throw nb::python_error();
  return nb::none();
}

nb::object runtime_process_audio(nb::handle_t<Runtime> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("process_audio", args, kwargs, {{"mel_chunk"}, {"video_name"}, {"frame_idx"}});
  check_str(a[1], "video_name");
  int64_t frame_idx = qv::py::arg_int(a[2], "frame_idx");

  // The chunk is encoded and matched to its nearest feature cluster. That cluster and the cluster
  // count are what the clip's get_blended_frame receives.
  nb::object embedding = call_method(getattr_(self, N.audio_encoder), N.encode, a[0]);
  nb::object features = getattr_(self, N.audio_features);
  nb::object cluster = call_method(features, N.find_nearest, embedding);
  nb::object num_clusters = getattr_(features, N.num_clusters);

  nb::object table = getattr_(self, N.clip_data);
  nb::object clip = table_get(table, a[1]);
  // A found clip that can lip-sync resets the substitute counter to 0, so a later substitution
  // starts from the substitute's first frame.
  if (clip.is_valid() && truth(getattr_(clip, N.has_lip_sync))) {
    setattr_(self, N.fallback_frame_idx, py_int(0));
    // Example: frame 250 of a 100-frame clip plays frame 50, and -1 plays frame 99.
    frame_idx = qv::gen::wrap_frame_index(frame_idx, to_int64(getattr_(clip, N.num_frames)));
  } else {
    // The reason distinguishes an unknown name from a known clip without lip-sync data, and it is
    // only quoted in the warning.
    const char* reason = clip.is_valid() ? "has no lip-sync data" : "not found";
    // Raises RuntimeError, before any warning is logged, when no clip in the table can lip-sync.
    auto [sub_name, sub] = lip_sync_substitute(table, true);
    warn_once(self, a[1],
              concat({text("Video '"), a[1], text("' "), text(reason), text(", using fallback '"), sub_name,
                      text("'")}));
    nb::object counter = getattr_opt(self, N.fallback_frame_idx);
    if (!counter.is_valid()) {
      counter = py_int(0);
      setattr_(self, N.fallback_frame_idx, counter);
    }
    // The counter may come from an earlier, longer substitute: wrap it into
    // the clip that is played now.
    int64_t next = 0;
    // On this path the requested frame_idx is ignored and the stored counter picks the frame.
    // Example: counter 57 with a 10-frame substitute plays frame 7 and stores 8.
    frame_idx = qv::gen::fallback_step(to_int64(counter), to_int64(getattr_(sub, N.num_frames)), next);
    setattr_(self, N.fallback_frame_idx, py_int(next));
    clip = sub;
  }
  nb::object frame = call_method(clip, N.get_blended_frame, py_int(frame_idx), cluster, num_clusters);
  return resize_to_output(std::move(frame), output_size_of(self));
}

// One batch: the values fixed for the call, read by every item. Each item
// reads the clip's frame count and the runtime's output width when it runs.
struct Batch {
  // These fields are fixed for the whole batch. runtime gives each item the current output size,
  // clip is the clip already resolved (possibly a substitute), and frame_indices and clusters are
  // indexed by chunk position.
  nb::object runtime, clip, frame_indices, clusters, num_clusters;

  nb::object item(Py_ssize_t i) const {
    nb::object position = py_int(i);
    nb::object requested = steal_or_throw(PyObject_GetItem(frame_indices.ptr(), position.ptr()));
    nb::object num_frames = getattr_(clip, N.num_frames);
    // Python's % floors, so negative indices wrap as in wrap_frame_index. A clip with no frames
    // plays frame 0 for every item.
    nb::object frame_idx = to_int64(num_frames) > 0
                               ? steal_or_throw(PyNumber_Remainder(requested.ptr(), num_frames.ptr()))
                               : py_int(0);
    nb::object raw_cluster = steal_or_throw(PyObject_GetItem(clusters.ptr(), position.ptr()));
    // Each cluster entry goes through int(), so any value int() accepts is allowed.
    nb::object cluster = steal_or_throw(PyNumber_Long(raw_cluster.ptr()));
    nb::object frame = call_method(clip, N.get_blended_frame, frame_idx, cluster, num_clusters);
    return resize_to_output(std::move(frame), output_size_of(runtime));
  }
};

nb::object runtime_process_audio_batch(nb::handle_t<Runtime> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("process_audio_batch", args, kwargs,
                              {{"mel_chunks"}, {"video_name"}, {"frame_indices"}, {"max_workers", false}});
  // Only exact lists are accepted for the chunks and the indices; subclasses raise TypeError.
  if (!PyList_CheckExact(a[0].ptr())) qv::py::raise_arg_type("mel_chunks", "list", a[0]);
  check_str(a[1], "video_name");
  if (!PyList_CheckExact(a[2].ptr())) qv::py::raise_arg_type("frame_indices", "list", a[2]);
  int64_t max_workers = a[3].is_valid() ? qv::py::arg_int(a[3], "max_workers") : 1;

  Py_ssize_t n = PyList_GET_SIZE(a[0].ptr());
  // An empty batch returns before encoding, so neither the encoder nor the feature index is
  // called.
  if (n == 0) return nb::list();

  nb::object embeddings = call_method(getattr_(self, N.audio_encoder), N.encode_batch, a[0]);
  nb::object features = getattr_(self, N.audio_features);
  // Held by a shared pointer so the callable handed to the pool keeps the batch alive as long as
  // the pool can call it.
  auto batch = std::make_shared<Batch>();
  batch->clusters = call_method(features, N.find_nearest_batch, embeddings);
  batch->num_clusters = getattr_(features, N.num_clusters);

  nb::object table = getattr_(self, N.clip_data);
  nb::object clip = table_get(table, a[1]);
  // Here the substitute is chosen without the second check, no warning is logged and the fallback
  // counter is left unchanged; frames come from frame_indices.
  if (!clip.is_valid() || !truth(getattr_(clip, N.has_lip_sync))) clip = lip_sync_substitute(table, false).second;
  batch->runtime = nb::borrow(self);
  batch->clip = clip;
  batch->frame_indices = nb::borrow(a[2]);

  // A pool is used only when there is more than one worker and more than one chunk; otherwise
  // items run in order on the calling thread.
  if (max_workers > 1 && n > 1) {
    nb::object executor_cls = nb::module_::import_("concurrent.futures").attr("ThreadPoolExecutor");
    nb::dict kw;
    kw["max_workers"] = py_int(max_workers);
    nb::object pool = executor_cls(**kw);
    nb::object ctx = pool.attr("__enter__")();
    // Each pool task receives one chunk position and returns that position's resized frame.
    nb::object work = nb::cpp_function([batch](Py_ssize_t i) { return batch->item(i); });
    nb::object results;
    try {
      // range(n) supplies the chunk positions, and map returns results in input order whatever
      // order the threads finish in.
      nb::object indices = steal_or_throw(PyObject_CallFunction((PyObject*)&PyRange_Type, "n", n));
      nb::object mapped = ctx.attr("map")(work, indices);
      // Building the list waits for every item, and the first exception from an item surfaces
      // here.
      results = steal_or_throw(PySequence_List(mapped.ptr()));
    } catch (nb::python_error& e) {
      // Leave the pool's context with the error, as a with-statement does.
      pool.attr("__exit__")(e.type(), e.value(), e.traceback());
      // The original error is rethrown once the pool's context has been left.
      throw;
    }
    // A normal exit shuts the pool down and waits for its threads before the results are returned.
    pool.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return results;
  }

  nb::list out;
  for (Py_ssize_t i = 0; i < n; ++i) out.append(batch->item(i));
  return out;
}

nb::object runtime_get_original_frame(nb::handle_t<Runtime> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("get_original_frame", args, kwargs, {{"video_name"}, {"frame_idx"}});
  check_str(a[0], "video_name");
  int64_t frame_idx = qv::py::arg_int(a[1], "frame_idx");

  nb::object table = getattr_(self, N.clip_data);
  nb::object clip = table_get(table, a[0]);
  // Any clip can supply an original frame, so an unknown name falls back to the first table entry.
  // An empty table raises RuntimeError naming the video.
  if (!clip.is_valid()) {
    nb::object items = table_items(table);
    if (PyList_GET_SIZE(items.ptr()) == 0)
      raise_text(PyExc_RuntimeError, concat({text("Video not found: "), a[0]}));
    nb::handle first = PyList_GET_ITEM(items.ptr(), 0);
    nb::object sub_name = steal_or_throw(PySequence_GetItem(first.ptr(), 0));
    clip = steal_or_throw(PySequence_GetItem(first.ptr(), 1));
    warn_once(self, a[0],
              concat({text("Video '"), a[0], text("' not found for original frame, using fallback '"), sub_name,
                      text("'")}));
  }
  // Example: frame 250 of a 100-frame clip gives frame 50. With no frames, the index passes
  // through unchanged.
  frame_idx = qv::gen::wrap_frame_index(frame_idx, to_int64(getattr_(clip, N.num_frames)));
  nb::object frame = call_method(clip, N.get_original_frame, py_int(frame_idx));
  return resize_to_output(std::move(frame), output_size_of(self));
}

nb::object runtime_get_num_frames(nb::handle_t<Runtime> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("get_num_frames", args, kwargs, {{"video_name"}});
  check_str(a[0], "video_name");
  nb::object clip = table_get(getattr_(self, N.clip_data), a[0]);
  // An unknown name returns -1 instead of raising.
  if (!clip.is_valid()) return py_int(-1);
  return steal_or_throw(PyNumber_Long(getattr_(clip, N.num_frames).ptr()));
}

nb::object runtime_get_runtime_version(nb::args args, nb::kwargs kwargs) {
  qv::py::parse_args("get_runtime_version", args, kwargs, {});
  nb::object version = global("RUNTIME_VERSION");
  // None is allowed; any other value that is not an exact str raises TypeError.
  if (!version.is_none() && !PyUnicode_CheckExact(version.ptr())) raise_type("str", version);
  return version;
}

// ---------------------------------------------------------------------------
// Enum parsers.

nb::object parse_compression_type(nb::handle value) {
  nb::object cls = global("CompressionType");
  // Enum members pass through unchanged. A text must equal a member name exactly, so "jpeg" raises
  // ValueError. Values of any other type are returned as given.
  int is_member = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (is_member < 0) throw nb::python_error();
  if (is_member) return nb::borrow(value);
  if (PyUnicode_Check(value.ptr())) {
    for (const char* member : {"NONE", "JPEG", "LZ4", "TEMP_FILE"}) {
      nb::object name = text(member);
      int equal = PyObject_RichCompareBool(value.ptr(), name.ptr(), Py_EQ);
      if (equal < 0) throw nb::python_error();
      if (equal) return cls.attr(member);
    }
    raise_text(PyExc_ValueError, concat({text("Invalid compression type: "), value}));
  }
  return nb::borrow(value);
}

nb::object parse_loading_mode(nb::handle value) {
  nb::object cls = global("LoadingMode");
  int is_member = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (is_member < 0) throw nb::python_error();
  if (is_member) return nb::borrow(value);
  // Looked up like a by-name enum access: KeyError carrying the value for an
  // unknown name, TypeError for an unhashable value.
  nb::dict members;
  // Members are read from the enum class on each call, so the mapping follows the class currently
  // bound in the module.
  for (const char* member : {"SYNC", "ASYNC", "ON_DEMAND"}) members[member] = cls.attr(member);
  return steal_or_throw(PyObject_GetItem(members.ptr(), value.ptr()));
}

nb::object py_parse_compression_type(nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("_parse_compression_type", args, kwargs, {{"compression_type"}});
  return parse_compression_type(a[0]);
}

nb::object py_parse_loading_mode(nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("_parse_loading_mode", args, kwargs, {{"loading_mode"}});
  return parse_loading_mode(a[0]);
}

// ---------------------------------------------------------------------------
// Facade.

nb::object generator_of(nb::handle self) { return getattr_(self, N.generator); }

void generator_init(nb::pointer_and_handle<Generator> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("__init__", args, kwargs, {{"audio_encoder_path", false}, {"output_size", false}});
  // A missing path defaults to None here. Like an empty text, None skips model validation and
  // gives the runtime an empty path.
  nb::object path = a[0].is_valid() ? nb::borrow(a[0]) : nb::none();
  if (!path.is_none()) check_str(path, "audio_encoder_path");
  int64_t output_size = a[1].is_valid() ? qv::py::arg_int(a[1], "output_size") : -1;
  new (self.p) Generator();

  const bool has_path = !path.is_none() && PyUnicode_GET_LENGTH(path.ptr()) > 0;
  if (has_path) {
    nb::object os_path = global("os").attr("path");
    // The model file must exist and be non-empty before the runtime is built; otherwise
    // FileNotFoundError or ValueError names the path.
    if (!truth(os_path.attr("isfile")(path)))
      raise_text(PyExc_FileNotFoundError, concat({text("Audio encoder model not found: "), path}));
    int64_t size = to_int64(os_path.attr("getsize")(path));
    if (size == 0) raise_text(PyExc_ValueError, concat({text("Audio encoder model is empty (0 bytes): "), path}));
    char kb[64];
    // Size in kilobytes with one decimal: 2048 bytes prints as 2.0.
    std::snprintf(kb, sizeof kb, "%.1f", static_cast<double>(size) / 1024.0);
    log(N.debug, concat({text("Audio encoder model validated: "), path, text(" ("), text(kb), text(" KB)")}));
  }

  nb::object runtime;
  try {
    nb::object runtime_path = has_path ? path : text("");
    runtime = global("_PythonQuorvaleRuntime")(runtime_path, py_int(output_size));
  } catch (nb::python_error& e) {
    // Only Exception subclasses are wrapped; KeyboardInterrupt and other BaseException errors pass
    // through unchanged.
    if (!e.matches(PyExc_Exception)) throw;
    nb::object detail = str_of(e.value());
    log(N.error, concat({text("Failed to initialize runtime with audio encoder '"), path, text("': "), detail}));
    nb::object message =
        concat({text("ONNX audio encoder initialization failed: "), detail,
                text(". This may indicate CPU incompatibility with the INT8 quantized model. Check that the "
                     "deployment environment supports the required instruction set.")});
    // The RuntimeError carries the original error as its cause.
    nb::raise_from(e, PyExc_RuntimeError, "%U", message.ptr());
  }
  // The runtime is stored only after it has been built, so a failed construction leaves no
  // _generator attribute.
  setattr_(self.h, N.generator, runtime);
}

nb::object generator_set_audio_encoder(nb::handle_t<Generator> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("set_audio_encoder", args, kwargs, {{"audio_encoder_path"}});
  check_str(a[0], "audio_encoder_path");
  return generator_of(self).attr("set_audio_encoder")(a[0]);
}

nb::object generator_set_audio_feature(nb::handle_t<Generator> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("set_audio_feature", args, kwargs, {{"audio_feature"}});
  nb::object feature = nb::borrow(a[0]);
  // Non-text features are converted to float32 before forwarding; texts are passed unchanged.
  if (!PyUnicode_Check(feature.ptr())) feature = call_method(feature, N.astype, getattr_(global("np"), N.float32));
  return generator_of(self).attr("set_audio_feature")(feature);
}

nb::object generator_set_output_size(nb::handle_t<Generator> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("set_output_size", args, kwargs, {{"output_size"}});
  int64_t output_size = qv::py::arg_int(a[0], "output_size");
  return generator_of(self).attr("set_output_size")(py_int(output_size));
}

nb::object generator_add_video(nb::handle_t<Generator> self, nb::args args, nb::kwargs kwargs) {
  auto [a, thread_count] = parse_add_video(args, kwargs);
  // Unlike the runtime, the facade normalises texts to enum members. Unknown compression names
  // raise ValueError, and unknown loading modes raise KeyError.
  nb::object compression =
      parse_compression_type(a[4].is_valid() ? nb::borrow(a[4]) : global("CompressionType").attr("JPEG"));
  nb::object loading = parse_loading_mode(a[5].is_valid() ? nb::borrow(a[5]) : global("LoadingMode").attr("ASYNC"));
  nb::dict kw;
  kw["original_frame_reader"] = a[7].is_valid() ? nb::borrow(a[7]) : nb::none();
  kw["avatar_reader"] = a[8].is_valid() ? nb::borrow(a[8]) : nb::none();
  // The first seven values go positionally in the runtime's parameter order; the two readers go by
  // keyword.
  return generator_of(self).attr("add_video")(a[0], a[1], a[2], a[3], compression, loading, py_int(thread_count),
                                              **kw);
}

nb::object generator_process_audio(nb::handle_t<Generator> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("process_audio", args, kwargs, {{"mel_chunk"}, {"video_name"}, {"frame_idx"}});
  check_str(a[1], "video_name");
  int64_t frame_idx = qv::py::arg_int(a[2], "frame_idx");
  return generator_of(self).attr("process_audio")(a[0], a[1], py_int(frame_idx));
}

nb::object generator_process_audio_batch(nb::handle_t<Generator> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("process_audio_batch", args, kwargs,
                              {{"mel_chunks"}, {"video_name"}, {"frame_indices"}, {"max_workers", false}});
  if (!PyList_CheckExact(a[0].ptr())) qv::py::raise_arg_type("mel_chunks", "list", a[0]);
  check_str(a[1], "video_name");
  if (!PyList_CheckExact(a[2].ptr())) qv::py::raise_arg_type("frame_indices", "list", a[2]);
  int64_t max_workers = a[3].is_valid() ? qv::py::arg_int(a[3], "max_workers") : 1;
  nb::object result = generator_of(self).attr("process_audio_batch")(a[0], a[1], a[2], py_int(max_workers));
  // None is accepted; any other result that is not an exact list raises TypeError.
  if (!result.is_none() && !PyList_CheckExact(result.ptr())) raise_type("list", result);
  return result;
}

nb::object generator_get_original_frame(nb::handle_t<Generator> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("get_original_frame", args, kwargs, {{"video_name"}, {"frame_idx"}});
  check_str(a[0], "video_name");
  int64_t frame_idx = qv::py::arg_int(a[1], "frame_idx");
  return generator_of(self).attr("get_original_frame")(a[0], py_int(frame_idx));
}

nb::object generator_get_num_frames(nb::handle_t<Generator> self, nb::args args, nb::kwargs kwargs) {
  auto a = qv::py::parse_args("get_num_frames", args, kwargs, {{"video_name"}});
  check_str(a[0], "video_name");
  nb::object result = generator_of(self).attr("get_num_frames")(a[0]);
  // The result goes through int(), so a count of another numeric type is converted.
  return steal_or_throw(PyNumber_Long(result.ptr()));
}

nb::object generator_get_runtime_version(nb::args args, nb::kwargs kwargs) {
  qv::py::parse_args("get_runtime_version", args, kwargs, {});
  // The runtime class is looked up in the module globals when the call is made.
  nb::object version = global("_PythonQuorvaleRuntime").attr("get_runtime_version")();
  if (!version.is_none() && !PyUnicode_CheckExact(version.ptr())) raise_type("str", version);
  return version;
}

// ---------------------------------------------------------------------------
// Module load.

// `from <module> import <name>` into the module's globals.
void import_into(nb::module_& m, const char* module, const char* name, const char* as = nullptr) {
  m.attr(as ? as : name) = qv::py::import_from(module, name);
}

// Must run before any binding is used, because every helper reads attribute and method names from
// N.
void init_names() {
  N.audio_encoder = intern("_audio_encoder");
  N.audio_features = intern("_audio_features");
  N.output_size = intern("_output_size");
  N.clip_data = intern("_clip_data");
  N.warned_videos = intern("_warned_videos");
  N.fallback_frame_idx = intern("_fallback_frame_idx");
  N.generator = intern("_generator");
  N.encode = intern("encode");
  N.encode_batch = intern("encode_batch");
  N.find_nearest = intern("find_nearest");
  N.find_nearest_batch = intern("find_nearest_batch");
  N.num_clusters = intern("num_clusters");
  N.has_lip_sync = intern("has_lip_sync");
  N.num_frames = intern("num_frames");
  N.get_blended_frame = intern("get_blended_frame");
  N.get_original_frame = intern("get_original_frame");
  N.shape = intern("shape");
  N.load = intern("load");
  N.load_from_h5 = intern("load_from_h5");
  N.set_features = intern("set_features");
  N.astype = intern("astype");
  N.float32 = intern("float32");
  N.warning = intern("warning");
  N.error = intern("error");
  N.debug = intern("debug");
  N.add = intern("add");
  N.detect = intern("detect");
  N.none_ = intern("NONE");
  N.items = intern("items");
  N.get = intern("get");
}

}  // namespace

NB_MODULE(generator, m) {
  init_names();
  // The module dict gets an extra reference for the life of the process, so global() can keep
  // looking names up in it after load.
  g_globals = m.attr("__dict__").ptr();
  Py_INCREF(g_globals);

  // Every collaborator is bound as a module global. A replacement assigned on the module is
  // therefore the object used from the next call onward.
  m.attr("os") = nb::module_::import_("os");
  m.attr("np") = nb::module_::import_("numpy");
  import_into(m, "loguru", "logger");
  import_into(m, "quorvale.engine", "RUNTIME_VERSION");
  import_into(m, "quorvale.engine", "CompressionType");
  import_into(m, "quorvale.engine", "LoadingMode");
  import_into(m, "quorvale.engine.compression", "decode_image");
  import_into(m, "quorvale.engine.compression", "encode_image");
  import_into(m, "quorvale.engine.image_ops", "resize_image");
  import_into(m, "quorvale.engine.inference", "AudioEncoder");
  import_into(m, "quorvale.engine.knn", "AudioFeatureIndex");
  import_into(m, "quorvale.engine.clip_data", "LipFormat");
  import_into(m, "quorvale.engine.clip_data", "ClipData");
  import_into(m, "quorvale.engine.clip_reader", "MP4ClipReader");

  // dynamic_attr gives instances a __dict__, which holds all of their state.
  nb::class_<Runtime> runtime(m, "_PythonQuorvaleRuntime", nb::dynamic_attr(),
                              "In-process frame generator of video-based avatars.");
  runtime.def("__init__", &runtime_init)
      .def("set_audio_encoder", &runtime_set_audio_encoder)
      .def("set_audio_feature", &runtime_set_audio_feature)
      .def("set_output_size", &runtime_set_output_size)
      .def("add_video", &runtime_add_video)
      .def("process_audio", &runtime_process_audio)
      .def("process_audio_batch", &runtime_process_audio_batch)
      .def("get_original_frame", &runtime_get_original_frame)
      .def("get_num_frames", &runtime_get_num_frames)
      .def_static("get_runtime_version", &runtime_get_runtime_version);
  // Copied once at load, so reassigning the module's RUNTIME_VERSION changes get_runtime_version
  // but not this class attribute.
  runtime.attr("_runtime_version") = m.attr("RUNTIME_VERSION");

  nb::class_<Generator> generator(m, "QuorvaleGenerator", nb::dynamic_attr(),
                                  "Frame generator facade: one runtime with its videos.");
  generator.def("__init__", &generator_init)
      .def("set_audio_encoder", &generator_set_audio_encoder)
      .def("set_audio_feature", &generator_set_audio_feature)
      .def("set_output_size", &generator_set_output_size)
      .def("add_video", &generator_add_video)
      .def("process_audio", &generator_process_audio)
      .def("process_audio_batch", &generator_process_audio_batch)
      .def("get_original_frame", &generator_get_original_frame)
      .def("get_num_frames", &generator_get_num_frames)
      .def_static("get_runtime_version", &generator_get_runtime_version);
  generator.attr("CompressionType") = m.attr("CompressionType");

  // The two enum parsers are exposed to Python under underscore names, with the same argument
  // checking as the methods.
  m.def("_parse_compression_type", &py_parse_compression_type);
  m.def("_parse_loading_mode", &py_parse_loading_mode);
}
