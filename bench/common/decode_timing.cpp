#include "decode_timing.h"

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace bench {

namespace {

constexpr int kWidth = 3000;
constexpr int kHeight = 4000;

struct JumpingErrors {
  jpeg_error_mgr base;
  jmp_buf jump;
};

[[noreturn]] void jumpOut(j_common_ptr cinfo) { longjmp(reinterpret_cast<JumpingErrors*>(cinfo->err)->jump, 1); }

// Seconds per iteration of the last direct run, the yardstick of the plug-in run after it.
double g_direct_seconds = 0;

double secondsPerIteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return state.iterations() > 0 ? elapsed.count() / static_cast<double>(state.iterations()) : 0;
}

}  // namespace

bool DecodeJpegFile(const std::string& path, Rgb& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  jpeg_decompress_struct cinfo{};
  JumpingErrors errors{};
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = jumpOut;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  const size_t stride = cinfo.output_width * 3;
  out.samples.resize(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.samples.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(file);
  return true;
}

Rgb MakePhoto() {
  Rgb photo;
  if (!DecodeJpegFile(VISTELLE_FIXTURES "/jpeg/lomiri-friends_by_Aitzol_Berasategi-2056x3088.jpg", photo)) std::abort();
  Rgb big;
  big.width = kWidth;
  big.height = kHeight;
  big.samples.resize(size_t{kWidth} * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    const double fy = y * (photo.height - 1.0) / (kHeight - 1.0);
    const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, photo.height - 1);
    for (int x = 0; x < kWidth; ++x) {
      const double fx = x * (photo.width - 1.0) / (kWidth - 1.0);
      const int x0 = static_cast<int>(fx), x1 = std::min(x0 + 1, photo.width - 1);
      const double ax = fx - x0, ay = fy - y0;
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int px, int py) { return photo.samples[(static_cast<size_t>(py) * photo.width + px) * 3 + c]; };
        const double top = at(x0, y0) * (1 - ax) + at(x1, y0) * ax;
        const double bottom = at(x0, y1) * (1 - ax) + at(x1, y1) * ax;
        big.samples[(static_cast<size_t>(y) * kWidth + x) * 3 + c] = static_cast<uint8_t>(top * (1 - ay) + bottom * ay + 0.5);
      }
    }
  }
  return big;
}

Plugin::Plugin(const char* file_name, const char* entry) {
  const std::string path = std::string(VISTELLE_PLUGIN_DIR) + "/" + file_name;
  module_ = SPILoadLibrary(path.c_str());
  entry_ = module_ ? reinterpret_cast<SpiGetPictureFn>(GetProcAddress(module_, entry)) : nullptr;
}

Plugin::~Plugin() {
  if (module_) SPIFreeLibrary(module_);
}

void RunDirect(benchmark::State& state, const std::string& path, DirectDecode decode) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Rgb picture;
    if (!decode(path, picture)) state.SkipWithError("direct decode failed");
    benchmark::DoNotOptimize(picture.samples.data());
  }
  g_direct_seconds = secondsPerIteration(start, state);
}

double RunPlugin(benchmark::State& state, const std::string& path, const char* plugin_file, const char* entry) {
  const Plugin plugin(plugin_file, entry);
  if (!plugin.entry()) {
    state.SkipWithError("plug-in not found");
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    HLOCAL info = nullptr, bits = nullptr;
    if (GetPicture(plugin.entry(), path.c_str(), 0, SPI_SOURCE_FILE, &info, &bits, nullptr, 0) != SPI_OK) {
      state.SkipWithError("plug-in decode failed");
    }
    benchmark::DoNotOptimize(bits);
    LocalFree(info);
    LocalFree(bits);
  }
  const double seconds = secondsPerIteration(start, state);
  if (g_direct_seconds > 0) state.counters["times_direct"] = seconds / g_direct_seconds;
  return seconds;
}

}  // namespace bench
