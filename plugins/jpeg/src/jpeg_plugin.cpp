// JPEG picture plug-in on libjpeg-turbo. Grey pictures come back as 8-bit DIBs with a grey
// colour table, everything else as 24-bit; CMYK and YCCK are turned into RGB. No colour
// profile is applied. A file that ends before its last scan is reported as broken rather
// than shown half grey.
#define SPI_PLUGIN
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>

#include "spi_interface.h"
#include "spi_picture.h"

namespace {

// Hostile progressive files can hold thousands of scans, each a pass over the whole picture.
constexpr int kMaxScans = 500;
// Working memory libjpeg may take (coefficient buffers of progressive pictures).
constexpr long kMaxWorkingMemory = 1L << 30;
// Rows handed to libjpeg per call.
constexpr int kRowsPerRead = 16;
// With Huffman coding every 8x8 block costs at least one bit, so a file holds at most this
// many pixels a byte; a smaller file is cut or forged and gets no picture-sized allocation.
constexpr uint64_t kMaxPixelsPerHuffmanByte = 64 * 8;

struct ErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
  int32_t result;
};

[[noreturn]] void leave(j_common_ptr cinfo, int32_t result) {
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  errors->result = result;
  longjmp(errors->jump, 1);
}

// Pictures too large for libjpeg's own limits or working memory count as too large, as ours do.
[[noreturn]] void onError(j_common_ptr cinfo) {
  const int code = cinfo->err->msg_code;
  leave(cinfo, code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE || code == JERR_IMAGE_TOO_BIG
                   ? SPI_NO_MEMORY
                   : SPI_BROKEN_DATA);
}

// Warnings stay silent, except the one that says the data ran out.
void onMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) leave(cinfo, SPI_BROKEN_DATA);
}

void onScan(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) leave(cinfo, SPI_BROKEN_DATA);
}

class JpegReader {
 public:
  explicit JpegReader(const spi::Source& source) {
    cinfo_.err = jpeg_std_error(&errors_.base);
    errors_.base.error_exit = onError;
    errors_.base.emit_message = onMessage;
    errors_.result = SPI_BROKEN_DATA;
    monitor_.progress_monitor = onScan;
    source_ = source.data();
    size_ = source.size();
  }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
  ~JpegReader() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }

  // Called right after setjmp(jump()): may leave through it.
  void start() {
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    cinfo_.progress = &monitor_;
    cinfo_.mem->max_memory_to_use = kMaxWorkingMemory;
    jpeg_mem_src(&cinfo_, source_, static_cast<unsigned long>(size_));
    jpeg_read_header(&cinfo_, TRUE);
  }
  jmp_buf& jump() { return errors_.jump; }
  size_t dataSize() const { return size_; }
  int32_t failure() const { return errors_.result; }
  jpeg_decompress_struct& cinfo() { return cinfo_; }

 private:
  jpeg_decompress_struct cinfo_{};
  ErrorManager errors_{};
  jpeg_progress_mgr monitor_{};
  const uint8_t* source_ = nullptr;
  size_t size_ = 0;
  bool created_ = false;
};

bool isGrey(const jpeg_decompress_struct& cinfo) { return cinfo.jpeg_color_space == JCS_GRAYSCALE; }
bool isCmyk(const jpeg_decompress_struct& cinfo) {
  return cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
}

// Dots per inch of the JFIF header (unit 1: per inch, 2: per centimetre, 0: pixel shape only).
uint16_t dpi(const jpeg_decompress_struct& cinfo, uint16_t density) {
  if (cinfo.density_unit == 1) return density;
  if (cinfo.density_unit == 2) return spi::dotsPerInch(density * 100.0);
  return 0;
}

int32_t pixelsPerMetre(const jpeg_decompress_struct& cinfo, uint16_t density) {
  if (cinfo.density_unit == 1) return static_cast<int32_t>(density / 0.0254 + 0.5);
  if (cinfo.density_unit == 2) return density * 100;
  return 0;
}

bool hasSignature(std::span<const uint8_t> head) {
  return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

// Adobe files store CMYK inverted (255 is no ink); others store the ink itself.
void cmykToBgr(const JSAMPLE* cmyk, uint8_t* bgr, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    const unsigned c = inverted ? cmyk[0] : 255u - cmyk[0];
    const unsigned m = inverted ? cmyk[1] : 255u - cmyk[1];
    const unsigned y = inverted ? cmyk[2] : 255u - cmyk[2];
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    bgr[0] = static_cast<uint8_t>((y * k + 127) / 255);
    bgr[1] = static_cast<uint8_t>((m * k + 127) / 255);
    bgr[2] = static_cast<uint8_t>((c * k + 127) / 255);
  }
}

