// Decoding a 12-megapixel JPEG and PNG through the bridge and the shipped plug-ins, against
// decoding the same file with a direct call of the same library into a buffer of its own.
// Each plug-in run reports its time as a multiple of the direct run just before it, in the
// counter times_direct (goal: at most 1.15). The same JPEG marked as taken on its side (EXIF
// orientation 6) reports in added_ms what turning it upright adds to the plug-in run before it.
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "spibridge.h"

namespace {

constexpr int kWidth = 3000;
constexpr int kHeight = 4000;

struct Rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> samples;
};

struct JumpingErrors {
  jpeg_error_mgr base;
  jmp_buf jump;
};

[[noreturn]] void jumpOut(j_common_ptr cinfo) { longjmp(reinterpret_cast<JumpingErrors*>(cinfo->err)->jump, 1); }

// Decodes a JPEG file into top-down RGB; false on any error.
bool decodeJpegFile(const char* path, Rgb& out) {
  std::FILE* file = std::fopen(path, "rb");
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

bool decodePngFile(const char* path, Rgb& out) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  out.width = static_cast<int>(png_get_image_width(png, info));
  out.height = static_cast<int>(png_get_image_height(png, info));
  const size_t stride = png_get_rowbytes(png, info);
  out.samples.resize(stride * static_cast<size_t>(out.height));
  for (int y = 0; y < out.height; ++y) png_read_row(png, out.samples.data() + stride * static_cast<size_t>(y), nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return true;
}

// The photo of the fixtures scaled up bilinearly to 3000 x 4000: photo-like detail at the
// size of a 12-megapixel camera.
Rgb makePhoto() {
  Rgb photo;
  if (!decodeJpegFile(VISTELLE_FIXTURES "/jpeg/lomiri-friends_by_Aitzol_Berasategi-2056x3088.jpg", photo)) std::abort();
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

void writeJpeg(const Rgb& picture, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(picture.width);
  cinfo.image_height = static_cast<JDIMENSION>(picture.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(picture.samples.data()) + size_t{3} * picture.width * cinfo.next_scanline;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(file);
}

void writePng(const Rgb& picture, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < picture.height; ++y) {
    png_write_row(png, picture.samples.data() + size_t{3} * picture.width * static_cast<size_t>(y));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// A copy of a JPEG file with an EXIF segment after its start marker saying "turn a quarter clockwise".
void writeTurnedCopy(const std::string& from, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  std::FILE* out = std::fopen(to.c_str(), "wb");
  if (!in || !out) std::abort();
  static const uint8_t kExif[] = {0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
                                  1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  uint8_t start[2];
  if (std::fread(start, 1, 2, in) != 2) std::abort();
  std::fwrite(start, 1, 2, out);
  std::fwrite(kExif, 1, sizeof kExif, out);
  uint8_t block[65536];
  for (size_t got; (got = std::fread(block, 1, sizeof block, in)) > 0;) std::fwrite(block, 1, got, out);
  std::fclose(in);
  std::fclose(out);
}

// The pictures, made once in a folder of their own and removed at exit.
class Pictures {
 public:
  Pictures() {
    std::string pattern = (std::filesystem::temp_directory_path() / "decode-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder_ = pattern;
    const Rgb photo = makePhoto();
    writeJpeg(photo, jpeg());
    writePng(photo, png());
    writeTurnedCopy(jpeg(), turnedJpeg());
  }
  ~Pictures() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string jpeg() const { return folder_ + "/photo.jpg"; }
  std::string png() const { return folder_ + "/photo.png"; }
  std::string turnedJpeg() const { return folder_ + "/photo-on-its-side.jpg"; }

 private:
  std::string folder_;
};

const Pictures& pictures() {
  static Pictures made;
  return made;
}

// A shipped plug-in, loaded through the bridge, and its GetPicture entry.
class Plugin {
 public:
  explicit Plugin(const char* file_name) {
    const std::string path = std::string(VISTELLE_PLUGIN_DIR) + "/" + file_name;
    module_ = SPILoadLibrary(path.c_str());
    entry_ = module_ ? reinterpret_cast<SpiGetPictureFn>(GetProcAddress(module_, "GetPicture")) : nullptr;
  }
  ~Plugin() {
    if (module_) SPIFreeLibrary(module_);
  }
  SpiGetPictureFn entry() const { return entry_; }

 private:
  HMODULE module_ = nullptr;
  SpiGetPictureFn entry_ = nullptr;
};

// Seconds per iteration of the last direct run, the yardstick of the plug-in run after it, and
// of the last plug-in run, the yardstick of the turned run after it.
double g_direct_seconds = 0;
double g_plugin_seconds = 0;

double secondsPerIteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return state.iterations() > 0 ? elapsed.count() / static_cast<double>(state.iterations()) : 0;
}

void runDirect(benchmark::State& state, const std::string& path, bool (*decode)(const char*, Rgb&)) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Rgb picture;
    if (!decode(path.c_str(), picture)) state.SkipWithError("direct decode failed");
    benchmark::DoNotOptimize(picture.samples.data());
  }
  g_direct_seconds = secondsPerIteration(start, state);
}

void runPlugin(benchmark::State& state, const std::string& path, const char* plugin_file) {
  const Plugin plugin(plugin_file);
  if (!plugin.entry()) {
    state.SkipWithError("plug-in not found");
    return;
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
  g_plugin_seconds = seconds;
}

void JpegDirect(benchmark::State& state) { runDirect(state, pictures().jpeg(), decodeJpegFile); }

void JpegThroughBridgeAndPlugin(benchmark::State& state) { runPlugin(state, pictures().jpeg(), "jpeg.spi"); }

void JpegTurnedUprightThroughBridgeAndPlugin(benchmark::State& state) {
  const double plain = g_plugin_seconds;
  runPlugin(state, pictures().turnedJpeg(), "jpeg.spi");
  state.counters.erase("times_direct");
  if (plain > 0) state.counters["added_ms"] = (g_plugin_seconds - plain) * 1000;
  g_plugin_seconds = plain;
}

void PngDirect(benchmark::State& state) { runDirect(state, pictures().png(), decodePngFile); }

void PngThroughBridgeAndPlugin(benchmark::State& state) { runPlugin(state, pictures().png(), "png.spi"); }

}  // namespace

BENCHMARK(JpegDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JpegThroughBridgeAndPlugin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JpegTurnedUprightThroughBridgeAndPlugin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PngDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PngThroughBridgeAndPlugin)->Unit(benchmark::kMillisecond)->UseRealTime();
