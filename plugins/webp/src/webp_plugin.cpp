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

class Demuxer {
 public:
  explicit Demuxer(const spi::Source& source) {
    const WebPData data{source.data(), source.size()};
    demuxer_ = WebPDemux(&data);
  }
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;
  ~Demuxer() {
    if (demuxer_) WebPDemuxDelete(demuxer_);
  }
  WebPDemuxer* get() const { return demuxer_; }

 private:
  WebPDemuxer* demuxer_ = nullptr;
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

int32_t decodeSlices(std::span<const uint8_t> data, WebPDecoderConfig& config, spi::Progress& progress) {
  Decoder decoder(config);
  if (!decoder.get()) return SPI_NO_MEMORY;
  const size_t slice = std::max(data.size() / kSlices, kMinSlice);
  for (size_t fed = std::min(slice, data.size());; fed = std::min(fed + slice, data.size())) {
    const VP8StatusCode status = WebPIUpdate(decoder.get(), data.data(), fed);
    if (status == VP8_STATUS_OK) return SPI_OK;
    if (status == VP8_STATUS_OUT_OF_MEMORY) return SPI_NO_MEMORY;
    if (status != VP8_STATUS_SUSPENDED || fed == data.size()) return SPI_BROKEN_DATA;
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
  const int32_t code = decodeSlices({source.data(), source.size()}, config, progress);
  WebPFreeDecBuffer(&config.output);
  if (code != SPI_OK || !upright.turns()) return code;
  return placeUpright(stored, stride, upright, dib, progress);
}

// Stored frame rows, top-down, placed on an otherwise empty canvas and turned into place band
// by band.
int32_t placeFrameUpright(const std::vector<uint8_t>& frame, const WebPIterator& at, const spi::Upright& upright,
                          spi::Dib& dib, spi::Progress& progress) {
  const size_t pixel = static_cast<size_t>(dib.bytesPerPixel());
  const size_t frame_stride = static_cast<size_t>(at.width) * pixel;
  const size_t stride = static_cast<size_t>(upright.storedWidth()) * pixel;
  std::vector<uint8_t> band(stride * kBand);
  for (int32_t first = 0; first < upright.storedHeight(); first += kBand) {
    if (progress.cancelled(first)) return SPI_ABORTED;
    const int32_t count = std::min(kBand, upright.storedHeight() - first);
    std::fill(band.begin(), band.end(), 0);
    for (int32_t y = std::max(first, at.y_offset); y < std::min(first + count, at.y_offset + at.height); ++y) {
      std::memcpy(band.data() + stride * static_cast<size_t>(y - first) + static_cast<size_t>(at.x_offset) * pixel,
                  frame.data() + frame_stride * static_cast<size_t>(y - at.y_offset), frame_stride);
    }
    upright.place(dib, band.data(), stride, first, count);
  }
  return SPI_OK;
}

// A frame's bitstream at its place on the canvas: straight into the DIB's rows when the
// picture is upright, else into rows of its own placed after.
int32_t decodeFrame(const WebPIterator& at, const spi::Upright& upright, spi::Dib& dib, spi::Progress& progress) {
  if (at.x_offset < 0 || at.y_offset < 0 || at.width <= 0 || at.height <= 0 ||
      at.x_offset + at.width > upright.storedWidth() || at.y_offset + at.height > upright.storedHeight()) {
    return SPI_BROKEN_DATA;
  }
  const std::span<const uint8_t> data(at.fragment.bytes, at.fragment.size);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return SPI_INTERNAL_ERROR;
  if (WebPGetFeatures(data.data(), data.size(), &config.input) != VP8_STATUS_OK ||
      config.input.width != at.width || config.input.height != at.height) {
    return SPI_BROKEN_DATA;
  }
  const size_t pixel = static_cast<size_t>(dib.bytesPerPixel());
  config.output.colorspace = pixel == 4 ? MODE_BGRA : MODE_BGR;
  if (!upright.turns()) {
    // Flipped, libwebp writes the frame's top row at the highest address it is given.
    config.options.flip = 1;
    uint8_t* lowest = dib.row(at.y_offset + at.height - 1) + static_cast<size_t>(at.x_offset) * pixel;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = lowest;
    config.output.u.RGBA.stride = static_cast<int>(dib.stride());
    config.output.u.RGBA.size = dib.stride() * static_cast<size_t>(at.height - 1) + static_cast<size_t>(at.width) * pixel;
    const int32_t code = decodeSlices(data, config, progress);
    WebPFreeDecBuffer(&config.output);
    return code;
  }
  const size_t frame_stride = static_cast<size_t>(at.width) * pixel;
  std::vector<uint8_t> frame(frame_stride * static_cast<size_t>(at.height));
  setOutput(config, frame.data(), frame_stride, at.height);
  const int32_t code = decodeSlices(data, config, progress);
  WebPFreeDecBuffer(&config.output);
  if (code != SPI_OK) return code;
  return placeFrameUpright(frame, at, upright, dib, progress);
}

// The first frame of an animation on its canvas. Nothing is drawn before it, so the canvas is
// transparent black but for the frame's rectangle, which holds the frame's own pixels (even
// the colour under a transparent one, as libwebp's animation decoder keeps it). Only the DIB is as large as the canvas: a forged canvas costs no more than
// the picture it claims.
int32_t decodeFirstFrame(const spi::Source& source, const spi::Upright& upright, spi::Dib& dib,
                         spi::Progress& progress) {
  const Demuxer demuxer(source);
  if (!demuxer.get() || WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_WIDTH) != uint32_t(upright.storedWidth()) ||
      WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_HEIGHT) != uint32_t(upright.storedHeight())) {
    return SPI_BROKEN_DATA;
  }
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demuxer.get(), 1, &frame)) return SPI_BROKEN_DATA;
  const int32_t code = decodeFrame(frame, upright, dib, progress);
  WebPDemuxReleaseIterator(&frame);
  return code;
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
