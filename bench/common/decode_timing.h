// The timing harness of the decode benchmarks: a 12-megapixel photo to encode, a direct run of
// a library's own decode, and the run of a shipped plug-in through the bridge right after it,
// which reports its time as a multiple of that direct run in the counter times_direct.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "spibridge.h"

namespace bench {

// Top-down 8-bit RGB samples.
struct Rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> samples;
};

// Decodes a JPEG file with libjpeg into top-down RGB; false on any error.
bool DecodeJpegFile(const std::string& path, Rgb& out);

// The photo of the fixtures scaled up bilinearly to 3000 x 4000: photo-like detail at the
// size of a 12-megapixel camera.
Rgb MakePhoto();

// A shipped plug-in, loaded through the bridge, and one of its picture entries.
class Plugin {
 public:
  explicit Plugin(const char* file_name, const char* entry = "GetPicture");
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  SpiGetPictureFn entry() const { return entry_; }

 private:
  HMODULE module_ = nullptr;
  SpiGetPictureFn entry_ = nullptr;
};

using DirectDecode = bool (*)(const std::string& path, Rgb& out);

// Decodes `path` with `decode` at every iteration; its time is the yardstick of the next plug-in run.
void RunDirect(benchmark::State& state, const std::string& path, DirectDecode decode);
// Decodes `path` with the plug-in's entry at every iteration and returns the seconds an iteration took.
double RunPlugin(benchmark::State& state, const std::string& path, const char* plugin_file,
                 const char* entry = "GetPicture");

}  // namespace bench
