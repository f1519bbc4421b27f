// Camera RAW picture plug-in on LibRaw. GetPicture gives the whole picture, demosaiced, with
// the camera's white balance, in sRGB at 8 bits (24-bit DIB); GetPreview gives the preview the
// camera embedded, which is much quicker. Both come back upright as the camera recorded.
// Raw files built on TIFF (DNG, CR2, NEF, ARW, PEF, ...) begin like any TIFF file, so such a
// file is taken only when it is named as a raw file; the others are known by their head.
#define SPI_PLUGIN
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <strings.h>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "spi_interface.h"
#include "spi_picture.h"

namespace {

// LibRaw's working memory for one raw picture (its own cap is larger).
constexpr unsigned kMaxRawMemoryMb = 2048;

bool startsWith(std::span<const uint8_t> head, const char* text, size_t length) {
  return head.size() >= length && std::memcmp(head.data(), text, length) == 0;
}

bool isTiff(std::span<const uint8_t> h) {
  return startsWith(h, "II*\0", 4) || startsWith(h, "MM\0*", 4);
}

// Raw files with a head of their own.
bool hasOwnSignature(std::span<const uint8_t> h) {
  return startsWith(h, "FUJIFILMCCD-RAW", 15) || startsWith(h, "IIRO", 4) || startsWith(h, "IIRS", 4) ||
         startsWith(h, "MMOR", 4) || startsWith(h, "IIU\0", 4) || startsWith(h, "FOVb", 4) ||
         startsWith(h, "\0MRM", 4) || startsWith(h, "II\x1a\0\0\0HEAPCCDR", 14) ||
         spi::hasFileTypeBrand(h, {"crx "});
}

bool mayBeRaw(std::span<const uint8_t> h) { return hasOwnSignature(h) || isTiff(h); }

constexpr const char* kTiffRawExtensions[] = {"dng", "cr2", "nef", "nrw", "arw", "srf", "sr2", "pef", "3fr",
                                              "erf", "kdc", "dcr", "mos", "iiq", "rwl", "srw", "mef"};

bool namedAsRaw(const char* file_name) {
  const char* dot = file_name ? std::strrchr(file_name, '.') : nullptr;
  if (!dot) return false;
  for (const char* extension : kTiffRawExtensions) {
    if (strcasecmp(dot + 1, extension) == 0) return true;
  }
  return false;
}

int32_t codeOf(int libraw_result) {
  if (libraw_result == LIBRAW_SUCCESS) return SPI_OK;
  if (libraw_result == LIBRAW_FILE_UNSUPPORTED) return SPI_UNKNOWN_FORMAT;
  if (libraw_result == LIBRAW_UNSUFFICIENT_MEMORY || libraw_result == LIBRAW_TOO_BIG) return SPI_NO_MEMORY;
  if (libraw_result == LIBRAW_CANCELLED_BY_CALLBACK) return SPI_ABORTED;
  return SPI_BROKEN_DATA;
}

// LibRaw over the bytes of one source.
class RawReader {
 public:
  // SPI_OK with the picture's sides within the limits, or why not.
  int32_t open(const spi::Source& source) {
    raw_.reset(new (std::nothrow) LibRaw(LIBRAW_OPTIONS_NONE));
    if (!raw_) return SPI_NO_MEMORY;
    raw_->imgdata.params.max_raw_memory_mb = kMaxRawMemoryMb;
    raw_->imgdata.params.use_camera_wb = 1;
    raw_->imgdata.params.output_bps = 8;
    raw_->imgdata.params.output_color = 1;  // sRGB
    if (const int32_t code = codeOf(raw_->open_buffer(const_cast<uint8_t*>(source.data()), source.size()));
        code != SPI_OK) {
      return code;
    }
    const libraw_image_sizes_t& sizes = raw_->imgdata.sizes;
    if (const int32_t code = spi::checkDimensions(sizes.raw_width, sizes.raw_height); code != SPI_OK) return code;
    return spi::checkDimensions(sizes.width, sizes.height);
  }

  // The sides of the developed picture, upright.
  int32_t width() const { return swapped() ? raw_->imgdata.sizes.height : raw_->imgdata.sizes.width; }
  int32_t height() const { return swapped() ? raw_->imgdata.sizes.width : raw_->imgdata.sizes.height; }
  LibRaw& raw() { return *raw_; }

