// JPEG picture plug-in on libjpeg-turbo. Grey pictures come back as 8-bit DIBs with a grey
// colour table, everything else as 24-bit; CMYK and YCCK are turned into RGB. No colour
// profile is applied. A file that ends before its last scan is reported as broken rather
// than shown half grey. Pictures come back upright: turned and mirrored as the EXIF orientation
// says, with the sides GetPictureInfo reports swapped to match.
#define SPI_PLUGIN
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "spi_interface.h"
#include "spi_picture.h"

namespace {

// Hostile progressive files can hold thousands of scans, each a pass over the whole picture.
constexpr int kMaxScans = 500;
// Reading a scan costs about one step per coefficient of its band in every block it covers,
// and some 24 steps more per block (measured with libjpeg-turbo on scans of empty blocks). All
// scans together may cost kMaxPasses passes over every coefficient of the picture: libjpeg's
// own progressive script costs 4 to 5.2, one scan per coefficient of 4:2:0 colour 17, while a
// large picture with hundreds of repeated scans would take minutes before the scan count
// stops it (16384 x 16384 with 510 scans: 74 s; now refused after about 3 s).
constexpr uint64_t kStepsPerBlock = 24;
constexpr uint64_t kMaxPasses = 20;
// Working memory libjpeg may take (coefficient buffers of progressive pictures).
constexpr long kMaxWorkingMemory = 1L << 30;
// Rows handed to libjpeg per call.
constexpr int kRowsPerRead = 16;
// Rows of a picture on its side turned into place at a time: long runs in each upright row
// keep the turn within the cache.
constexpr int kTurnedBand = 128;
// With Huffman coding every 8x8 block costs at least one bit, so a file holds at most this
// many pixels a byte; a smaller file is cut or forged and gets no picture-sized allocation.
constexpr uint64_t kMaxPixelsPerHuffmanByte = 64 * 8;
// EXIF, with the orientation the camera recorded, lives in an APP1 segment.
constexpr int kExifMarker = JPEG_APP0 + 1;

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

struct ScanMonitor {
  jpeg_progress_mgr base;  // first: libjpeg hands back its address
  int counted_scan = 0;
  uint64_t steps = 0;
};

uint64_t blocksOf(const jpeg_component_info& component) {
  return uint64_t{component.width_in_blocks} * component.height_in_blocks;
}

uint64_t allowedSteps(const jpeg_decompress_struct& cinfo) {
  uint64_t blocks = 0;
  for (int i = 0; i < cinfo.num_components; ++i) blocks += blocksOf(cinfo.comp_info[i]);
  return blocks * DCTSIZE2 * kMaxPasses;
}

uint64_t scanSteps(const jpeg_decompress_struct& cinfo) {
  uint64_t blocks = 0;
  for (int i = 0; i < cinfo.comps_in_scan; ++i) blocks += blocksOf(*cinfo.cur_comp_info[i]);
  const int band = cinfo.Se >= cinfo.Ss ? cinfo.Se - cinfo.Ss + 1 : 1;
  return blocks * (static_cast<uint64_t>(band) + kStepsPerBlock);
}

// Called while the scans are read: each new scan is charged before its data is decoded.
void onScan(j_common_ptr common) {
  auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
  auto* monitor = reinterpret_cast<ScanMonitor*>(cinfo->progress);
  if (cinfo->input_scan_number > kMaxScans) leave(common, SPI_BROKEN_DATA);
  if (cinfo->input_scan_number == monitor->counted_scan) return;
  monitor->counted_scan = cinfo->input_scan_number;
  monitor->steps += scanSteps(*cinfo);
  if (monitor->steps > allowedSteps(*cinfo)) leave(common, SPI_BROKEN_DATA);
}

class JpegReader {
 public:
  explicit JpegReader(const spi::Source& source) {
    cinfo_.err = jpeg_std_error(&errors_.base);
    errors_.base.error_exit = onError;
    errors_.base.emit_message = onMessage;
    errors_.result = SPI_BROKEN_DATA;
    monitor_.base.progress_monitor = onScan;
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
    cinfo_.progress = &monitor_.base;
    cinfo_.mem->max_memory_to_use = kMaxWorkingMemory;
    jpeg_mem_src(&cinfo_, source_, static_cast<unsigned long>(size_));
    jpeg_save_markers(&cinfo_, kExifMarker, 0xFFFF);
    jpeg_read_header(&cinfo_, TRUE);
  }
  jmp_buf& jump() { return errors_.jump; }
  size_t dataSize() const { return size_; }
  int32_t failure() const { return errors_.result; }
  jpeg_decompress_struct& cinfo() { return cinfo_; }

 private:
  jpeg_decompress_struct cinfo_{};
  ErrorManager errors_{};
  ScanMonitor monitor_{};
  const uint8_t* source_ = nullptr;
  size_t size_ = 0;
  bool created_ = false;
};

// The first EXIF segment's orientation; 1 when there is none.
int orientation(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr marker = cinfo.marker_list; marker; marker = marker->next) {
    if (marker->marker != kExifMarker || marker->data_length < 6 || std::memcmp(marker->data, "Exif\0", 6) != 0) continue;
    return spi::exifOrientation({marker->data, marker->data_length});
  }
  return spi::kUpright;
}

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

