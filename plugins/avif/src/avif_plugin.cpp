// AVIF picture plug-in on libavif: 8-, 10- and 12-bit pictures brought to 8 bits, 24-bit when
// opaque and 32-bit with alpha; of an image sequence the first frame. Pictures come back as
// meant to be seen: cut to their clean aperture (clap), then turned and mirrored as their irot
// and imir properties say, with the sides GetPictureInfo reports cut and swapped to match.
#define SPI_PLUGIN
#include <avif/avif.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "spi_interface.h"
#include "spi_picture.h"

namespace {

class Decoder {
 public:
  explicit Decoder(const spi::Source& source) : decoder_(avifDecoderCreate()) {
    if (!decoder_) return;
    decoder_->maxThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    decoder_->imageSizeLimit = static_cast<uint32_t>(spi::kMaxPixels);
    decoder_->ignoreExif = AVIF_TRUE;
    decoder_->ignoreXMP = AVIF_TRUE;
    opened_ = avifDecoderSetIOMemory(decoder_, source.data(), source.size()) == AVIF_RESULT_OK;
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    if (decoder_) avifDecoderDestroy(decoder_);
  }

  // Reads the headers: SPI_OK with the stored sides within the limits, or why not.
  int32_t parse() {
    if (!decoder_) return SPI_NO_MEMORY;
    if (!opened_) return SPI_BROKEN_DATA;
    const avifResult result = avifDecoderParse(decoder_);
    if (result == AVIF_RESULT_OUT_OF_MEMORY) return SPI_NO_MEMORY;
    if (result != AVIF_RESULT_OK) return SPI_BROKEN_DATA;
    return spi::checkDimensions(decoder_->image->width, decoder_->image->height);
  }
  avifDecoder* get() const { return decoder_; }
  const avifImage& image() const { return *decoder_->image; }
  bool alpha() const { return decoder_->alphaPresent != 0; }

 private:
  avifDecoder* decoder_;
  bool opened_ = false;
};

int orientation(const avifImage& image) {
  const bool turned = (image.transformFlags & AVIF_TRANSFORM_IROT) != 0;
  const bool mirrored = (image.transformFlags & AVIF_TRANSFORM_IMIR) != 0;
  return spi::orientationOf(turned ? image.irot.angle : 0, mirrored ? image.imir.mode : -1);
}

// The part of the decoded image that is meant to be seen: its clean aperture, or all of it.
// The decoder refuses a clean aperture that names no rectangle inside the image.
avifCropRect visibleRect(const avifImage& image) {
  avifCropRect rect{0, 0, image.width, image.height};
  if ((image.transformFlags & AVIF_TRANSFORM_CLAP) == 0) return rect;
  avifDiagnostics diagnostics;
  avifCropRect clean;
  if (!avifCropRectConvertCleanApertureBox(&clean, &image.clap, image.width, image.height, image.yuvFormat,
                                           &diagnostics) ||
      clean.width == 0 || clean.height == 0 || clean.x > image.width - clean.width ||
      clean.y > image.height - clean.height) {
    return rect;
  }
  return clean;
}

// The picture as seen: the clean aperture's sides, turned.
spi::Upright uprightOf(const avifImage& image) {
  const avifCropRect rect = visibleRect(image);
  return spi::Upright(orientation(image), static_cast<int32_t>(rect.width), static_cast<int32_t>(rect.height));
}

bool hasSignature(std::span<const uint8_t> head) { return spi::hasFileTypeBrand(head, {"avif", "avis"}); }

int32_t readPicture(const spi::Source& source, spi::Dib& dib, SpiProgressCallback callback, intptr_t user_value) {
  Decoder decoder(source);
  if (const int32_t code = decoder.parse(); code != SPI_OK) return code;
  const uint32_t width = decoder.image().width, height = decoder.image().height;
  const spi::Upright upright = uprightOf(decoder.image());
  spi::Progress progress(callback, user_value, upright.storedHeight());
  if (progress.cancelled(0)) return SPI_ABORTED;
  const avifResult next = avifDecoderNextImage(decoder.get());
  if (next == AVIF_RESULT_OUT_OF_MEMORY) return SPI_NO_MEMORY;
  if (next != AVIF_RESULT_OK) return SPI_BROKEN_DATA;
  // The frame replaces the image the headers described; its sides must be those checked.
  const avifImage& image = decoder.image();
  if (image.width != width || image.height != height) return SPI_BROKEN_DATA;
  const avifCropRect visible = visibleRect(image);
  if (visible.width != static_cast<uint32_t>(upright.storedWidth()) ||
      visible.height != static_cast<uint32_t>(upright.storedHeight())) {
    return SPI_BROKEN_DATA;
  }
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, decoder.get()->image);
  rgb.depth = 8;
  rgb.format = decoder.alpha() ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  const int channels = decoder.alpha() ? 4 : 3;
  rgb.rowBytes = image.width * static_cast<uint32_t>(channels);
  std::unique_ptr<uint8_t[]> rows(new (std::nothrow) uint8_t[static_cast<size_t>(rgb.rowBytes) * image.height]);
  if (!rows) return SPI_NO_MEMORY;
  rgb.pixels = rows.get();
  if (avifImageYUVToRGB(decoder.get()->image, &rgb) != AVIF_RESULT_OK) return SPI_BROKEN_DATA;
  if (const int32_t code = dib.allocate(upright.width(), upright.height(), decoder.alpha() ? 32 : 24); code != SPI_OK) {
    return code;
  }
  const uint8_t* first = rows.get() + size_t{rgb.rowBytes} * visible.y + size_t{visible.x} * static_cast<size_t>(channels);
  return spi::placeRgbRows(dib, upright, first, rgb.rowBytes, channels, progress);
}

const std::vector<std::string>& answers() {
  static const std::vector<std::string> table = {
      "00IN",
      std::string("Vistelle AVIF plug-in 1.0 (libavif ") + avifVersion() + "; first frame of sequences; " +
          spi::limitsText() + ")",
      "*.avif;*.avifs",
      "AVIF picture",
  };
  return table;
}

int32_t describe(const spi::Source& source, SpiPictureInfo* info) {
  Decoder decoder(source);
  if (const int32_t code = decoder.parse(); code != SPI_OK) return code;
  const spi::Upright upright = uprightOf(decoder.image());
  spi::fillInfo(info, upright.width(), upright.height(), decoder.alpha() ? 32 : 24, 0, 0);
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