int32_t allocateFor(jpeg_decompress_struct& cinfo, spi::Dib& dib) {
  const int32_t code = isGrey(cinfo) ? dib.allocate(static_cast<int32_t>(cinfo.output_width),
                                                    static_cast<int32_t>(cinfo.output_height), 8, 256)
                                     : dib.allocate(static_cast<int32_t>(cinfo.output_width),
                                                    static_cast<int32_t>(cinfo.output_height), 24);
  if (code != SPI_OK) return code;
  if (isGrey(cinfo)) {
    for (int i = 0; i < 256; ++i) dib.colours()[i] = RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0};
  }
  dib.setDensity(pixelsPerMetre(cinfo, cinfo.X_density), pixelsPerMetre(cinfo, cinfo.Y_density));
  return SPI_OK;
}

// Between setjmp and the end of the call: holds nothing that needs destroying, as libjpeg
// errors jump over it. The CMYK row comes from libjpeg's own pool for that reason.
int32_t readRows(jpeg_decompress_struct& cinfo, spi::Dib& dib, spi::Progress& progress) {
  const bool cmyk = isCmyk(cinfo);
  JSAMPARRAY cmyk_row =
      cmyk ? (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, cinfo.output_width * 4, 1)
           : nullptr;
  const auto height = static_cast<int32_t>(cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    const auto y = static_cast<int32_t>(cinfo.output_scanline);
    if (progress.cancelled(y)) return SPI_ABORTED;
    if (cmyk) {
      jpeg_read_scanlines(&cinfo, cmyk_row, 1);
      cmykToBgr(cmyk_row[0], dib.row(y), cinfo.output_width, cinfo.saw_Adobe_marker);
      continue;
    }
    JSAMPROW rows[kRowsPerRead];
    const int count = height - y < kRowsPerRead ? height - y : kRowsPerRead;
    for (int i = 0; i < count; ++i) rows[i] = dib.row(y + i);
    jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(count));
  }
  return progress.cancelled(height) ? SPI_ABORTED : SPI_OK;
}

bool canHoldPixels(const jpeg_decompress_struct& cinfo, size_t data_size) {
  const uint64_t pixels = uint64_t{cinfo.image_width} * cinfo.image_height;
  return cinfo.arith_code || pixels / kMaxPixelsPerHuffmanByte <= data_size;
}

int32_t readPicture(JpegReader& reader, spi::Dib& dib, SpiProgressCallback callback, intptr_t user_value) {
  reader.start();
  jpeg_decompress_struct& cinfo = reader.cinfo();
  if (const int32_t code = spi::checkDimensions(cinfo.image_width, cinfo.image_height); code != SPI_OK) {
    return code;
  }
  if (!canHoldPixels(cinfo, reader.dataSize())) return SPI_BROKEN_DATA;
  cinfo.out_color_space = isGrey(cinfo) ? JCS_GRAYSCALE : isCmyk(cinfo) ? JCS_CMYK : JCS_EXT_BGR;
  jpeg_start_decompress(&cinfo);
  if (const int32_t code = allocateFor(cinfo, dib); code != SPI_OK) return code;
  spi::Progress progress(callback, user_value, static_cast<int32_t>(cinfo.output_height));
  if (const int32_t code = readRows(cinfo, dib, progress); code != SPI_OK) return code;
  jpeg_finish_decompress(&cinfo);
  return SPI_OK;
}

int32_t readInfo(JpegReader& reader, SpiPictureInfo* info) {
  reader.start();
  const jpeg_decompress_struct& cinfo = reader.cinfo();
  if (const int32_t code = spi::checkDimensions(cinfo.image_width, cinfo.image_height); code != SPI_OK) {
    return code;
  }
  spi::fillInfo(info, static_cast<int32_t>(cinfo.image_width), static_cast<int32_t>(cinfo.image_height),
                isGrey(cinfo) ? 8 : 24, dpi(cinfo, cinfo.X_density), dpi(cinfo, cinfo.Y_density));
  return SPI_OK;
}

const std::vector<std::string>& answers() {
  static const std::vector<std::string> table = {
      "00IN",
      "Vistelle JPEG plug-in 1.0 (libjpeg-turbo " + std::to_string(LIBJPEG_TURBO_VERSION_NUMBER / 1000000) + "." +
          std::to_string(LIBJPEG_TURBO_VERSION_NUMBER / 1000 % 1000) + "." +
          std::to_string(LIBJPEG_TURBO_VERSION_NUMBER % 1000) + "; " + spi::limitsText() + ")",
      "*.jpg;*.jpeg;*.jpe;*.jfif",
      "JPEG picture",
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
  JpegReader reader(source);
  if (setjmp(reader.jump())) return reader.failure();
  return readInfo(reader, info);
}

SPI_EXPORT int32_t WINAPI GetPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value) {
  if (!spi::validSlots(info_handle, bits_handle)) return SPI_MEMORY_ERROR;
  *info_handle = *bits_handle = nullptr;
  spi::Source source;
  if (const int32_t code = source.openPicture(buf, len, flag, hasSignature); code != SPI_OK) return code;
  spi::Dib dib;
  JpegReader reader(source);
  if (setjmp(reader.jump())) return reader.failure();
  const int32_t code = readPicture(reader, dib, progress, user_value);
  if (code == SPI_OK) dib.handOver(info_handle, bits_handle);
  return code;
}

}  // extern "C"
