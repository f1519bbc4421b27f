// HEIF/HEIC picture plug-in on libheif and its decoders: the primary picture, put together
// from its tiles when it is a grid, brought to 8 bits, 24-bit when opaque and 32-bit with alpha.
// libheif turns and mirrors the picture by its own transform properties (irot, imir) and
// crops it (clap), so it comes back upright, with the sides GetPictureInfo reports.
// AVIF files, which are HEIF files too, are left to the AVIF plug-in.
#define SPI_PLUGIN
#include <libheif/heif.h>

#include <memory>
#include <string>
#include <vector>

#include "spi_interface.h"
#include "spi_picture.h"

namespace {

// libheif checks every picture it builds (tiles, grids, alpha) against one limit a side, and
// sizes its planes by the coded pictures, which may differ from the sides checked here; a side
// of at most the square root of our pixel limit keeps any such plane within it.
constexpr int kMaxHeifSide = 16384;
static_assert(int64_t{kMaxHeifSide} * kMaxHeifSide <= spi::kMaxPixels);

// libheif sets its decoders up on first use and keeps their state on the heap until
// heif_deinit; released with the module, that state does not outlive an unloaded module.
struct HeifLibrary {
  HeifLibrary() { heif_init(nullptr); }
  ~HeifLibrary() { heif_deinit(); }
  HeifLibrary(const HeifLibrary&) = delete;
  HeifLibrary& operator=(const HeifLibrary&) = delete;
};
const HeifLibrary library;

struct HeifDeleter {
  void operator()(heif_context* context) const { heif_context_free(context); }
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
  void operator()(heif_image* image) const { heif_image_release(image); }
  void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
template <class T>
using HeifPointer = std::unique_ptr<T, HeifDeleter>;

int32_t codeOf(const heif_error& error) {
  if (error.code == heif_error_Ok) return SPI_OK;
  if (error.code == heif_error_Memory_allocation_error) return SPI_NO_MEMORY;
  if (error.code == heif_error_Unsupported_feature || error.code == heif_error_Unsupported_filetype) {
    return SPI_UNKNOWN_FORMAT;
  }
  return error.subcode == heif_suberror_Security_limit_exceeded ? SPI_NO_MEMORY : SPI_BROKEN_DATA;
}

// The primary picture of a file in memory.
class Primary {
 public:
  // SPI_OK with the upright sides within the limits, or why not.
  int32_t open(const spi::Source& source) {
    context_.reset(heif_context_alloc());
    if (!context_) return SPI_NO_MEMORY;
    heif_context_set_maximum_image_size_limit(context_.get(), kMaxHeifSide);
    const heif_error read =
        heif_context_read_from_memory_without_copy(context_.get(), source.data(), source.size(), nullptr);
    if (const int32_t code = codeOf(read); code != SPI_OK) return code;
    heif_image_handle* handle = nullptr;
    if (const int32_t code = codeOf(heif_context_get_primary_image_handle(context_.get(), &handle)); code != SPI_OK) {
      return code;
    }
    handle_.reset(handle);
    return spi::checkDimensions(width(), height());
  }
  int32_t width() const { return heif_image_handle_get_width(handle_.get()); }
  int32_t height() const { return heif_image_handle_get_height(handle_.get()); }
  bool alpha() const { return heif_image_handle_has_alpha_channel(handle_.get()) != 0; }
  heif_image_handle* handle() const { return handle_.get(); }

 private:
  HeifPointer<heif_context> context_;
  HeifPointer<heif_image_handle> handle_;
};

bool hasSignature(std::span<const uint8_t> head) {
  if (spi::hasFileTypeBrand(head, {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"})) return true;
  return spi::hasFileTypeBrand(head, {"mif1", "msf1"}) && !spi::hasFileTypeBrand(head, {"avif", "avis"});
}

int32_t readPicture(const spi::Source& source, spi::Dib& dib, SpiProgressCallback callback, intptr_t user_value) {
  Primary primary;
  if (const int32_t code = primary.open(source); code != SPI_OK) return code;
  spi::Progress progress(callback, user_value, primary.height());
  if (progress.cancelled(0)) return SPI_ABORTED;
  HeifPointer<heif_decoding_options> options(heif_decoding_options_alloc());
  if (!options) return SPI_NO_MEMORY;
  options->convert_hdr_to_8bit = 1;
  heif_image* decoded = nullptr;
  const heif_error error =
      heif_decode_image(primary.handle(), &decoded, heif_colorspace_RGB,
                        primary.alpha() ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
  HeifPointer<heif_image> image(decoded);
  if (const int32_t code = codeOf(error); code != SPI_OK) return code;
  int stride = 0;
  const uint8_t* rows = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int32_t width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int32_t height = heif_image_get_height(image.get(), heif_channel_interleaved);
  const int channels = primary.alpha() ? 4 : 3;
  if (!rows || width != primary.width() || height != primary.height() || stride < width * channels) {
    return SPI_BROKEN_DATA;
  }
  if (const int32_t code = dib.allocate(width, height, channels * 8); code != SPI_OK) return code;
  return spi::placeRgbRows(dib, spi::Upright(spi::kUpright, width, height), rows, static_cast<size_t>(stride), channels,
                           progress);
}

const std::vector<std::string>& answers() {
  static const std::vector<std::string> table = {
      "00IN",
      std::string("Vistelle HEIF plug-in 1.0 (libheif ") + heif_get_version() +
          "; the primary picture, at most 16384 pixels a side; " +
          spi::limitsText() + ")",
      "*.heic;*.heif;*.heics;*.heifs;*.hif",
      "HEIF picture",
  };
  return table;
}

int32_t describe(const spi::Source& source, SpiPictureInfo* info) {
  Primary primary;
  if (const int32_t code = primary.open(source); code != SPI_OK) return code;
  spi::fillInfo(info, primary.width(), primary.height(), primary.alpha() ? 32 : 24, 0, 0);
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
