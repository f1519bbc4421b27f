// Decoding a 12-megapixel AVIF, HEIC and JPEG XL picture through the bridge and the shipped
// plug-ins, against decoding the same file with a direct call of the same library into a
// buffer of its own (8-bit RGB, the same threads). Each plug-in run reports its time as a
// multiple of the direct run just before it, in the counter times_direct (goal: at most 1.15).
// The pictures are encoded once at start-up, which takes some seconds. A synthetic 24-megapixel
// DNG (6000 x 4000 Bayer mosaic, 1500 x 1000 preview) gives the time of a camera RAW file,
// developed and as its preview.
#include <avif/avif.h>
#include <benchmark/benchmark.h>
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/resizable_parallel_runner.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decode_timing.h"
#include "synthetic_dng.h"

namespace {

using namespace bench;

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

void writeAvif(const Rgb& picture, const std::string& path) {
  avifImage* image = avifImageCreate(static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height), 8,
                                     AVIF_PIXEL_FORMAT_YUV420);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image);
  rgb.format = AVIF_RGB_FORMAT_RGB;
  rgb.pixels = const_cast<uint8_t*>(picture.samples.data());
  rgb.rowBytes = static_cast<uint32_t>(picture.width * 3);
  if (avifImageRGBToYUV(image, &rgb) != AVIF_RESULT_OK) std::abort();
  avifEncoder* encoder = avifEncoderCreate();
  encoder->speed = AVIF_SPEED_FASTEST;
  encoder->maxThreads = static_cast<int>(std::thread::hardware_concurrency());
  avifRWData output = AVIF_DATA_EMPTY;
  if (avifEncoderWrite(encoder, image, &output) != AVIF_RESULT_OK) std::abort();
  writeFile(path, output.data, output.size);
  avifRWDataFree(&output);
  avifEncoderDestroy(encoder);
  avifImageDestroy(image);
}

void writeHeic(const Rgb& picture, const std::string& path) {
  heif_image* image = nullptr;
  heif_image_create(picture.width, picture.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, picture.width, picture.height, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < picture.height; ++y) {
    std::copy_n(picture.samples.data() + size_t{3} * picture.width * y, picture.width * 3, plane + size_t(stride) * y);
  }
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  heif_encoder_set_lossy_quality(encoder, 80);
  heif_encoder_set_parameter(encoder, "preset", "ultrafast");
  if (heif_context_encode_image(context, image, encoder, nullptr, nullptr).code != heif_error_Ok) std::abort();
  heif_context_write_to_file(context, path.c_str());
  heif_encoder_release(encoder);
  heif_context_free(context);
  heif_image_release(image);
}

void writeJxl(const Rgb& picture, const std::string& path) {
  JxlEncoder* encoder = JxlEncoderCreate(nullptr);
  void* runner = JxlResizableParallelRunnerCreate(nullptr);
  JxlResizableParallelRunnerSetThreads(runner, std::thread::hardware_concurrency());
  JxlEncoderSetParallelRunner(encoder, JxlResizableParallelRunner, runner);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = static_cast<uint32_t>(picture.width);
  info.ysize = static_cast<uint32_t>(picture.height);
  info.bits_per_sample = 8;
  JxlEncoderSetBasicInfo(encoder, &info);
  JxlColorEncoding colour;
  JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
  JxlEncoderSetColorEncoding(encoder, &colour);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
  JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 3);
  JxlEncoderSetFrameDistance(settings, 1.0f);
  const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  JxlEncoderAddImageFrame(settings, &format, picture.samples.data(), picture.samples.size());
  JxlEncoderCloseInput(encoder);
  std::vector<uint8_t> out(size_t{64} << 20);
  uint8_t* next = out.data();
  size_t room = out.size();
  if (JxlEncoderProcessOutput(encoder, &next, &room) != JXL_ENC_SUCCESS) std::abort();
  writeFile(path, out.data(), out.size() - room);
  JxlEncoderDestroy(encoder);
  JxlResizableParallelRunnerDestroy(runner);
}

bool decodeAvifFile(const std::string& path, Rgb& out) {
  const std::vector<uint8_t> bytes = readFile(path);
  avifDecoder* decoder = avifDecoderCreate();
  decoder->maxThreads = static_cast<int>(std::thread::hardware_concurrency());
  bool ok = avifDecoderSetIOMemory(decoder, bytes.data(), bytes.size()) == AVIF_RESULT_OK &&
            avifDecoderParse(decoder) == AVIF_RESULT_OK && avifDecoderNextImage(decoder) == AVIF_RESULT_OK;
  if (ok) {
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, decoder->image);
    rgb.depth = 8;
    rgb.format = AVIF_RGB_FORMAT_RGB;
    out.width = static_cast<int>(rgb.width);
    out.height = static_cast<int>(rgb.height);
    out.samples.resize(size_t{rgb.width} * rgb.height * 3);
    rgb.pixels = out.samples.data();
    rgb.rowBytes = rgb.width * 3;
    ok = avifImageYUVToRGB(decoder->image, &rgb) == AVIF_RESULT_OK;
  }
  avifDecoderDestroy(decoder);
  return ok;
}

