// Test probe for the model package: runs the decoder, the frame converter,
// the container reader, the package loading and the reference preprocessing
// on files that a test wrote, and prints results or error texts.
//
//   package_probe decode <package> <latent.npy> <startFrame> <outdir>
//       writes video.npy and frames.bin (the images' bytes back to back) and
//       prints "images <n> <width> <height>" and "resolution <r>"
//   package_probe convert <video.npy> <startFrame> <outdir>
//       frames.bin and "images <n> <width> <height>" for a given video
//   package_probe open <container>
//       prints "version <v>", one "entry <name> <offset> <size>" line per
//       entry (names in JSON quotes) and "manifest <json>" or "manifest none"
//   package_probe extract <container> <name> <destination>
//   package_probe load <container> <nSteps> [keep]
//       prints the work directory, the paths, nSteps and the config as
//       "key value" lines, then removes the work directory unless "keep"
//   package_probe crop-rect <W> <H> [<x,y,w,h> ...]
//       the crop arithmetic on normalised faces (bottom-left origin), or
//       "fail:<text>" for a failed detection; prints "crop <left> <top> <side>"
//   package_probe detect <image>
//       prints "size <W> <H>" and one "face <x> <y> <w> <h>" per detection
//       (pixels, top-left origin)
//   package_probe preprocess <image> <R> <N> <out.npy>
//       the reference video of the image
//   package_probe time-convert <video.npy> <startFrame> <repeats>
//       prints "convert_ms <median>" (decoded video to images, in-process)
//   package_probe time-decode <package> <latent.npy> <repeats>
//       prints "decode_ms <median>"
//
// Any exception ends the probe with status 1 and the line
// "error <type>: <what()>" on standard error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "avatar/ane_decoder.hpp"
#include "avatar/errors.hpp"
#include "avatar/frame_converter.hpp"
#include "avatar/image_preprocess.hpp"
#include "avatar/imx_container.hpp"
#include "avatar/tessiloran_model.hpp"
#include "file_io.hpp"

using namespace qv::avatar;

namespace {

void writeImages(const mx::array& video, int64_t start, const std::string& dir) {
  std::vector<RGBImage> images = FrameConverter::videoToImages(video, start);
  std::ofstream f(dir + "/frames.bin", std::ios::binary);
  for (const auto& im : images) f.write(reinterpret_cast<const char*>(im.data()), static_cast<std::streamsize>(im.size()));
  std::cout << "images " << images.size() << " " << (images.empty() ? 0 : images[0].width()) << " "
            << (images.empty() ? 0 : images[0].height()) << "\n";
}

int decodeCommand(const std::vector<std::string>& a) {
  ANEDecoder decoder(a.at(0));
  mx::array latent = mx::load(a.at(1));
  const std::string dir = a.at(3);
  mx::array video = decoder.decode(latent);
  mx::save(dir + "/video.npy", video);
  writeImages(video, std::stoll(a.at(2)), dir);
  std::cout << "resolution " << decoder.resolution() << "\n";
  return 0;
}

int convertCommand(const std::vector<std::string>& a) {
  writeImages(mx::load(a.at(0)), std::stoll(a.at(1)), a.at(2));
  return 0;
}

int openCommand(const std::vector<std::string>& a) {
  ImxContainer c(a.at(0));
  std::cout << "version " << c.version() << "\n";
  for (const auto& [name, e] : c.entries())
    std::cout << "entry " << nlohmann::json(name).dump() << " " << e.offset << " " << e.size << "\n";
  std::cout << "manifest " << (c.manifest() ? c.manifest()->dump() : std::string("none")) << "\n";
  return 0;
}

int extractCommand(const std::vector<std::string>& a) {
  ImxContainer(a.at(0)).extractFile(a.at(1), a.at(2));
  return 0;
}

int loadCommand(const std::vector<std::string>& a) {
  TessiloranModel m = TessiloranModel::load(a.at(0), std::stoll(a.at(1)));
  const ModelPaths& p = m.paths();
  std::cout << "workDirectory " << m.workDirectory() << "\n"
            << "ditWeights " << p.ditWeights << "\n"
            << "wav2vecWeights " << p.wav2vecWeights << "\n"
            << "refLatent " << p.refLatent << "\n"
            << "aneDecoder " << p.aneDecoder << "\n"
            << "vaeEncoder " << p.vaeEncoder << "\n"
            << "nSteps " << p.nSteps << "\n"
            << "config " << modelConfigToJson(p.config).dump() << "\n"
            << "manifest " << m.manifest().dump() << "\n";
  if (a.size() < 3 || a[2] != "keep") {
    m.cleanup();
    m.cleanup();
  }
  return 0;
}

int cropRectCommand(const std::vector<std::string>& a) {
  ImagePreprocess::Detection d;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i].rfind("fail:", 0) == 0) {
      d.failure = a[i].substr(5);
      continue;
    }
    ImagePreprocess::FaceBox f;
    if (std::sscanf(a[i].c_str(), "%lf,%lf,%lf,%lf", &f.x, &f.y, &f.width, &f.height) != 4) return 2;
    d.faces.push_back(f);
  }
  auto r = ImagePreprocess::cropRectForFaces(std::stoi(a.at(0)), std::stoi(a.at(1)), d);
  std::printf("crop %.6f %.6f %.6f\n", r.left, r.top, r.side);
  return 0;
}