int32_t allocateFor(jpeg_decompress_struct& cinfo, const spi::Upright& upright, spi::Dib& dib) {
  const int32_t code = isGrey(cinfo) ? dib.allocate(upright.width(), upright.height(), 8, 256)
                                     : dib.allocate(upright.width(), upright.height(), 24);
  if (code != SPI_OK) return code;
  if (isGrey(cinfo)) {
    for (int i = 0; i < 256; ++i) dib.colours()[i] = RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0};
  }
  dib.setDensity(pixelsPerMetre(cinfo, cinfo.X_density), pixelsPerMetre(cinfo, cinfo.Y_density));
  return SPI_OK;
}

// Between setjmp and the end of the call: holds nothing that needs destroying, as libjpeg
// errors jump over it. The CMYK row and the band come from libjpeg's own pool for that reason.
// Upright pictures are read straight into the DIB; others into a band that is turned into place.
class RowReader {
 public:
  RowReader(jpeg_decompress_struct& cinfo, spi::Dib& dib, const spi::Upright& upright)
      : cinfo_(cinfo), dib_(dib), upright_(upright) {
    auto* pool = reinterpret_cast<j_common_ptr>(&cinfo);
    if (isCmyk(cinfo)) cmykRow_ = (*cinfo.mem->alloc_sarray)(pool, JPOOL_IMAGE, cinfo.output_width * 4, 1);
    if (upright.turns()) {
      bandStride_ = cinfo.output_width * static_cast<size_t>(dib.bytesPerPixel());
      band_ = static_cast<uint8_t*>((*cinfo.mem->alloc_large)(pool, JPOOL_IMAGE, bandStride_ * kTurnedBand));
    }
  }

  int bandRows() const { return band_ ? kTurnedBand : kRowsPerRead; }

  // Reads stored rows `first` to `first + count - 1` (count at most bandRows()).
  void readBand(int32_t first, int count) {
    while (static_cast<int32_t>(cinfo_.output_scanline) < first + count) {
      const auto y = static_cast<int32_t>(cinfo_.output_scanline);
      if (cmykRow_) {
        jpeg_read_scanlines(&cinfo_, cmykRow_, 1);
        cmykToBgr(cmykRow_[0], target(first, y), cinfo_.output_width, cinfo_.saw_Adobe_marker);
        continue;
      }
      JSAMPROW rows[kRowsPerRead];
      const int wanted = std::min(first + count - y, kRowsPerRead);
      for (int i = 0; i < wanted; ++i) rows[i] = target(first, y + i);
      jpeg_read_scanlines(&cinfo_, rows, static_cast<JDIMENSION>(wanted));
    }
    if (band_) upright_.place(dib_, band_, bandStride_, first, count);
  }

 private:
  uint8_t* target(int32_t first, int32_t y) {
    return band_ ? band_ + bandStride_ * static_cast<size_t>(y - first) : dib_.row(y);
  }

  jpeg_decompress_struct& cinfo_;
  spi::Dib& dib_;
  const spi::Upright& upright_;
  JSAMPARRAY cmykRow_ = nullptr;
  uint8_t* band_ = nullptr;
  size_t bandStride_ = 0;
};

int32_t readRows(jpeg_decompress_struct& cinfo, spi::Dib& dib, const spi::Upright& upright, spi::Progress& progress) {
  RowReader reader(cinfo, dib, upright);
  const auto height = static_cast<int32_t>(cinfo.output_height);
  const int band = reader.bandRows();
  for (int32_t y = 0; y < height; y += band) {
    if (progress.cancelled(y)) return SPI_ABORTED;
    reader.readBand(y, std::min(height - y, band));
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
  const spi::Upright upright(orientation(cinfo), static_cast<int32_t>(cinfo.output_width),
                             static_cast<int32_t>(cinfo.output_height));
  if (const int32_t code = allocateFor(cinfo, upright, dib); code != SPI_OK) return code;
  spi::Progress progress(callback, user_value, static_cast<int32_t>(cinfo.output_height));
  if (const int32_t code = readRows(cinfo, dib, upright, progress); code != SPI_OK) return code;
  jpeg_finish_decompress(&cinfo);
  return SPI_OK;
}

int32_t readInfo(JpegReader& reader, SpiPictureInfo* info) {
  reader.start();
  const jpeg_decompress_struct& cinfo = reader.cinfo();
  if (const int32_t code = spi::checkDimensions(cinfo.image_width, cinfo.image_height); code != SPI_OK) {
    return code;
  }
  const spi::Upright upright(orientation(cinfo), static_cast<int32_t>(cinfo.image_width),
                             static_cast<int32_t>(cinfo.image_height));
  spi::fillInfo(info, upright.width(), upright.height(), isGrey(cinfo) ? 8 : 24, dpi(cinfo, cinfo.X_density),
                dpi(cinfo, cinfo.Y_density));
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

int32_t describe(const spi::Source& source, SpiPictureInfo* info) {
  JpegReader reader(source);
  if (setjmp(reader.jump())) return reader.failure();
  return readInfo(reader, info);
}

int32_t decode(const spi::Source& source, spi::Dib& dib, SpiProgressCallback progress, intptr_t user_value) {
  JpegReader reader(source);
  if (setjmp(reader.jump())) return reader.failure();
  return readPicture(reader, dib, progress, user_value);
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
  return spi::getPicture(buf, len, flag, info_handle, bits_handle, progress, user_value, hasSignature, decode);
}

}  // extern "C"
