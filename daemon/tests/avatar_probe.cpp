// Test probe: runs one network or loader of the avatar library on files that
// a test wrote, and writes the results as .npy / .safetensors files.
//
//   avatar_probe timesteps <n> <out.npy>
//   avatar_probe rope <dir>        x.npy + config.txt (f, h, w, end, theta)
//   avatar_probe dit <dir>         config.txt, weights.safetensors, x/y/t/audio.npy
//   avatar_probe w2v <dir>         config.txt, weights.safetensors, audio.npy
//   avatar_probe vae <dir>         config.txt, weights.safetensors, video.npy
//   avatar_probe load-dit|load-w2v|load-vae <weights> <dtype> <out.safetensors> [config.txt]
//       (with an output file the load runs under float32 products, so that
//       the loader keeps the weights it assigned instead of packed copies,
//       unless QUORVALE_COMPUTE_TYPE=bfloat16 asks for packed copies: the
//       save is then refused, naming a released weight; with "-" for no
//       file, under the process's compute type)
//   avatar_probe check-dit|check-w2v|check-vae <weights> [config.txt]   prints "fits"
//
// Every network's config.txt holds key=value lines (lists comma-separated);
// missing keys keep the model's defaults.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>

#include "avatar/errors.hpp"
#include "avatar/loaders.hpp"
#include "avatar/ops.hpp"

using namespace qv::avatar;

