// Decoding a 12-megapixel JPEG and PNG through the bridge and the shipped plug-ins, against
// decoding the same file with a direct call of the same library into a buffer of its own.
// Each plug-in run reports its time as a multiple of the direct run just before it, in the
// counter times_direct (goal: at most 1.15). The same JPEG marked as taken on its side (EXIF
// orientation 6) reports in added_ms what turning it upright adds to the plug-in run before it.
#include <benchmark/benchmark.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "decode_timing.h"

namespace {

using namespace bench;

bool decodePngFile(const std::string& path, Rgb& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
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
    const Rgb photo = MakePhoto();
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

// Seconds per iteration of the last plug-in run, the yardstick of the turned run after it.
double g_plugin_seconds = 0;

void JpegDirect(benchmark::State& state) { RunDirect(state, pictures().jpeg(), DecodeJpegFile); }

void JpegThroughBridgeAndPlugin(benchmark::State& state) {
  g_plugin_seconds = RunPlugin(state, pictures().jpeg(), "jpeg.spi");
}

void JpegTurnedUprightThroughBridgeAndPlugin(benchmark::State& state) {
  const double turned = RunPlugin(state, pictures().turnedJpeg(), "jpeg.spi");
  state.counters.erase("times_direct");
  if (g_plugin_seconds > 0) state.counters["added_ms"] = (turned - g_plugin_seconds) * 1000;
}

void PngDirect(benchmark::State& state) { RunDirect(state, pictures().png(), decodePngFile); }

void PngThroughBridgeAndPlugin(benchmark::State& state) { RunPlugin(state, pictures().png(), "png.spi"); }

}  // namespace

BENCHMARK(JpegDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JpegThroughBridgeAndPlugin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JpegTurnedUprightThroughBridgeAndPlugin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PngDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PngThroughBridgeAndPlugin)->Unit(benchmark::kMillisecond)->UseRealTime();