 private:
  bool swapped() const { return (raw_->imgdata.sizes.flip & 4) != 0; }

  std::unique_ptr<LibRaw> raw_;
};

struct ProcessedDeleter {
  void operator()(libraw_processed_image_t* image) const { LibRaw::dcraw_clear_mem(image); }
};
using Processed = std::unique_ptr<libraw_processed_image_t, ProcessedDeleter>;

// A processed picture of 8-bit RGB rows into the DIB.
int32_t placeBitmap(const libraw_processed_image_t& image, spi::Dib& dib, spi::Progress& progress) {
  if (image.type != LIBRAW_IMAGE_BITMAP || image.bits != 8 || image.colors != 3) return SPI_BROKEN_DATA;
  const size_t stride = size_t{image.width} * 3;
  if (image.data_size < stride * image.height) return SPI_BROKEN_DATA;
  if (const int32_t code = dib.allocate(image.width, image.height, 24); code != SPI_OK) return code;
  return spi::placeRgbRows(dib, spi::Upright(spi::kUpright, image.width, image.height), image.data, stride, 3,
                           progress);
}

struct JumpingErrors {
  jpeg_error_mgr base;
  jmp_buf jump;
};

// Decodes an embedded JPEG preview into top-down RGB rows; false when it is damaged.
bool decodeJpeg(const uint8_t* data, size_t size, std::vector<uint8_t>& rows, int32_t& width, int32_t& height) {
  jpeg_decompress_struct cinfo{};
  JumpingErrors errors{};
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<JumpingErrors*>(c->err)->jump, 1); };
  errors.base.emit_message = [](j_common_ptr, int) {};
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (spi::checkDimensions(cinfo.image_width, cinfo.image_height) != SPI_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  width = static_cast<int32_t>(cinfo.output_width);
  height = static_cast<int32_t>(cinfo.output_height);
  rows.resize(size_t{cinfo.output_width} * cinfo.output_height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rows.data() + size_t{cinfo.output_width} * 3 * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The camera's orientation as EXIF numbers it, from LibRaw's flip.
int orientationOfFlip(int flip) {
  switch (flip) {
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return spi::kUpright;
  }
}

// LibRaw's stages of developing a raw file (one bit each, in the order they run), reported as
// shares of the rows; the caller can stop LibRaw at the start of any stage.
class Stages {
 public:
  Stages(spi::Progress& progress, int32_t rows) : progress_(progress), rows_(rows) {}

  static int onStage(void* data, LibRaw_progress stage, int, int) {
    auto& self = *static_cast<Stages*>(data);
    if (self.stopped_) return 1;
    const int step = stage == LIBRAW_PROGRESS_START ? 0 : std::min(std::countr_zero(unsigned(stage)) + 1, kSteps - 1);
    self.stopped_ = self.progress_.cancelled(static_cast<int32_t>(int64_t{self.rows_} * step / kSteps));
    return self.stopped_ ? 1 : 0;
  }

 private:
  static constexpr int kSteps = 21;
  spi::Progress& progress_;
  int32_t rows_;
  bool stopped_ = false;
};

// Developing is nearly all the work; copying its rows into the DIB is not reported.
int32_t readPicture(const spi::Source& source, spi::Dib& dib, SpiProgressCallback callback, intptr_t user_value) {
  RawReader reader;
  if (const int32_t code = reader.open(source); code != SPI_OK) return code;
  spi::Progress progress(callback, user_value, reader.height());
  if (progress.cancelled(0)) return SPI_ABORTED;
  Stages stages(progress, reader.height());
  reader.raw().set_progress_handler(Stages::onStage, &stages);
  if (const int32_t code = codeOf(reader.raw().unpack()); code != SPI_OK) return code;
  if (const int32_t code = codeOf(reader.raw().dcraw_process()); code != SPI_OK) return code;
  reader.raw().set_progress_handler(nullptr, nullptr);
  int error = LIBRAW_SUCCESS;
  const Processed image(reader.raw().dcraw_make_mem_image(&error));
  if (!image) return error == LIBRAW_SUCCESS ? SPI_NO_MEMORY : codeOf(error);
  spi::Progress unreported(nullptr, 0, reader.height());
  if (const int32_t code = placeBitmap(*image, dib, unreported); code != SPI_OK) return code;
  return progress.cancelled(reader.height()) ? SPI_ABORTED : SPI_OK;
}

int32_t readPreview(const spi::Source& source, spi::Dib& dib, SpiProgressCallback callback, intptr_t user_value) {
  RawReader reader;
  if (const int32_t code = reader.open(source); code != SPI_OK) return code;
  if (const int32_t code = codeOf(reader.raw().unpack_thumb()); code != SPI_OK) return code;
  int error = LIBRAW_SUCCESS;
  const Processed thumb(reader.raw().dcraw_make_mem_thumb(&error));
  if (!thumb) return error == LIBRAW_SUCCESS ? SPI_NO_MEMORY : codeOf(error);
  if (thumb->type != LIBRAW_IMAGE_JPEG) {
    spi::Progress progress(callback, user_value, thumb->height);
    return placeBitmap(*thumb, dib, progress);
  }
  std::vector<uint8_t> rows;
  int32_t width = 0, height = 0;
  if (!decodeJpeg(thumb->data, thumb->data_size, rows, width, height)) return SPI_BROKEN_DATA;
  const spi::Upright upright(orientationOfFlip(reader.raw().imgdata.sizes.flip), width, height);
  spi::Progress progress(callback, user_value, height);
  if (const int32_t code = dib.allocate(upright.width(), upright.height(), 24); code != SPI_OK) return code;
  return spi::placeRgbRows(dib, upright, rows.data(), size_t(width) * 3, 3, progress);
}

const std::vector<std::string>& answers() {
  static const std::vector<std::string> table = {
      "00IN",
      std::string("Vistelle camera RAW plug-in 1.0 (LibRaw ") + LibRaw::version() + "; " + spi::limitsText() + ")",
      "*.dng;*.cr2;*.cr3;*.crw;*.nef;*.nrw;*.arw;*.srf;*.sr2;*.orf;*.rw2;*.raf;*.pef;*.srw;*.x3f;*.mrw;*.3fr;*.erf;"
      "*.kdc;*.dcr;*.mos;*.iiq;*.rwl;*.mef",
      "Camera RAW picture",
  };
  return table;
}

// By a raw maker's own signature, or as TIFF-structured data in a file named as a raw file.
int32_t isSupportedFile(const char* file_name, const void* head) {
  if (spi::isSupported(file_name, head, hasOwnSignature)) return 1;
  return namedAsRaw(file_name) ? spi::isSupported(file_name, head, isTiff) : 0;
}

int32_t describe(const spi::Source& source, SpiPictureInfo* info) {
  RawReader reader;
  if (const int32_t code = reader.open(source); code != SPI_OK) return code;
  spi::fillInfo(info, reader.width(), reader.height(), 24, 0, 0);
  return SPI_OK;
}

// LibRaw throws on some damaged files and when it runs out of memory.
template <int32_t (*read)(const spi::Source&, spi::Dib&, SpiProgressCallback, intptr_t)>
int32_t guarded(const spi::Source& source, spi::Dib& dib, SpiProgressCallback callback, intptr_t user_value) {
  try {
    return read(source, dib, callback, user_value);
  } catch (const std::bad_alloc&) {
    return SPI_NO_MEMORY;
  } catch (...) {
    return SPI_BROKEN_DATA;
  }
}

}  // namespace

extern "C" {

SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  return spi::pluginInfo(answers(), info_number, buffer, buffer_length);
}

SPI_EXPORT int32_t WINAPI IsSupported(const char* file_name, void* head) {
  return isSupportedFile(file_name, head);
}

SPI_EXPORT int32_t WINAPI GetPictureInfo(const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo* info) {
  return spi::getPictureInfo(buf, len, flag, info, mayBeRaw, describe);
}

SPI_EXPORT int32_t WINAPI GetPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value) {
  return spi::getPicture(buf, len, flag, info_handle, bits_handle, progress, user_value, mayBeRaw, guarded<readPicture>);
}

SPI_EXPORT int32_t WINAPI GetPreview(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value) {
  return spi::getPicture(buf, len, flag, info_handle, bits_handle, progress, user_value, mayBeRaw, guarded<readPreview>);
}

}  // extern "C"
