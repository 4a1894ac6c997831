// Test probe for the model package: runs the decoder, the frame converter,
// the container reader, the package loading and the reference preprocessing
// on files that a test wrote, and prints results or error texts.
//
//   package_probe decode <package> <latent.npy> <startFrame> <outdir>
//       writes video.npy and frames.bin (the images' bytes back to back) and
//       prints "images <n> <width> <height>" and "resolution <r>"
//   package_probe convert <video.npy> <startFrame> <outdir>
//       frames.bin and "images <n> <width> <height>" for a given video
//
// Any exception ends the probe with status 1 and the line
// "error <type>: <what()>" on standard error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "avatar/ane_decoder.hpp"
#include "avatar/errors.hpp"
#include "avatar/frame_converter.hpp"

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

const char* typeName(const std::exception& e) {
  if (dynamic_cast<const PipelineError*>(&e)) return "PipelineError";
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
    std::cerr << "unknown command " << cmd << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error " << typeName(e) << ": " << e.what() << "\n";
    return 1;
  }
}