bool decodeHeicFile(const std::string& path, Rgb& out) {
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  bool ok = heif_context_read_from_file(context, path.c_str(), nullptr).code == heif_error_Ok &&
            heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
            heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code ==
                heif_error_Ok;
  if (ok) {
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    out.width = heif_image_get_width(image, heif_channel_interleaved);
    out.height = heif_image_get_height(image, heif_channel_interleaved);
    out.samples.resize(size_t{3} * out.width * out.height);
    for (int y = 0; y < out.height; ++y) {
      std::copy_n(plane + size_t(stride) * y, out.width * 3, out.samples.data() + size_t{3} * out.width * y);
    }
  }
  if (image) heif_image_release(image);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(context);
  return ok;
}

bool decodeJxlFile(const std::string& path, Rgb& out) {
  const std::vector<uint8_t> bytes = readFile(path);
  JxlDecoder* decoder = JxlDecoderCreate(nullptr);
  void* runner = JxlResizableParallelRunnerCreate(nullptr);
  JxlDecoderSetParallelRunner(decoder, JxlResizableParallelRunner, runner);
  JxlDecoderSubscribeEvents(decoder, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
  JxlDecoderSetInput(decoder, bytes.data(), bytes.size());
  JxlDecoderCloseInput(decoder);
  const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  bool ok = false;
  for (bool done = false; !done;) {
    switch (JxlDecoderProcessInput(decoder)) {
      case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo info;
        JxlDecoderGetBasicInfo(decoder, &info);
        out.width = static_cast<int>(info.xsize);
        out.height = static_cast<int>(info.ysize);
        JxlResizableParallelRunnerSetThreads(runner, JxlResizableParallelRunnerSuggestThreads(info.xsize, info.ysize));
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        size_t size = 0;
        JxlDecoderImageOutBufferSize(decoder, &format, &size);
        out.samples.resize(size);
        JxlDecoderSetImageOutBuffer(decoder, &format, out.samples.data(), size);
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        ok = done = true;
        break;
      default:
        done = true;
    }
  }
  JxlDecoderDestroy(decoder);
  JxlResizableParallelRunnerDestroy(runner);
  return ok;
}

// The pictures, made once in a folder of their own and removed at exit.
class Pictures {
 public:
  Pictures() {
    std::string pattern = (std::filesystem::temp_directory_path() / "modern-decode-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder_ = pattern;
    const Rgb photo = MakePhoto();
    writeAvif(photo, avif());
    writeHeic(photo, heic());
    writeJxl(photo, jxl());
    if (!synthetic::writeDng(dng(), 6000, 4000, 1500, 1000)) std::abort();
  }
  ~Pictures() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string avif() const { return folder_ + "/photo.avif"; }
  std::string heic() const { return folder_ + "/photo.heic"; }
  std::string jxl() const { return folder_ + "/photo.jxl"; }
  std::string dng() const { return folder_ + "/raw-24mp.dng"; }

 private:
  std::string folder_;
};

const Pictures& pictures() {
  static Pictures made;
  return made;
}

bool decodeRawFile(const std::string& path, Rgb& out) {
  LibRaw raw;
  raw.imgdata.params.use_camera_wb = 1;
  raw.imgdata.params.output_bps = 8;
  if (raw.open_file(path.c_str()) != LIBRAW_SUCCESS || raw.unpack() != LIBRAW_SUCCESS ||
      raw.dcraw_process() != LIBRAW_SUCCESS) {
    return false;
  }
  libraw_processed_image_t* image = raw.dcraw_make_mem_image();
  if (!image) return false;
  out.width = image->width;
  out.height = image->height;
  out.samples.assign(image->data, image->data + image->data_size);
  LibRaw::dcraw_clear_mem(image);
  return true;
}

void AvifDirect(benchmark::State& state) { RunDirect(state, pictures().avif(), decodeAvifFile); }
void AvifThroughBridgeAndPlugin(benchmark::State& state) { RunPlugin(state, pictures().avif(), "avif.spi"); }
void HeicDirect(benchmark::State& state) { RunDirect(state, pictures().heic(), decodeHeicFile); }
void HeicThroughBridgeAndPlugin(benchmark::State& state) { RunPlugin(state, pictures().heic(), "heif.spi"); }
void JxlDirect(benchmark::State& state) { RunDirect(state, pictures().jxl(), decodeJxlFile); }
void JxlThroughBridgeAndPlugin(benchmark::State& state) { RunPlugin(state, pictures().jxl(), "jxl.spi"); }

void RawDirect(benchmark::State& state) { RunDirect(state, pictures().dng(), decodeRawFile); }
void RawThroughBridgeAndPlugin(benchmark::State& state) { RunPlugin(state, pictures().dng(), "raw.spi"); }
void RawPreviewThroughBridgeAndPlugin(benchmark::State& state) {
  RunPlugin(state, pictures().dng(), "raw.spi", "GetPreview");
  state.counters.erase("times_direct");
}

}  // namespace

BENCHMARK(AvifDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AvifThroughBridgeAndPlugin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HeicDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HeicThroughBridgeAndPlugin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JxlDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JxlThroughBridgeAndPlugin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawThroughBridgeAndPlugin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawPreviewThroughBridgeAndPlugin)->Unit(benchmark::kMillisecond)->UseRealTime();