namespace {

using Config = std::map<std::string, std::string>;

// Splits each line at its first '=' into key and value, so "a=b=c" gives key "a" and value "b=c".
// Lines without '=' are skipped, a repeated key keeps its last value, and nothing is trimmed, so
// "dim = 4" sets the key "dim ". A missing file gives an empty map, and every network then keeps
// its defaults.
Config readConfig(const std::string& path) {
  Config c;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    c[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return c;
}

// Parses a comma-separated list with std::stoi, e.g. "5,12,12" gives {5, 12, 12}. An empty item or
// a non-number throws, and main reports that as "error:" with exit status 1.
std::vector<int> ints(const std::string& s) {
  std::vector<int> v;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) v.push_back(std::stoi(item));
  return v;
}

// Each setter changes the field only when the key is present, so an absent key keeps the default
// the config type was built with.
void setInt(const Config& c, const char* key, int& field) {
  if (auto it = c.find(key); it != c.end()) field = std::stoi(it->second);
}
void setFloat(const Config& c, const char* key, float& field) {
  if (auto it = c.find(key); it != c.end()) field = std::stof(it->second);
}
// Takes the first three numbers of the list and ignores any more; fewer than three throw
// std::out_of_range from at().
void setTriple(const Config& c, const char* key, Triple& field) {
  if (auto it = c.find(key); it != c.end()) {
    auto v = ints(it->second);
    field = {v.at(0), v.at(1), v.at(2)};
  }
}

WanModelConfig ditConfig(const Config& c) {
  WanModelConfig w;
  setInt(c, "dim", w.dim);
  setInt(c, "inDim", w.inDim);
  setInt(c, "ffnDim", w.ffnDim);
  setInt(c, "outDim", w.outDim);
  setInt(c, "textDim", w.textDim);
  setInt(c, "freqDim", w.freqDim);
  setFloat(c, "eps", w.eps);
  setTriple(c, "vaeStride", w.vaeStride);
  setTriple(c, "patchSize", w.patchSize);
  setInt(c, "numHeads", w.numHeads);
  setInt(c, "numLayers", w.numLayers);
  setInt(c, "audioChannels", w.audioChannels);
  setInt(c, "audioBlocks", w.audioBlocks);
  setInt(c, "audioIntermediateDim", w.audioIntermediateDim);
  setInt(c, "audioContextTokens", w.audioContextTokens);
  setInt(c, "ropeEnd", w.ropeEnd);
  // Only the exact value "1" turns the rounding on; any other value given, "true" included, turns
  // it off.
  if (auto it = c.find("roundTimestepToFloat16"); it != c.end()) w.roundTimestepToFloat16 = it->second == "1";
  return w;
}

Wav2Vec2Config w2vConfig(const Config& c) {
  Wav2Vec2Config w;
  setInt(c, "convDim", w.convDim);
  setInt(c, "hiddenDim", w.hiddenDim);
  setInt(c, "numHeads", w.numHeads);
  setInt(c, "ffnDim", w.ffnDim);
  setInt(c, "numLayers", w.numLayers);
  setInt(c, "posConvKernel", w.posConvKernel);
  setInt(c, "posConvGroups", w.posConvGroups);
  return w;
}

LTXVideoEncoderConfig vaeConfig(const Config& c) {
  LTXVideoEncoderConfig v;
  if (auto it = c.find("channels"); it != c.end()) {
    auto x = ints(it->second);
    v.channels = {x.at(0), x.at(1), x.at(2)};
  }
  setInt(c, "latentChannels", v.latentChannels);
  if (auto it = c.find("midBlockLayers"); it != c.end()) {
    auto x = ints(it->second);
    // The list must hold at least five numbers, one per entry of midBlockLayers; later ones are
    // ignored and fewer throw std::out_of_range.
    for (size_t i = 0; i < 5; ++i) v.midBlockLayers[i] = x.at(i);
  }
  return v;
}

// The module-tree tests show that Module::update applies only entries whose keys name an existing
// parameter and does not compare shapes. An archive with other keys therefore leaves those
// parameters at their initial values without an error.
void applyWeights(Module& m, const std::string& path) {
  ArrayMap w = loadWeightArchive(path);
  m.update(w);
}

array in(const std::string& dir, const char* name) { return mx::load(dir + "/" + name); }
// Every output is cast to float32 and evaluated before saving, so the files a test reads have one
// element type whatever the network computed in.
void out(const std::string& dir, const char* name, const array& a) {
  array c = mx::astype(a, mx::float32);
  mx::eval(c);
  mx::save(dir + "/" + name, c);
}

// Anything but "float16" or "bfloat16", including "float32" and misspellings, selects float32.
mx::Dtype parseDtype(const std::string& s) {
  if (s == "float16") return mx::float16;
  if (s == "bfloat16") return mx::bfloat16;
  return mx::float32;
}

void saveParams(const Module& m, const std::string& path) {
  std::unordered_map<std::string, array> all;
  // Refused (ReleasedWeightError) when a weight was released.
  for (const auto& [k, v] : m.parameters()) all.emplace(k, v);
  mx::save_safetensors(path, all);
}

int run(int argc, char** argv) {
  // "--dump-keys" is read by the loader from the process's arguments.
  std::vector<char*> args;
  // Dropping "--dump-keys" wherever it appears keeps every command's positional arguments at fixed
  // indices.
  for (int i = 0; i < argc; ++i)
    if (std::string(argv[i]) != "--dump-keys") args.push_back(argv[i]);
  argc = static_cast<int>(args.size());
  argv = args.data();
  if (argc < 3) {
    std::cerr << "usage: avatar_probe <command> ...\n";
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "timesteps") {
    // The count is read as a 64-bit integer, so non-positive and very large counts reach
    // getTimesteps unchanged. The values are saved as a one-dimensional float32 array.
    auto ts = getTimesteps(std::stoll(argv[2]));
    array a(ts.begin(), {static_cast<int>(ts.size())}, mx::float32);
    mx::save(argv[3], a);
    return 0;
  }
  if (cmd.rfind("check-", 0) == 0) {
    // The config is the optional fourth argument. A refused file throws WeightFileError, which
    // main turns into exit status 4, so "fits" is printed only when the check returns.
    Config c = argc > 3 ? readConfig(argv[3]) : Config{};
    if (cmd == "check-dit") checkDiTWeights(argv[2], ditConfig(c));
    else if (cmd == "check-w2v") checkWav2Vec2Weights(argv[2], w2vConfig(c));
    else if (cmd == "check-vae") checkVAEEncoderWeights(argv[2], vaeConfig(c));
    else return 2;
    std::cout << "fits\n";
    return 0;
  }
  if (cmd.rfind("load-", 0) == 0) {
    if (argc < 5) return 2;
    Config c = argc > 5 ? readConfig(argv[5]) : Config{};
    const char* computeType = std::getenv("QUORVALE_COMPUTE_TYPE");
    // Float32 products are set only when a file is to be written and the environment does not ask
    // for bfloat16; with "-" the process keeps the compute type it already has.
    if (std::string(argv[4]) != "-" && !(computeType && std::string(computeType) == "bfloat16"))
      ops::setComputeType(ops::ComputeType::Float32);
    LoadOptions opts;
    std::unique_ptr<Module> model;
    if (cmd == "load-dit") model = loadDiTModel(argv[2], parseDtype(argv[3]), opts, ditConfig(c));
    else if (cmd == "load-w2v") model = loadWav2Vec2Model(argv[2], parseDtype(argv[3]), opts, w2vConfig(c));
    else if (cmd == "load-vae") model = loadVAEEncoder(argv[2], parseDtype(argv[3]), opts, vaeConfig(c));
    else return 2;
    // Flushing before saving puts whatever the loader printed on standard output ahead of any
    // error that saving reports on standard error.
    std::cout.flush();
    if (std::string(argv[4]) != "-") saveParams(*model, argv[4]);
    return 0;
  }
  const std::string dir = argv[2];
  // Every network command reads <dir>/config.txt. The rope command takes its keys with at(), so a
  // missing "grid", "end" or "theta" throws std::out_of_range and exits with status 1.
  Config c = readConfig(dir + "/config.txt");
  if (cmd == "rope") {
    array x = in(dir, "x.npy");
    auto g = ints(c.at("grid"));
    GridSizes grid{g.at(0), g.at(1), g.at(2)};
    // The head width is the last axis of x, which ropeApply needs as [batch, tokens, heads,
    // width]. Both the three-part tables and the per-token grid tables are written, and x is
    // rotated with each, so a test can compare the two paths.
    auto [cos3, sin3] = precomputeFreqsCis3D(x.shape(3), std::stoi(c.at("end")), std::stof(c.at("theta")));
    auto [gc, gs] = buildGridFreqs(cos3, sin3, grid, x.shape(3));
    out(dir, "cos.npy", cos3);
    out(dir, "sin.npy", sin3);
    out(dir, "gcos.npy", gc);
    out(dir, "gsin.npy", gs);
    out(dir, "out.npy", ropeApply(x, cos3, sin3, grid));
    out(dir, "out_pertoken.npy", ropeApply(x, gc, gs, grid));
    return 0;
  }
  if (cmd == "dit") {
    WanModelAudioProject model(ditConfig(c));
    applyWeights(model, dir + "/weights.safetensors");
    array x = in(dir, "x.npy"), y = in(dir, "y.npy"), t = in(dir, "t.npy"), audio = in(dir, "audio.npy");
    array ctx = model.prepareAudioContext(audio);
    out(dir, "ctx.npy", ctx);
    // The first pass without a cache must return one, and passing it back to forwardPrecomputed
    // must return none. forwardFast runs from the same cache, so pre, fast and pre_cached can be
    // compared.
    auto [pre, cache] = model.forwardPrecomputed(x, t, ctx, y, std::nullopt);
    out(dir, "pre.npy", pre);
    if (!cache) throw std::runtime_error("no cache returned");
    out(dir, "cache0k.npy", cache->front().first);
    out(dir, "fast.npy", model.forwardFast(x, t, ctx, y, *cache));
    auto [pre2, cache2] = model.forwardPrecomputed(x, t, ctx, y, cache);
    if (cache2) throw std::runtime_error("cache returned although one was given");
    out(dir, "pre_cached.npy", pre2);
    // x and y are joined on axis 1, the channel axis, as the network's input; the printed grid is
    // frames, height and width in tokens.
    auto [tokens, grid] = model.patchify(mx::concatenate({x, y}, 1));
    out(dir, "tokens.npy", tokens);
    std::cout << "caches " << cache->size() << " grid " << grid[0] << " " << grid[1] << " " << grid[2] << "\n";
    return 0;
  }
  if (cmd == "w2v") {
    Wav2Vec2AudioModel model(w2vConfig(c));
    applyWeights(model, dir + "/weights.safetensors");
    array audio = in(dir, "audio.npy");
    // The hidden states come as a list, one per encoder layer plus the projected input (13 for 12
    // layers in the real-size test). They are stacked on a new first axis. features.npy holds the
    // extractor output before resampling to seqLen.
    auto states = model(audio, std::stoi(c.at("seqLen")));
    out(dir, "features.npy", (*model.featureExtractor)(audio));
    out(dir, "states.npy", mx::stack(states, 0));
    return 0;
  }
  if (cmd == "vae") {
    LTXVideoEncoder model(vaeConfig(c));
    applyWeights(model, dir + "/weights.safetensors");
    out(dir, "latent.npy", model(in(dir, "video.npy")));
    return 0;
  }
  std::cerr << "unknown command " << cmd << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit statuses: 0 success, 2 bad usage or unknown command, 3 PreconditionError, 4
  // WeightFileError, 1 any other std::exception. Standard output is flushed before each error
  // message so that the two streams read in order.
  try {
    return run(argc, argv);
  } catch (const PreconditionError& e) {
    std::cout.flush();
    std::cerr << "PreconditionError: " << e.what() << "\n";
    return 3;
  } catch (const WeightFileError& e) {
    std::cout.flush();
    std::cerr << "WeightFileError: " << e.what() << "\n";
    return 4;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
