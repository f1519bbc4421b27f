// WebP picture plug-in on libwebp: lossy and lossless still pictures, 24-bit when opaque and
// 32-bit when the file has alpha. libwebp writes the rows straight into the DIB, bottom-up,
// fed with the data in slices so that progress can be reported and the work stopped.
// Animations are left to a program that plays them.
#define SPI_PLUGIN
#include <webp/decode.h>

#include <algorithm>
#include <cstring>

#include "spi_interface.h"
#include "spi_picture.h"

namespace {

// The data is handed to the decoder in this many slices (of at least kMinSlice bytes).
constexpr size_t kSlices = 32;
constexpr size_t kMinSlice = 1024;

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

int32_t readFeatures(const spi::Source& source, WebPBitstreamFeatures& features) {
  const VP8StatusCode status = WebPGetFeatures(source.data(), source.size(), &features);
  if (status == VP8_STATUS_OUT_OF_MEMORY) return SPI_NO_MEMORY;
  if (status != VP8_STATUS_OK) return SPI_BROKEN_DATA;
  if (features.has_animation) return SPI_UNKNOWN_FORMAT;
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

int32_t readPicture(const spi::Source& source, spi::Dib& dib, SpiProgressCallback callback, intptr_t user_value) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return SPI_INTERNAL_ERROR;
  if (const int32_t code = readFeatures(source, config.input); code != SPI_OK) return code;
  const bool alpha = config.input.has_alpha != 0;
  if (const int32_t code = dib.allocate(config.input.width, config.input.height, alpha ? 32 : 24); code != SPI_OK) {
    return code;
  }
  config.options.flip = 1;
  config.output.colorspace = alpha ? MODE_BGRA : MODE_BGR;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = dib.bits();
  config.output.u.RGBA.stride = static_cast<int>(dib.stride());
  config.output.u.RGBA.size = dib.stride() * static_cast<size_t>(dib.height());
  spi::Progress progress(callback, user_value, dib.height());
  if (progress.cancelled(0)) return SPI_ABORTED;
  const int32_t code = decodeSlices(source, config, progress);
  WebPFreeDecBuffer(&config.output);
  if (code != SPI_OK) return code;
  return progress.cancelled(dib.height()) ? SPI_ABORTED : SPI_OK;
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
      "Vistelle WebP plug-in 1.0 (libwebp " + decoderVersion() + "; still pictures; " + spi::limitsText() + ")",
      "*.webp",
      "WebP picture",
  };
  return table;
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
  if (!info) return SPI_MEMORY_ERROR;
  spi::Source source;
  if (const int32_t code = source.openPicture(buf, len, flag, hasSignature); code != SPI_OK) return code;
  WebPBitstreamFeatures features;
  if (const int32_t code = readFeatures(source, features); code != SPI_OK) return code;
  spi::fillInfo(info, features.width, features.height, features.has_alpha ? 32 : 24, 0, 0);
  return SPI_OK;
}

SPI_EXPORT int32_t WINAPI GetPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value) {
  if (!spi::validSlots(info_handle, bits_handle)) return SPI_MEMORY_ERROR;
  *info_handle = *bits_handle = nullptr;
  spi::Source source;
  if (const int32_t code = source.openPicture(buf, len, flag, hasSignature); code != SPI_OK) return code;
  spi::Dib dib;
  const int32_t code = readPicture(source, dib, progress, user_value);
  if (code == SPI_OK) dib.handOver(info_handle, bits_handle);
  return code;
}

}  // extern "C"
