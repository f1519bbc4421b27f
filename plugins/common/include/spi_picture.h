/*
 * spi_picture.h - what the picture plug-ins of Vistelle share: the byte source of a call, the
 * limits every plug-in states and enforces, the bottom-up DIB they hand back, progress
 * reporting and the GetPluginInfo answers.
 *
 * A static helper library linked into each plug-in; nothing here is exported from a plug-in.
 */
#ifndef VISTELLE_SPI_PICTURE_H
#define VISTELLE_SPI_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "spi_interface.h"
#include "vistelle_dib.h"

namespace spi {

// The largest picture any plug-in decodes; larger headers are refused before allocating.
inline constexpr int64_t kMaxSide = 65535;
inline constexpr int64_t kMaxPixels = int64_t{1} << 28;
// The product-name suffix that states the limits above.
std::string limitsText();

// SPI_OK when width x height is a picture the plug-ins accept, else SPI_NO_MEMORY (too large)
// or SPI_BROKEN_DATA (not positive).
int32_t checkDimensions(int64_t width, int64_t height);

// The bytes of one call's source: a memory image (flag 1: buf is its address, len its size) or
// a file (flag 0: buf is its name, len the offset at which the picture begins), mapped read-only.
// Whether bytes begin like the plug-in's format.
using SignatureTest = bool (*)(std::span<const uint8_t> head);

class Source {
 public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source();

  // SPI_OK, or SPI_FILE_READ_ERROR (file not readable, offset outside it) or SPI_MEMORY_ERROR
  // (a memory image without address or size).
  int32_t open(const char* buf, intptr_t len, uint32_t flag);
  // open, then SPI_UNKNOWN_FORMAT when the data does not begin like the format.
  int32_t openPicture(const char* buf, intptr_t len, uint32_t flag, SignatureTest matches);
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The signature test of IsSupported: `matches` is asked about the head of the file, at offset
// 0 and after a 128-byte header. `head` is the 2048-byte head, or below 0x10000 a handle that is
// ignored, in which case the head is read from `file_name`.
int32_t isSupported(const char* file_name, const void* head, SignatureTest matches);

// Writes answer `info_number` of `answers` into the caller's buffer (cut to fit, always ended
// by a zero) and returns the number of characters written; 0 when there is no such answer.
int32_t pluginInfo(const std::vector<std::string>& answers, int32_t info_number, char* buffer,
                   int32_t buffer_length);

// Dots per inch, rounded, from pixels per metre, clamped to what SpiPictureInfo holds.
uint16_t dotsPerInch(double pixels_per_metre);

// A bottom-up DIB in two local memory blocks (header with colour table, pixel rows), zero
// filled, freed unless handed over.
class Dib {
 public:
  Dib() = default;
  Dib(const Dib&) = delete;
  Dib& operator=(const Dib&) = delete;
  ~Dib();

  // bits_per_pixel 8 (with `colours` colour-table entries, 1 to 256), 24 or 32. SPI_OK,
  // SPI_NO_MEMORY, or the result of checkDimensions.
  int32_t allocate(int32_t width, int32_t height, int bits_per_pixel, int colours = 0);
  void setDensity(int32_t x_pixels_per_metre, int32_t y_pixels_per_metre);
  // Lowers the number of colour-table entries the header counts (1 up to those allocated).
  void useColours(int colours);

