// WebP picture plug-in on libwebp: lossy and lossless pictures, 24-bit when opaque and 32-bit
// when the file has alpha. libwebp writes the rows of an upright still picture straight into
// the DIB, bottom-up, fed with the data in slices so that progress can be reported and the
// work stopped. An animation gives its first frame composited on the canvas. Pictures come
// back upright: turned and mirrored as the orientation of their EXIF chunk says.
#define SPI_PLUGIN
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>

#include "spi_interface.h"
#include "spi_picture.h"

namespace {

// The data is handed to the decoder in this many slices (of at least kMinSlice bytes).
constexpr size_t kSlices = 32;
constexpr size_t kMinSlice = 1024;
// Rows of a decoded picture turned into place at a time.
constexpr int32_t kBand = 64;
constexpr size_t kRiffHeader = 12;
constexpr size_t kChunkHeader = 8;

class Decoder {
 public:
  explicit Decoder(WebPDecoderConfig& config) : decoder_(WebPIDecode(nullptr, 0, &config)) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    if (decoder_) WebPIDelete(decoder_);
  }
  WebPIDecoder* get() const { return decoder_; }

 private:
  WebPIDecoder* decoder_;
};

class AnimDecoder {
 public:
  explicit AnimDecoder(const spi::Source& source) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return;
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    const WebPData data{source.data(), source.size()};
    decoder_ = WebPAnimDecoderNew(&data, &options);
  }
  AnimDecoder(const AnimDecoder&) = delete;
  AnimDecoder& operator=(const AnimDecoder&) = delete;
  ~AnimDecoder() {
    if (decoder_) WebPAnimDecoderDelete(decoder_);
  }
  WebPAnimDecoder* get() const { return decoder_; }

 private:
  WebPAnimDecoder* decoder_ = nullptr;
};

uint32_t read32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The orientation of the EXIF chunk; 1 when there is none.
int orientation(const spi::Source& source) {
  const uint8_t* data = source.data();
  const size_t size = source.size();
  for (size_t at = kRiffHeader; size - at >= kChunkHeader && at < size;) {
    const size_t length = read32(data + at + 4);
    const size_t room = size - at - kChunkHeader;
    if (std::memcmp(data + at, "EXIF", 4) == 0) return spi::exifOrientation({data + at + kChunkHeader, std::min(length, room)});
    if (length >= room) break;
    at += kChunkHeader + length + (length & 1);
  }
  return spi::kUpright;
}

int32_t readFeatures(const spi::Source& source, WebPBitstreamFeatures& features) {
  const VP8StatusCode status = WebPGetFeatures(source.data(), source.size(), &features);
  if (status == VP8_STATUS_OUT_OF_MEMORY) return SPI_NO_MEMORY;
  if (status != VP8_STATUS_OK) return SPI_BROKEN_DATA;
  return spi::checkDimensions(features.width, features.height);
}

int32_t decodeSlices(const spi::Source& source, WebPDecoderConfig& config, spi::Progress& progress) {
  Decoder decoder(config);
  if (!decoder.get()) return SPI_NO_MEMORY;
  const size_t slice = std::max(source.size() / kSlices, kMinSlice);
  for (size_t fed = std::min(slice, source.size());; fed = std::min(fed + slice, source.size())) {
    const VP8StatusCode status = WebPIUpdate(decoder.get(), source.data(), fed);
    if (status == VP8_STATUS_OK) return SPI_OK;
    if (status == VP8_STATUS_OUT_OF_MEMORY) return SPI_NO_MEMORY;
    if (status != VP8_STATUS_SUSPENDED || fed == source.size()) return SPI_BROKEN_DATA;
    int rows = 0;
    WebPIDecodedArea(decoder.get(), nullptr, nullptr, nullptr, &rows);
    if (progress.cancelled(rows)) return SPI_ABORTED;
  }
}

void setOutput(WebPDecoderConfig& config, uint8_t* pixels, size_t stride, int32_t height) {
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels;
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = stride * static_cast<size_t>(height);
}

// Stored rows, top-down in the DIB's pixel layout, turned into place band by band.
int32_t placeUpright(const std::vector<uint8_t>& stored, size_t stride, const spi::Upright& upright, spi::Dib& dib,
                     spi::Progress& progress) {
  const int32_t height = upright.swapsSides() ? dib.width() : dib.height();
  for (int32_t first = 0; first < height; first += kBand) {
    if (progress.cancelled(first)) return SPI_ABORTED;
    upright.place(dib, stored.data() + stride * static_cast<size_t>(first), stride, first, kBand);
  }
  return SPI_OK;
}

