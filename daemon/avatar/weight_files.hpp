// Checks of weight files before they reach MLX's loaders: every file is
// outside input, so its header is parsed with bounds and every array's byte
// range is checked against the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::avatar {

struct WeightFileEntry {
  std::string name;
  std::string dtype;           // as written in the file ("F32", "<f4", ...)
  std::vector<int64_t> shape;
};

// Validates a safetensors archive: header length within the file and below a
// sane bound, a well-formed JSON header (metadata an object of texts, or
// null), element types MLX loads, shapes whose byte size equals the entry's
// byte range, ranges inside the data section that share no bytes, booleans
// that are 0 or 1. Throws WeightFileError with the path and the reason.
// Returns the entries.
std::vector<WeightFileEntry> checkSafetensorsFile(const std::string& path);

// Validates a .npy file (magic, format version 1 or 2, an ASCII header of
// the layout NumPy and MLX write, read the way MLX's reader reads it, a
// numeric element type MLX loads, shape, enough data for the shape, booleans
// that are 0 or 1). Throws WeightFileError with the path and the reason.
WeightFileEntry checkNpyFile(const std::string& path);

}  // namespace qv::avatar