  RGBQUAD* colours();
  size_t stride() const { return stride_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int bytesPerPixel() const { return bytesPerPixel_; }
  // Row y counted from the top of the picture.
  uint8_t* row(int32_t y) { return bits_ + stride_ * static_cast<size_t>(height_ - 1 - y); }
  uint8_t* bits() { return bits_; }

  // Gives both handles to the caller; the Dib no longer owns them.
  void handOver(HLOCAL* info_handle, HLOCAL* bits_handle);

 private:
  void release();

  HLOCAL header_ = nullptr;
  HLOCAL bitsHandle_ = nullptr;
  uint8_t* bits_ = nullptr;
  size_t stride_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int bytesPerPixel_ = 0;
  int colours_ = 0;
};

// The orientation tag of EXIF and TIFF: how the stored rows are turned to be seen upright.
// 1 is as stored, 2 mirrored, 3 turned half round, 4 upside down; 5 to 8 swap the sides
// (5 transposed, 6 turned a quarter clockwise, 7 transverse, 8 a quarter anticlockwise).
inline constexpr int kUpright = 1;
inline bool swapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The orientation in IFD0 of TIFF-structured data (an EXIF block, with or without its
// "Exif\0\0" prefix); 1 when it has none or the data is damaged.
int exifOrientation(std::span<const uint8_t> exif);

// Writes decoded rows, stored top-down in the DIB's own pixel layout, into an upright DIB.
class Upright {
 public:
  // `orientation` 1 to 8 (anything else counts as 1); the sides are those of the stored picture.
  Upright(int orientation, int32_t stored_width, int32_t stored_height);
  int32_t width() const;
  int32_t height() const;
  int32_t storedWidth() const { return storedWidth_; }
  int32_t storedHeight() const { return storedHeight_; }
  bool turns() const { return orientation_ != kUpright; }
  bool swapsSides() const { return spi::swapsSides(orientation_); }
  // Places stored rows `first` to `first + count - 1`, `stride` bytes apart, into `dib`, which
  // is allocated with width() x height().
  void place(Dib& dib, const uint8_t* rows, size_t stride, int32_t first, int32_t count) const;

 private:
  int orientation_;
  int32_t storedWidth_;
  int32_t storedHeight_;
};

// Reports progress to the caller's callback in bands of rows; a callback that answers non-zero
// cancels the decoding.
class Progress {
 public:
  Progress(SpiProgressCallback callback, intptr_t user_value, int32_t total);
  // Reports `done` when it completes a band (and always at 0 and at the total); true when the
  // caller asked to stop.
  bool cancelled(int32_t done);

 private:
  SpiProgressCallback callback_;
  intptr_t userValue_;
  int32_t total_;
  int32_t band_;
  int32_t nextReport_ = 0;
};

// Turns the rows in the block of `dib` (24- or 32-bit, `channels` 3 or 4 to match) from top-down
// R, G, B (and A) samples at the DIB's stride, as a codec library decodes into it, into its own
// bottom-up pixels; large pictures on several threads.
void rgbRowsToDibInPlace(Dib& dib, int channels);

// Top-down rows of 8-bit R, G, B (and A when `channels` is 4) samples, as the codec libraries
// hand back whole pictures, into `dib` (24- or 32-bit, allocated with the upright sides),
// turned upright and reported in bands. SPI_OK, or SPI_ABORTED when the caller asked to stop.
int32_t placeRgbRows(Dib& dib, const Upright& upright, const uint8_t* rows, size_t stride, int channels,
                     Progress& progress);

// The orientation (as in EXIF) of a picture turned `quarter_turns` times anticlockwise and
// then, when `mirror` is 0, turned top to bottom or, when 1, left to right (HEIF's irot and
// imir); `mirror` -1 for none.
int orientationOf(int quarter_turns, int mirror);

// Whether the head begins with an ISO media file-type box ("ftyp") naming one of `brands`
// (four characters each) as its major or a compatible brand.
bool hasFileTypeBrand(std::span<const uint8_t> head, std::initializer_list<const char*> brands);

// Fills the picture-information record of GetPictureInfo.
void fillInfo(SpiPictureInfo* info, int32_t width, int32_t height, int bits_per_pixel, uint16_t x_dpi,
              uint16_t y_dpi);

// The output slots of GetPicture must be writable before any work starts.
inline bool validSlots(HLOCAL* info_handle, HLOCAL* bits_handle) {
  return info_handle != nullptr && bits_handle != nullptr;
}

// Opens the source of a call, checking its head with `matches` unless that is null.
inline int32_t openSource(Source& source, const char* buf, intptr_t len, uint32_t flag, SignatureTest matches) {
  return matches ? source.openPicture(buf, len, flag, matches) : source.open(buf, len, flag);
}

// GetPictureInfo around a plug-in's `describe(const Source&, SpiPictureInfo*)`, which is
// called only with a writable record and an open source and answers as GetPictureInfo does.
template <typename Describe>
int32_t getPictureInfo(const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo* info, SignatureTest matches,
                       Describe describe) {
  if (!info) return SPI_MEMORY_ERROR;
  Source source;
  if (const int32_t code = openSource(source, buf, len, flag, matches); code != SPI_OK) return code;
  return describe(static_cast<const Source&>(source), info);
}

// GetPicture around a plug-in's `decode(const Source&, Dib&, SpiProgressCallback, intptr_t)`:
// both slots are cleared before any work, and they receive the DIB only when `decode`
// answers SPI_OK; any other answer frees what it allocated.
template <typename Decode>
int32_t getPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle, HLOCAL* bits_handle,
                   SpiProgressCallback progress, intptr_t user_value, SignatureTest matches, Decode decode) {
  if (!validSlots(info_handle, bits_handle)) return SPI_MEMORY_ERROR;
  *info_handle = *bits_handle = nullptr;
  Source source;
  if (const int32_t code = openSource(source, buf, len, flag, matches); code != SPI_OK) return code;
  Dib dib;
  const int32_t code = decode(static_cast<const Source&>(source), dib, progress, user_value);
  if (code == SPI_OK) dib.handOver(info_handle, bits_handle);
  return code;
}

}  // namespace spi

#endif /* VISTELLE_SPI_PICTURE_H */