// A still picture: into the DIB itself when it is upright, else into stored rows turned after.
int32_t decodeStill(const spi::Source& source, WebPDecoderConfig& config, const spi::Upright& upright, spi::Dib& dib,
                    spi::Progress& progress) {
  const bool alpha = config.input.has_alpha != 0;
  config.output.colorspace = alpha ? MODE_BGRA : MODE_BGR;
  std::vector<uint8_t> stored;
  const size_t stride = static_cast<size_t>(config.input.width) * static_cast<size_t>(dib.bytesPerPixel());
  if (upright.turns()) {
    stored.resize(stride * static_cast<size_t>(config.input.height));
    setOutput(config, stored.data(), stride, config.input.height);
  } else {
    config.options.flip = 1;
    setOutput(config, dib.bits(), dib.stride(), dib.height());
  }
  const int32_t code = decodeSlices(source, config, progress);
  WebPFreeDecBuffer(&config.output);
  if (code != SPI_OK || !upright.turns()) return code;
  return placeUpright(stored, stride, upright, dib, progress);
}

// The first frame of an animation, composited on its canvas by libwebp.
int32_t decodeFirstFrame(const spi::Source& source, const spi::Upright& upright, spi::Dib& dib,
                         spi::Progress& progress) {
  AnimDecoder decoder(source);
  WebPAnimInfo info;
  if (!decoder.get() || !WebPAnimDecoderGetInfo(decoder.get(), &info)) return SPI_BROKEN_DATA;
  const int32_t width = upright.swapsSides() ? dib.height() : dib.width();
  const int32_t height = upright.swapsSides() ? dib.width() : dib.height();
  if (info.canvas_width != static_cast<uint32_t>(width) || info.canvas_height != static_cast<uint32_t>(height)) {
    return SPI_BROKEN_DATA;
  }
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) return SPI_BROKEN_DATA;
  const size_t canvas_stride = static_cast<size_t>(width) * 4;
  if (dib.bytesPerPixel() == 4) {
    // The canvas rows are BGRA already: no copy of the whole picture beside libwebp's own two.
    for (int32_t first = 0; first < height; first += kBand) {
      if (progress.cancelled(first)) return SPI_ABORTED;
      upright.place(dib, canvas + canvas_stride * static_cast<size_t>(first), canvas_stride, first, kBand);
    }
    return SPI_OK;
  }
  const size_t stride = static_cast<size_t>(width) * 3;
  std::vector<uint8_t> band(stride * kBand);
  for (int32_t first = 0; first < height; first += kBand) {
    if (progress.cancelled(first)) return SPI_ABORTED;
    const int32_t count = std::min(kBand, height - first);
    const uint8_t* in = canvas + canvas_stride * static_cast<size_t>(first);
    for (size_t i = 0, pixels = static_cast<size_t>(width) * static_cast<size_t>(count); i < pixels; ++i) {
      std::memcpy(band.data() + i * 3, in + i * 4, 3);
    }
    upright.place(dib, band.data(), stride, first, count);
  }
  return SPI_OK;
}

int32_t readPicture(const spi::Source& source, spi::Dib& dib, SpiProgressCallback callback, intptr_t user_value) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return SPI_INTERNAL_ERROR;
  if (const int32_t code = readFeatures(source, config.input); code != SPI_OK) return code;
  const spi::Upright upright(orientation(source), config.input.width, config.input.height);
  const bool alpha = config.input.has_alpha != 0;
  if (const int32_t code = dib.allocate(upright.width(), upright.height(), alpha ? 32 : 24); code != SPI_OK) {
    return code;
  }
  spi::Progress progress(callback, user_value, config.input.height);
  if (progress.cancelled(0)) return SPI_ABORTED;
  const int32_t code = config.input.has_animation ? decodeFirstFrame(source, upright, dib, progress)
                                                  : decodeStill(source, config, upright, dib, progress);
  if (code != SPI_OK) return code;
  return progress.cancelled(config.input.height) ? SPI_ABORTED : SPI_OK;
}

bool hasSignature(std::span<const uint8_t> head) {
  return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0;
}

std::string decoderVersion() {
  const int version = WebPGetDecoderVersion();
  return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
         std::to_string(version & 0xFF);
}

const std::vector<std::string>& answers() {
  static const std::vector<std::string> table = {
      "00IN",
      "Vistelle WebP plug-in 1.1 (libwebp " + decoderVersion() + "; first frame of animations; " + spi::limitsText() + ")",
      "*.webp",
      "WebP picture",
  };
  return table;
}

int32_t describe(const spi::Source& source, SpiPictureInfo* info) {
  WebPBitstreamFeatures features;
  if (const int32_t code = readFeatures(source, features); code != SPI_OK) return code;
  const spi::Upright upright(orientation(source), features.width, features.height);
  spi::fillInfo(info, upright.width(), upright.height(), features.has_alpha ? 32 : 24, 0, 0);
  return SPI_OK;
}

}  // namespace

extern "C" {

SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  return spi::pluginInfo(answers(), info_number, buffer, buffer_length);
}

SPI_EXPORT int32_t WINAPI IsSupported(const char* file_name, void* head) {
  return spi::isSupported(file_name, head, hasSignature);
}

SPI_EXPORT int32_t WINAPI GetPictureInfo(const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo* info) {
  return spi::getPictureInfo(buf, len, flag, info, hasSignature, describe);
}

SPI_EXPORT int32_t WINAPI GetPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value) {
  return spi::getPicture(buf, len, flag, info_handle, bits_handle, progress, user_value, hasSignature, readPicture);
}

}  // extern "C"
