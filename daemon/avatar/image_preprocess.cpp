/*
 * Turns a photograph into a square reference video. readImage normalises any decoded depth and
 * channel count to 8-bit RGBA. detectFaces runs a Haar cascade on a grayscale copy, shrunk if
 * large, and reports normalised boxes with a bottom-left origin. cropRectForFaces maps the largest
 * box back to top-left pixels as a clamped square. makeReferenceVideo premultiplies, resizes and
 * repeats that square as planar float32 frames. The cascade is loaded from disk again on every
 * detection.
 */
#include "avatar/image_preprocess.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "avatar/errors.hpp"

namespace qv::avatar {

namespace {

// Debian's opencv-data puts the cascades here.
constexpr const char* kCascadePaths[] = {
    "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml",
    "/usr/share/opencv/haarcascades/haarcascade_frontalface_default.xml",
};

// Longest side of the image the face detector searches.
constexpr int kMaxDetectionSide = 2048;

void diagnostic(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The Mat shares image.pixels without copying, so it is valid only while the image lives.
cv::Mat asMat(const RGBAImage& image) {
  return cv::Mat(image.height, image.width, CV_8UC4, const_cast<uint8_t*>(image.pixels.data()));
}

// Copying into a Mat over the output's own buffer drops any row padding, so a crop (a strided
// submatrix) comes out tightly packed.
RGBAImage fromMat(const cv::Mat& rgba) {
  RGBAImage out;
  out.width = rgba.cols;
  out.height = rgba.rows;
  out.pixels.resize(static_cast<size_t>(rgba.cols) * rgba.rows * 4);
  cv::Mat dst(rgba.rows, rgba.cols, CV_8UC4, out.pixels.data());
  rgba.copyTo(dst);
  return out;
}

// asMat relies on this check: the buffer must hold exactly width × height × 4 bytes.
bool wellFormed(const RGBAImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.pixels.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
}

// The pixels the crop rectangle covers: its smallest enclosing integral
// rectangle, intersected with the image.
std::optional<cv::Rect> integralCut(const ImagePreprocess::CropRect& r, int width, int height) {
  if (!(r.side > 0) || !std::isfinite(r.left) || !std::isfinite(r.top) || !std::isfinite(r.side)) return std::nullopt;
  const double x0 = std::max(0.0, std::floor(r.left)), y0 = std::max(0.0, std::floor(r.top));
  // Floor and ceil enclose fractional edges: left 10.4 and side 100.2 give x0 = 10 and x1 =
  // ceil(110.6) = 111, a width of 101.
  const double x1 = std::min<double>(width, std::ceil(r.left + r.side));
  const double y1 = std::min<double>(height, std::ceil(r.top + r.side));
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
}

}  // namespace

ImagePreprocessError ImagePreprocessError::decodeFailed(const std::string& path) {
  return ImagePreprocessError(Kind::decodeFailed, "ImagePreprocessError.decodeFailed(" + path + ")", path);
}

ImagePreprocessError ImagePreprocessError::unsupportedImage() {
  return ImagePreprocessError(Kind::unsupportedImage, "ImagePreprocessError.unsupportedImage", "");
}

std::optional<RGBAImage> ImagePreprocess::readImage(const std::string& path) {
  cv::Mat m;
  try {
    // Unchanged: alpha kept, EXIF orientation not applied.
    m = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (m.empty() || m.dims != 2) return std::nullopt;
    // 16-bit samples are divided by 257 so that 65535 becomes 255, floating-point images are read
    // as 0 … 1, and other depths are converted with saturation.
    if (m.depth() == CV_16U) {
      m.convertTo(m, CV_8U, 1.0 / 257.0);
    } else if (m.depth() == CV_32F || m.depth() == CV_64F) {
      m.convertTo(m, CV_8U, 255.0);
    } else if (m.depth() != CV_8U) {
      m.convertTo(m, CV_8U);
    }
    cv::Mat rgba;
    // OpenCV decodes colour as BGR or BGRA; any other channel count gives nullopt.
    switch (m.channels()) {
      case 1: cv::cvtColor(m, rgba, cv::COLOR_GRAY2RGBA); break;
      case 3: cv::cvtColor(m, rgba, cv::COLOR_BGR2RGBA); break;
      case 4: cv::cvtColor(m, rgba, cv::COLOR_BGRA2RGBA); break;
      default: return std::nullopt;
    }
    return fromMat(rgba);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

ImagePreprocess::Detection ImagePreprocess::detectFaces(const RGBAImage& image) {
  Detection d;
  if (!wellFormed(image)) {
    d.failure = "the image has no pixels";
    return d;
  }
  const char* cascadePath = nullptr;
  // The first cascade path that exists wins; the error_code overload keeps a failed stat from
  // throwing.
  for (const char* p : kCascadePaths) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) {
      cascadePath = p;
      break;
    }
  }
  if (!cascadePath) {
    d.failure = std::string("face detector model not found (") + kCascadePaths[0] + ")";
    return d;
  }
  try {
    cv::CascadeClassifier cascade;
    if (!cascade.load(cascadePath)) {
      d.failure = std::string("cannot load the face detector model ") + cascadePath;
      return d;
    }
    cv::Mat gray;
    cv::cvtColor(asMat(image), gray, cv::COLOR_RGBA2GRAY);
    // The detector only chooses the crop and its boxes are relative to the
    // image, so a large photograph is searched at a reduced size: the
    // detector's pyramid over a full 16384 x 16384 image needs many
    // gigabytes and tens of seconds.
    if (std::max(gray.cols, gray.rows) > kMaxDetectionSide) {
      const double scale = double(kMaxDetectionSide) / std::max(gray.cols, gray.rows);
      cv::Mat small;
      // For example, a 4000 × 3000 image gives a scale of 0.512 and a 2048 × 1536 search image.
      cv::resize(gray, small, cv::Size(std::max(1, int(gray.cols * scale)), std::max(1, int(gray.rows * scale))), 0,
                 0, cv::INTER_AREA);
      gray = small;
    }
    cv::equalizeHist(gray, gray);
    std::vector<cv::Rect> found;
    // Scale step 1.1, at least 3 overlapping hits per face, and faces of at least 24 × 24 pixels
    // of the searched image.
    cascade.detectMultiScale(gray, found, 1.1, 3, 0, cv::Size(24, 24));
    // Dividing by the searched image's size cancels the shrink, and y is flipped to the bottom
    // edge: y 100 with height 50 in 500 rows gives 1 − 150/500 = 0.7.
    const double W = gray.cols, H = gray.rows;
    for (const cv::Rect& r : found)
      d.faces.push_back(FaceBox{r.x / W, 1.0 - (r.y + r.height) / H, r.width / W, r.height / H});
  } catch (const cv::Exception& e) {
    // The result then holds a failure and no faces.
    d.faces.clear();
    d.failure = e.what();
  }
  return d;
}

ImagePreprocess::CropRect ImagePreprocess::cropRectForFaces(int width, int height, const Detection& detection) {
  const double W = width, H = height;
  const double centreSide = std::min(W, H);
  // For example, 640 × 480 gives left 80, top 0 and side 480.
  const CropRect centre{(W - centreSide) / 2, (H - centreSide) / 2, centreSide};
  if (detection.failure) {
    diagnostic("[ImagePreprocess] Vision face detection failed: " + *detection.failure);
    return centre;
  }
  if (detection.faces.empty()) {
    diagnostic("[ImagePreprocess] No face detected \u2014 using center crop");
    return centre;
  }
  const FaceBox* best = &detection.faces.front();
  for (const FaceBox& f : detection.faces)
    if (f.width * f.height > best->width * best->height) best = &f;
  const double x = best->x * W;
  // Back to a top-left origin: the face's top row is (1 − y − height) × H.
  const double y = (1.0 - best->y - best->height) * H;
  const double w = best->width * W;
  const double h = best->height * H;
  // Capping side at the shorter image side lets both clamps below hold at once.
  const double side = std::min(std::min(W, H), 1.8 * std::max(w, h));
  double left = x + w / 2 - side / 2;
  left = std::min(left, W - side);
  left = std::max(left, 0.0);
  // For example, a 100 × 100 face at (200, 100) in 640 × 480 gives side 180, left 250 − 90 = 160
  // and top 150 − 90 − 20 = 40.
  double top = y + h / 2 - side / 2 - 0.2 * h;
  top = std::min(top, H - side);
  top = std::max(top, 0.0);
  char line[256];
  std::snprintf(line, sizeof line, "[ImagePreprocess] face bb=(%.0f,%.0f,%.0fx%.0f) crop=(%.0f,%.0f,%.0f)", x, y, w, h,
                left, top, side);
  diagnostic(line);
  return CropRect{left, top, side};
}

ImagePreprocess::CropRect ImagePreprocess::faceAwareCropRect(const RGBAImage& image) {
  return cropRectForFaces(image.width, image.height, detectFaces(image));
}

std::optional<RGBAImage> ImagePreprocess::referenceCrop(const RGBAImage& image) {
  if (!wellFormed(image)) return std::nullopt;
  auto cut = integralCut(faceAwareCropRect(image), image.width, image.height);
  if (!cut) return std::nullopt;
  // fromMat copies the view into a new, tightly packed image.
  return fromMat(asMat(image)(*cut));
}

std::optional<RGBAImage> ImagePreprocess::referenceCrop(const std::string& path) {
  auto image = readImage(path);
  if (!image) return std::nullopt;
  return referenceCrop(*image);
}

mx::array ImagePreprocess::makeReferenceVideo(const RGBAImage& image, int resolution, int frameCount) {
  require(resolution > 0 && resolution <= 8192, "ImagePreprocess: resolution must be 1 to 8192");
  require(frameCount > 0 && frameCount <= 1024, "ImagePreprocess: frameCount must be 1 to 1024");
  auto cut = referenceCrop(image);
  if (!cut) throw ImagePreprocessError::unsupportedImage();
  // Premultiplied alpha, as drawing onto a transparent canvas gives it.
  cv::Mat src = asMat(*cut).clone();
  for (int r = 0; r < src.rows; ++r) {
    uint8_t* p = src.ptr<uint8_t>(r);
    for (int c = 0; c < src.cols; ++c, p += 4) {
      const unsigned a = p[3];
      // Rounds to nearest: v 200 with a 128 gives (25600 + 127) / 255 = 100.
      for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((p[k] * a + 127) / 255);
    }
  }
  const int R = resolution;
  cv::Mat canvas;
  // Area interpolation is used only when neither side grows; a clipped, non-square cut is
  // stretched to R × R.
  const bool shrinking = src.cols >= R && src.rows >= R;
  cv::resize(src, canvas, cv::Size(R, R), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_CUBIC);

  const size_t N = static_cast<size_t>(frameCount), plane = static_cast<size_t>(R) * R;
  // Laid out as [channel, frame, row, column]: one frame's planes are built once in rgb and then
  // copied to every frame.
  std::vector<float> data(3 * N * plane);
  std::vector<float> rgb(3 * plane);
  for (int y = 0; y < R; ++y) {
    const uint8_t* p = canvas.ptr<uint8_t>(y);
    // 0 maps to −1 and 255 maps to 1, so a fully transparent pixel, premultiplied to 0, gives −1.
    for (int x = 0; x < R; ++x, p += 4)
      for (int k = 0; k < 3; ++k)
        rgb[k * plane + static_cast<size_t>(y) * R + x] = (static_cast<float>(p[k]) / 255.0f - 0.5f) * 2.0f;
  }
  // Channel k of frame t starts at (k × N + t) × plane; with N = 2, channel 1 of frame 1 is plane
  // 3.
  for (size_t t = 0; t < N; ++t)
    for (size_t k = 0; k < 3; ++k)
      std::copy(rgb.begin() + k * plane, rgb.begin() + (k + 1) * plane, data.begin() + (k * N + t) * plane);
  return mx::array(data.data(), {1, 3, frameCount, R, R}, mx::float32);
}

mx::array ImagePreprocess::loadReferenceVideo(const std::string& path, int resolution, int frameCount) {
  auto image = readImage(path);
  if (!image) throw ImagePreprocessError::decodeFailed(path);
  return makeReferenceVideo(*image, resolution, frameCount);
}

}  // namespace qv::avatar
