// Reduction speed in memory (QuantixMEx) on a real 6.3-megapixel photograph, per palette
// style, quality and colour count, in megapixels per second.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "quantix.h"
#include "vistelle_platform.h"

namespace {

// The photograph as a bottom-up 24-bit picture (blue, green, red; rows padded to 4 bytes).
struct Photo {
  BITMAPINFOHEADER header{};
  std::vector<uint8_t> bits;
  SplitDib dib{};
};

Photo DecodeJpeg(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (!file) throw std::runtime_error("cannot open the benchmark photo");
  jpeg_decompress_struct jpeg{};
  jpeg_error_mgr error{};
  jpeg.err = jpeg_std_error(&error);
  jpeg_create_decompress(&jpeg);
  jpeg_stdio_src(&jpeg, file);
  jpeg_read_header(&jpeg, TRUE);
  jpeg.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&jpeg);
  Photo photo;
  const int width = static_cast<int>(jpeg.output_width);
  const int height = static_cast<int>(jpeg.output_height);
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  photo.bits.assign(stride * height, 0);
  while (jpeg.output_scanline < jpeg.output_height) {
    JSAMPROW row = photo.bits.data() + stride * (height - 1 - jpeg.output_scanline);
    jpeg_read_scanlines(&jpeg, &row, 1);
  }
  jpeg_finish_decompress(&jpeg);
  jpeg_destroy_decompress(&jpeg);
  std::fclose(file);
  photo.header.biSize = 40;
  photo.header.biWidth = width;
  photo.header.biHeight = height;
  photo.header.biPlanes = 1;
  photo.header.biBitCount = 24;
  photo.dib = SplitDib{&photo.header, photo.bits.data()};
  return photo;
}

const Photo& ThePhoto() {
  static const Photo photo = DecodeJpeg(BENCH_PHOTO);
  return photo;
}

void Reduce(benchmark::State& state) {
  const Photo& photo = ThePhoto();
  const auto flags = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    SplitDib out{};
    if (QuantixMEx(&photo.dib, &out, flags, nullptr) != QUANTIX_OK) state.SkipWithError("reduction failed");
    GlobalFree(out.header);
    GlobalFree(out.bits);
  }
  const double pixels = static_cast<double>(photo.header.biWidth) * photo.header.biHeight;
  state.counters["MP/s"] = benchmark::Counter(pixels * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// Arguments are flags words: colour count in bits 0-7, style in 8-9, quality in 10-11.
BENCHMARK(Reduce)
    ->ArgName("flags")
    ->Arg(0x0000)   // adaptive 256, finest
    ->Arg(0x0400)   // adaptive 256, medium
    ->Arg(0x0800)   // adaptive 256, coarsest
    ->Arg(0x0010)   // adaptive 16, finest
    ->Arg(0x0100)   // halftone, finest
    ->Arg(0x0500)   // halftone, medium
    ->Arg(0x0900)   // halftone, coarsest
    ->Arg(0x0200)   // grey
    ->UseRealTime()  // the colour count runs on a few threads
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
