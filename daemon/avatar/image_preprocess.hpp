// ImagePreprocess: turns a still photograph into the reference video of an
// identity swap. It finds the largest face with OpenCV's frontal-face Haar
// cascade (Debian's opencv-data), cuts a square around it (the centre square
// when there is no face), scales the square to R × R over a transparent
// canvas with premultiplied alpha, and lays it out as a float32 video
// [1, 3, N, R, R] of values (v / 255 − 0.5) × 2 (transparent pixels give −1).
// Stateless; any thread. Diagnostic lines ("[ImagePreprocess] …") go to
// standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "avatar/module.hpp"

namespace qv::avatar {

// A decoded still image: width × height pixels, 4 bytes per pixel (red,
// green, blue, alpha; alpha not premultiplied), rows top to bottom, no padding.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

class ImagePreprocessError : public std::runtime_error {
 public:
  enum class Kind { decodeFailed, unsupportedImage };
  Kind kind() const noexcept { return kind_; }
  const std::string& path() const noexcept { return path_; }  // decodeFailed
  static ImagePreprocessError decodeFailed(const std::string& path);
  static ImagePreprocessError unsupportedImage();

 private:
  ImagePreprocessError(Kind kind, const std::string& what, std::string path)
      : std::runtime_error(what), kind_(kind), path_(std::move(path)) {}
  Kind kind_;
  std::string path_;
};

struct ImagePreprocess {
  // A detected face: normalised box with the origin at the bottom-left corner
  // (origin x, y and size, each in 0 … 1), as face detectors of the platform
  // report them.
  struct FaceBox {
    double x = 0, y = 0, width = 0, height = 0;
  };
  // The square to cut, in pixels, origin at the top-left corner.
  struct CropRect {
    double left = 0, top = 0, side = 0;
  };
  // What face detection gave: the faces in the detector's order, or the text
  // of its failure.
  struct Detection {
    std::vector<FaceBox> faces;
    std::optional<std::string> failure;
  };

  // Reads the file's first image (no EXIF rotation applied) and continues
  // with makeReferenceVideo. ImagePreprocessError::decodeFailed when the file
  // cannot be opened or holds no image.
  static mx::array loadReferenceVideo(const std::string& path, int resolution, int frameCount);
  static mx::array makeReferenceVideo(const RGBAImage& image, int resolution, int frameCount);

  // The image cut to faceAwareCropRect, or nullopt when the cut is empty.
  static std::optional<RGBAImage> referenceCrop(const RGBAImage& image);
  // The file's first image cut likewise; nullopt also when it cannot be read.
  static std::optional<RGBAImage> referenceCrop(const std::string& path);

  // Runs detectFaces and cropRectForFaces; writes one diagnostic line.
  static CropRect faceAwareCropRect(const RGBAImage& image);

  // The crop arithmetic: the largest face (first of equal ones), its box
  // enlarged 1.8 times into a square that sits a fifth of the face height
  // above the face centre, kept inside the image; the centre square when
  // there is no face. Writes the diagnostic line of the case on standard
  // output.
  static CropRect cropRectForFaces(int width, int height, const Detection& detection);

  // OpenCV's frontal-face Haar cascade on the image.
  static Detection detectFaces(const RGBAImage& image);

  // Reads an image file (first image, no EXIF rotation, 8 bits per channel);
  // nullopt when it cannot be read or decoded.
  static std::optional<RGBAImage> readImage(const std::string& path);
};

}  // namespace qv::avatar