int detectCommand(const std::vector<std::string>& a) {
  auto image = ImagePreprocess::readImage(a.at(0));
  if (!image) throw ImagePreprocessError::decodeFailed(a.at(0));
  auto d = ImagePreprocess::detectFaces(*image);
  std::printf("size %d %d\n", image->width, image->height);
  if (d.failure) std::printf("failure %s\n", d.failure->c_str());
  for (const auto& f : d.faces)
    std::printf("face %.1f %.1f %.1f %.1f\n", f.x * image->width, (1 - f.y - f.height) * image->height,
                f.width * image->width, f.height * image->height);
  return 0;
}

int preprocessCommand(const std::vector<std::string>& a) {
  mx::array v = ImagePreprocess::loadReferenceVideo(a.at(0), std::stoi(a.at(1)), std::stoi(a.at(2)));
  mx::save(a.at(3), v);
  return 0;
}

double medianMs(int repeats, const std::function<void()>& run) {
  run();  // warm-up
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

int timeConvertCommand(const std::vector<std::string>& a) {
  mx::array video = mx::load(a.at(0));
  mx::eval(video);
  const int64_t start = std::stoll(a.at(1));
  double ms = medianMs(std::max(1, std::stoi(a.at(2))), [&] { FrameConverter::videoToImages(video, start); });
  std::printf("convert_ms %.3f\n", ms);
  return 0;
}

int timeDecodeCommand(const std::vector<std::string>& a) {
  ANEDecoder decoder(a.at(0));
  mx::array latent = mx::load(a.at(1));
  mx::eval(latent);
  double ms = medianMs(std::max(1, std::stoi(a.at(2))), [&] { decoder.decode(latent); });
  std::printf("decode_ms %.3f\n", ms);
  return 0;
}

const char* typeName(const std::exception& e) {
  if (dynamic_cast<const PipelineError*>(&e)) return "PipelineError";
  if (dynamic_cast<const ImxContainer::Error*>(&e)) return "ImxContainer.Error";
  if (dynamic_cast<const TessiloranModel::Error*>(&e)) return "TessiloranModel.Error";
  if (dynamic_cast<const qv::FileError*>(&e)) return "FileError";
  if (dynamic_cast<const ImagePreprocessError*>(&e)) return "ImagePreprocessError";
  if (dynamic_cast<const DecoderLoadError*>(&e)) return "DecoderLoadError";
  if (dynamic_cast<const PreconditionError*>(&e)) return "PreconditionError";
  return "error";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: package_probe <command> args...\n";
    return 2;
  }
  const std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (cmd == "decode") return decodeCommand(args);
    if (cmd == "convert") return convertCommand(args);
    if (cmd == "open") return openCommand(args);
    if (cmd == "extract") return extractCommand(args);
    if (cmd == "load") return loadCommand(args);
    if (cmd == "crop-rect") return cropRectCommand(args);
    if (cmd == "time-convert") return timeConvertCommand(args);
    if (cmd == "time-decode") return timeDecodeCommand(args);
    if (cmd == "detect") return detectCommand(args);
    if (cmd == "preprocess") return preprocessCommand(args);
    std::cerr << "unknown command " << cmd << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error " << typeName(e) << ": " << e.what() << "\n";
    return 1;
  }
}
