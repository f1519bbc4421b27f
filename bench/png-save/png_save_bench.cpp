// Saving a 12.7-megapixel photograph as PNG: EncodePNGFile2 on 1, 8 and all threads (the
// writer's own rule) against libpng writing the same rows alone, as the writer did before it
// compressed on several threads.
// Levels: mode 1 (zlib 1), 2 (normal, zlib 6), 3 (strongest, zlib 9).
//   bench-png-save [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plover.h"
#include "vistelle_dib.h"

namespace {

// The 2056 x 3088 photograph beside its mirror image: 4112 x 3088, bottom-up BGR rows.
struct Photo {
  BITMAPINFOHEADER header{};
  std::vector<uint8_t> bits;
  size_t stride = 0;
  const uint8_t* Row(int fromTop) const { return bits.data() + size_t(header.biHeight - 1 - fromTop) * stride; }
};

Photo LoadPhoto() {
  FILE* file = std::fopen(BENCH_PHOTO, "rb");
  if (!file) throw std::runtime_error("cannot open the benchmark photo");
  jpeg_decompress_struct jpeg{};
  jpeg_error_mgr error{};
  jpeg.err = jpeg_std_error(&error);
  jpeg_create_decompress(&jpeg);
  jpeg_stdio_src(&jpeg, file);
  jpeg_read_header(&jpeg, TRUE);
  jpeg.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&jpeg);
  const int w = int(jpeg.output_width), h = int(jpeg.output_height);
  Photo photo;
  photo.stride = (size_t(2 * w) * 3 + 3) & ~size_t{3};
  photo.bits.assign(photo.stride * h, 0);
  std::vector<uint8_t> line(size_t(w) * 3);
  while (jpeg.output_scanline < jpeg.output_height) {
    uint8_t* row = photo.bits.data() + photo.stride * (h - 1 - jpeg.output_scanline);
    JSAMPROW out = line.data();
    jpeg_read_scanlines(&jpeg, &out, 1);
    std::memcpy(row, line.data(), line.size());
    for (int x = 0; x < w; ++x) std::memcpy(row + 3 * (2 * w - 1 - x), line.data() + 3 * x, 3);
  }
  jpeg_finish_decompress(&jpeg);
  jpeg_destroy_decompress(&jpeg);
  std::fclose(file);
  photo.header.biSize = sizeof photo.header;
  photo.header.biWidth = 2 * w;
  photo.header.biHeight = h;
  photo.header.biPlanes = 1;
  photo.header.biBitCount = 24;
  return photo;
}

const Photo& ThePhoto() {
  static const Photo photo = LoadPhoto();
  return photo;
}

int LevelOf(int mode) { return mode == 1 ? 1 : mode == 3 ? 9 : 6; }

// A folder of its own for the files written, removed at exit.
const std::filesystem::path& Folder() {
  struct Owned {
    std::filesystem::path path;
    Owned() {
      std::string pattern = (std::filesystem::temp_directory_path() / "bench-png-save-XXXXXX").string();
      if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder");
      path = pattern;
    }
    ~Owned() { std::filesystem::remove_all(path); }
  };
  static const Owned folder;
  return folder.path;
}

void Report(benchmark::State& state, const std::filesystem::path& file) {
  state.counters["MB"] = double(std::filesystem::file_size(file)) / 1e6;
}

// args: mode, threads
void EncodePngFile2(benchmark::State& state) {
  const Photo& photo = ThePhoto();
  const auto mode = int32_t(state.range(0));
  setenv("VISTELLE_PNG_THREADS", std::to_string(state.range(1)).c_str(), 1);
  const auto target = Folder() / "plover.png";
  for (auto _ : state) {
    if (EncodePNGFile2(&photo.header, photo.bits.data(), target.c_str(), mode) != PLOVER_OK) {
      state.SkipWithError("the writer failed");
    }
  }
  Report(state, target);
}

// args: mode
void LibpngAlone(benchmark::State& state) {
  const Photo& photo = ThePhoto();
  const auto target = Folder() / "libpng.png";
  for (auto _ : state) {
    FILE* out = std::fopen(target.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, out);
    png_set_IHDR(png, info, photo.header.biWidth, photo.header.biHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, LevelOf(int(state.range(0))));
    png_write_info(png, info);
    png_set_bgr(png);
    for (int y = 0; y < photo.header.biHeight; ++y) png_write_row(png, photo.Row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
  }
  Report(state, target);
}

BENCHMARK(LibpngAlone)->ArgName("mode")->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EncodePngFile2)
    ->ArgNames({"mode", "threads"})
    ->ArgsProduct({{1, 2, 3}, {1, 8, std::max(1, int(std::thread::hardware_concurrency()))}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
