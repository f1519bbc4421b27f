#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "spi_picture.h"

namespace spi {

namespace {

constexpr size_t kHeadSize = 2048;
constexpr size_t kHeaderSkip = 128;
constexpr uintptr_t kFirstAddress = 0x10000;
// Progress is reported about this many times over a picture.
constexpr int32_t kBands = 64;

// Large pictures are written in fresh memory; huge pages spare most of the page faults, which
// otherwise cost about as much as decoding, and the most when rows are written out of order.
constexpr size_t kHugePageBlock = size_t{4} << 20;

void preferHugePages(void* block, size_t size) {
  if (size < kHugePageBlock) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A descriptor of the named regular file, or -1. Pipes, devices and folders are refused: opening
// a FIFO without O_NONBLOCK waits for a writer, and /dev/zero never ends.
int openRegularFile(const char* file_name, struct stat& status) {
  const int fd = ::open(file_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) return fd;
  ::close(fd);
  return -1;
}

bool readHead(const char* file_name, uint8_t (&head)[kHeadSize]) {
  std::memset(head, 0, sizeof head);
  struct stat status {};
  const int fd = openRegularFile(file_name, status);
  if (fd < 0) return false;
  size_t filled = 0;
  while (filled < kHeadSize) {
    const ssize_t got = ::read(fd, head + filled, kHeadSize - filled);
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  ::close(fd);
  return true;
}

}  // namespace

std::string limitsText() {
  return "at most " + std::to_string(kMaxSide) + " pixels a side and " + std::to_string(kMaxPixels) +
         " pixels";
}

int32_t checkDimensions(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return SPI_BROKEN_DATA;
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) return SPI_NO_MEMORY;
  return SPI_OK;
}

Source::~Source() {
  if (mapping_) ::munmap(mapping_, mappingSize_);
}

int32_t Source::openPicture(const char* buf, intptr_t len, uint32_t flag, SignatureTest matches) {
  if (const int32_t code = open(buf, len, flag); code != SPI_OK) return code;
  return matches({data_, size_}) ? SPI_OK : SPI_UNKNOWN_FORMAT;
}

int32_t Source::open(const char* buf, intptr_t len, uint32_t flag) {
  if ((flag & SPI_SOURCE_MASK) != SPI_SOURCE_FILE) {
    if (!buf || len <= 0) return SPI_MEMORY_ERROR;
    data_ = reinterpret_cast<const uint8_t*>(buf);
    size_ = static_cast<size_t>(len);
    return SPI_OK;
  }
  if (!buf || !*buf || len < 0) return SPI_FILE_READ_ERROR;
  struct stat status {};
  const int fd = openRegularFile(buf, status);
  if (fd < 0) return SPI_FILE_READ_ERROR;
  const auto offset = static_cast<uint64_t>(len);
  if (static_cast<uint64_t>(status.st_size) <= offset) {
    ::close(fd);
    return SPI_FILE_READ_ERROR;
  }
  mappingSize_ = static_cast<size_t>(status.st_size);
  void* mapping = ::mmap(nullptr, mappingSize_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapping == MAP_FAILED) return SPI_FILE_READ_ERROR;
  mapping_ = mapping;
  data_ = static_cast<const uint8_t*>(mapping) + offset;
  size_ = mappingSize_ - static_cast<size_t>(offset);
  return SPI_OK;
}

int32_t isSupported(const char* file_name, const void* head, SignatureTest matches) {
  uint8_t own[kHeadSize];
  const uint8_t* bytes = static_cast<const uint8_t*>(head);
  if (reinterpret_cast<uintptr_t>(head) < kFirstAddress) {
    if (!file_name || !readHead(file_name, own)) return 0;
    bytes = own;
  }
  const std::span<const uint8_t> all(bytes, kHeadSize);
  return matches(all) || matches(all.subspan(kHeaderSkip)) ? 1 : 0;
}

int32_t pluginInfo(const std::vector<std::string>& answers, int32_t info_number, char* buffer,
                   int32_t buffer_length) {
  if (info_number < 0 || static_cast<size_t>(info_number) >= answers.size()) return 0;
  if (!buffer || buffer_length <= 0) return 0;
  const std::string& answer = answers[static_cast<size_t>(info_number)];
  const size_t written = std::min(answer.size(), static_cast<size_t>(buffer_length) - 1);
  std::memcpy(buffer, answer.data(), written);
  buffer[written] = '\0';
  return static_cast<int32_t>(written);
}

uint16_t dotsPerInch(double pixels_per_metre) {
  if (!(pixels_per_metre > 0)) return 0;
  return static_cast<uint16_t>(std::min(std::lround(pixels_per_metre * 0.0254), 65535L));
}

Dib::~Dib() { release(); }

void Dib::release() {
  if (header_) LocalFree(header_);
  if (bitsHandle_) LocalFree(bitsHandle_);
  header_ = bitsHandle_ = nullptr;
  bits_ = nullptr;
}

int32_t Dib::allocate(int32_t width, int32_t height, int bits_per_pixel, int colours) {
  release();
  if (const int32_t code = checkDimensions(width, height); code != SPI_OK) return code;
  if (bits_per_pixel == 8 ? (colours < 1 || colours > 256) : colours != 0) return SPI_INTERNAL_ERROR;
  // Both factors are bounded by the limits, so none of these products overflows.
  stride_ = ((static_cast<size_t>(width) * static_cast<size_t>(bits_per_pixel) + 31) / 32) * 4;
  const size_t image_size = stride_ * static_cast<size_t>(height);
  const size_t header_size = sizeof(BITMAPINFOHEADER) + sizeof(RGBQUAD) * static_cast<size_t>(colours);
  header_ = LocalAlloc(LPTR, header_size);
  bitsHandle_ = LocalAlloc(LPTR, image_size);
  if (!header_ || !bitsHandle_) {
    release();
    return SPI_NO_MEMORY;
  }
  bits_ = static_cast<uint8_t*>(bitsHandle_);
  preferHugePages(bits_, image_size);
  width_ = width;
  height_ = height;
  bytesPerPixel_ = bits_per_pixel / 8;
  colours_ = colours;
  auto* header = static_cast<BITMAPINFOHEADER*>(header_);
  header->biSize = sizeof(BITMAPINFOHEADER);
  header->biWidth = width;
  header->biHeight = height;
  header->biPlanes = 1;
  header->biBitCount = static_cast<uint16_t>(bits_per_pixel);
  header->biCompression = BI_RGB;
  header->biSizeImage = static_cast<uint32_t>(std::min<size_t>(image_size, UINT32_MAX));
  header->biClrUsed = static_cast<uint32_t>(colours);
  return SPI_OK;
}

void Dib::setDensity(int32_t x_pixels_per_metre, int32_t y_pixels_per_metre) {
  auto* header = static_cast<BITMAPINFOHEADER*>(header_);
  header->biXPelsPerMeter = std::max(x_pixels_per_metre, 0);
  header->biYPelsPerMeter = std::max(y_pixels_per_metre, 0);
}

void Dib::useColours(int colours) {
  if (colours < 1 || colours > colours_) return;
  static_cast<BITMAPINFOHEADER*>(header_)->biClrUsed = static_cast<uint32_t>(colours);
}

RGBQUAD* Dib::colours() {
  return reinterpret_cast<RGBQUAD*>(static_cast<uint8_t*>(header_) + sizeof(BITMAPINFOHEADER));
}

void Dib::handOver(HLOCAL* info_handle, HLOCAL* bits_handle) {
  *info_handle = header_;
  *bits_handle = bitsHandle_;
  header_ = bitsHandle_ = nullptr;
  bits_ = nullptr;
}

Progress::Progress(SpiProgressCallback callback, intptr_t user_value, int32_t total)
    : callback_(callback), userValue_(user_value), total_(total), band_(std::max((total + kBands - 1) / kBands, 1)) {}

bool Progress::cancelled(int32_t done) {
  if (!callback_) return false;
  if (done < nextReport_ && done < total_) return false;
  nextReport_ = done + band_;
  return callback_(done, total_, userValue_) != 0;
}

void fillInfo(SpiPictureInfo* info, int32_t width, int32_t height, int bits_per_pixel, uint16_t x_dpi,
              uint16_t y_dpi) {
  info->left = 0;
  info->top = 0;
  info->width = width;
  info->height = height;
  info->x_density = x_dpi;
  info->y_density = y_dpi;
  info->color_depth = static_cast<int16_t>(bits_per_pixel);
  info->text_info = nullptr;
}

namespace {

uint32_t readTiffValue(const uint8_t* p, int bytes, bool big_endian) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint32_t{p[big_endian ? i : bytes - 1 - i]} << (8 * (bytes - 1 - i));
  return value;
}

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;
constexpr size_t kIfdEntrySize = 12;

}  // namespace

int exifOrientation(std::span<const uint8_t> exif) {
  static constexpr uint8_t kPrefix[] = {'E', 'x', 'i', 'f', 0, 0};
  if (exif.size() >= sizeof kPrefix && std::memcmp(exif.data(), kPrefix, sizeof kPrefix) == 0) {
    exif = exif.subspan(sizeof kPrefix);
  }
  if (exif.size() < 8) return kUpright;
  const bool big = exif[0] == 'M' && exif[1] == 'M';
  if (!big && !(exif[0] == 'I' && exif[1] == 'I')) return kUpright;
  if (readTiffValue(exif.data() + 2, 2, big) != 42) return kUpright;
  const uint32_t ifd = readTiffValue(exif.data() + 4, 4, big);
  if (ifd < 8 || ifd > exif.size() - 2) return kUpright;
  const uint32_t entries = readTiffValue(exif.data() + ifd, 2, big);
  const size_t room = (exif.size() - ifd - 2) / kIfdEntrySize;
  for (size_t i = 0; i < std::min<size_t>(entries, room); ++i) {
    const uint8_t* entry = exif.data() + ifd + 2 + i * kIfdEntrySize;
    if (readTiffValue(entry, 2, big) != kOrientationTag) continue;
    if (readTiffValue(entry + 2, 2, big) != kShortType || readTiffValue(entry + 4, 4, big) < 1) return kUpright;
    const uint32_t value = readTiffValue(entry + 8, 2, big);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : kUpright;
  }
  return kUpright;
}

Upright::Upright(int orientation, int32_t stored_width, int32_t stored_height)
    : orientation_(orientation >= 1 && orientation <= 8 ? orientation : kUpright),
      storedWidth_(stored_width),
      storedHeight_(stored_height) {}

int32_t Upright::width() const { return spi::swapsSides(orientation_) ? storedHeight_ : storedWidth_; }
int32_t Upright::height() const { return spi::swapsSides(orientation_) ? storedWidth_ : storedHeight_; }

namespace {

template <size_t N>
void copyPixel(const uint8_t* from, uint8_t* to) {
  std::memcpy(to, from, N);
}

// Orientations 1 to 4 keep rows as rows: each stored row lands whole, perhaps mirrored.
template <size_t N>
void placeRows(int orientation, Dib& dib, const uint8_t* rows, size_t stride, int32_t first, int32_t count,
               int32_t width, int32_t height) {
  const bool mirrored = orientation == 2 || orientation == 3;
  const bool flipped = orientation == 3 || orientation == 4;
  for (int32_t j = 0; j < count; ++j) {
    const uint8_t* in = rows + stride * static_cast<size_t>(j);
    const int32_t y = first + j;
    uint8_t* out = dib.row(flipped ? height - 1 - y : y);
    if (!mirrored) {
      std::memcpy(out, in, N * static_cast<size_t>(width));
      continue;
    }
    for (int32_t x = 0; x < width; ++x) copyPixel<N>(in + N * static_cast<size_t>(x), out + N * static_cast<size_t>(width - 1 - x));
  }
}

// One stored column of a band into a run of an upright row, lowest upright column first.
// Three-byte pixels move four bytes at a time, each store's extra byte overwritten by the next
// one; the run's last pixel moves as three, and so does a column whose fourth byte would be
// read past the end of its row.
template <size_t N>
void placeColumn(const uint8_t* in, ptrdiff_t step, uint8_t* out, int32_t count, bool fourth_byte_readable) {
  if (N == 3 && fourth_byte_readable) {
    for (int32_t j = 1; j < count; ++j, in += step, out += N) copyPixel<4>(in, out);
  } else {
    for (int32_t j = 1; j < count; ++j, in += step, out += N) copyPixel<N>(in, out);
  }
  copyPixel<N>(in, out);
}

// Orientations 5 to 8 turn stored columns into upright rows: a band of stored rows becomes a
// run of pixels in each upright row.
template <size_t N>
void placeColumns(int orientation, Dib& dib, const uint8_t* rows, size_t stride, int32_t first, int32_t count,
                  int32_t width, int32_t height) {
  const bool reversed_rows = orientation == 7 || orientation == 8;     // upright row from the stored column
  const bool reversed_columns = orientation == 6 || orientation == 7;  // upright column from the stored row
  const int32_t lowest = reversed_columns ? height - first - count : first;
  const uint8_t* start = reversed_columns ? rows + stride * static_cast<size_t>(count - 1) : rows;
  const ptrdiff_t step = reversed_columns ? -static_cast<ptrdiff_t>(stride) : static_cast<ptrdiff_t>(stride);
  for (int32_t x = 0; x < width; ++x) {
    uint8_t* out = dib.row(reversed_rows ? width - 1 - x : x) + N * static_cast<size_t>(lowest);
    placeColumn<N>(start + N * static_cast<size_t>(x), step, out, count, x + 1 < width);
  }
}

template <size_t N>
void placeAny(int orientation, Dib& dib, const uint8_t* rows, size_t stride, int32_t first, int32_t count,
              int32_t width, int32_t height) {
  if (swapsSides(orientation)) {
    placeColumns<N>(orientation, dib, rows, stride, first, count, width, height);
  } else {
    placeRows<N>(orientation, dib, rows, stride, first, count, width, height);
  }
}

}  // namespace

void Upright::place(Dib& dib, const uint8_t* rows, size_t stride, int32_t first, int32_t count) const {
  count = std::min(count, storedHeight_ - first);
  if (first < 0 || count <= 0 || dib.width() != width() || dib.height() != height()) return;
  switch (dib.bytesPerPixel()) {
    case 1:
      return placeAny<1>(orientation_, dib, rows, stride, first, count, storedWidth_, storedHeight_);
    case 3:
      return placeAny<3>(orientation_, dib, rows, stride, first, count, storedWidth_, storedHeight_);
    case 4:
      return placeAny<4>(orientation_, dib, rows, stride, first, count, storedWidth_, storedHeight_);
    default:
      return;
  }
}

namespace {

// Rows turned upright at a time, so that each upright row takes a long run of pixels.
constexpr int32_t kTurnBand = 128;
// Pictures from this many pixels on are turned into DIB rows by several threads, at most this many.
constexpr size_t kParallelPixels = size_t{1} << 20;
constexpr unsigned kMaxThreads = 8;

void rgbToDib(const uint8_t* in, int channels, uint8_t* out, int out_bytes, int32_t width) {
  for (int32_t x = 0; x < width; ++x, in += channels, out += out_bytes) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    if (out_bytes == 4) out[3] = channels == 4 ? in[3] : 255;
  }
}

}  // namespace

int32_t placeRgbRows(Dib& dib, const Upright& upright, const uint8_t* rows, size_t stride, int channels,
                     Progress& progress) {
  const int32_t width = upright.storedWidth();
  const int32_t height = upright.storedHeight();
  const int out_bytes = dib.bytesPerPixel();
  if (!upright.turns()) {
    for (int32_t y = 0; y < height; ++y) {
      if (progress.cancelled(y)) return SPI_ABORTED;
      rgbToDib(rows + stride * static_cast<size_t>(y), channels, dib.row(y), out_bytes, width);
    }
    return progress.cancelled(height) ? SPI_ABORTED : SPI_OK;
  }
  const size_t band_stride = static_cast<size_t>(width) * static_cast<size_t>(out_bytes);
  std::vector<uint8_t> band(band_stride * kTurnBand);
  for (int32_t first = 0; first < height; first += kTurnBand) {
    if (progress.cancelled(first)) return SPI_ABORTED;
    const int32_t count = std::min(kTurnBand, height - first);
    for (int32_t j = 0; j < count; ++j) {
      rgbToDib(rows + stride * static_cast<size_t>(first + j), channels, band.data() + band_stride * static_cast<size_t>(j),
               out_bytes, width);
    }
    upright.place(dib, band.data(), band_stride, first, count);
  }
  return progress.cancelled(height) ? SPI_ABORTED : SPI_OK;
}

void rgbRowsToDibInPlace(Dib& dib, int channels) {
  const int32_t height = dib.height();
  const int32_t pairs = (height + 1) / 2;
  const size_t row_bytes = static_cast<size_t>(dib.width()) * static_cast<size_t>(channels);
  // Row y from the top is stored at y and belongs at height - 1 - y: the two rows of each pair
  // change places, the upper one kept aside while the lower one is written over it.
  const auto turn = [&](int32_t first, int32_t end) {
    std::vector<uint8_t> kept(row_bytes);
    for (int32_t y = first; y < end; ++y) {
      uint8_t* upper = dib.bits() + dib.stride() * static_cast<size_t>(y);
      uint8_t* lower = dib.bits() + dib.stride() * static_cast<size_t>(height - 1 - y);
      std::memcpy(kept.data(), upper, row_bytes);
      if (lower != upper) rgbToDib(lower, channels, upper, dib.bytesPerPixel(), dib.width());
      rgbToDib(kept.data(), channels, lower, dib.bytesPerPixel(), dib.width());
    }
  };
  // Large pictures are shared out between threads: on one alone this pass takes a good part
  // of what a threaded codec needs for the whole decode.
  const size_t pixels = row_bytes / static_cast<size_t>(channels) * static_cast<size_t>(height);
  const int32_t threads =
      pixels < kParallelPixels ? 1 : static_cast<int32_t>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads));
  std::vector<std::thread> helpers;
  const int32_t share = (pairs + threads - 1) / threads;
  for (int32_t first = share; first < pairs; first += share) {
    try {
      helpers.emplace_back(turn, first, std::min(first + share, pairs));
    } catch (const std::system_error&) {
      turn(first, std::min(first + share, pairs));
    }
  }
  turn(0, std::min(share, pairs));
  for (std::thread& helper : helpers) helper.join();
}

int orientationOf(int quarter_turns, int mirror) {
  // Rows: quarter turns 0 to 3; columns: no mirror, top to bottom, left to right.
  static constexpr int kTable[4][3] = {{1, 4, 2}, {8, 5, 7}, {3, 2, 4}, {6, 7, 5}};
  if (quarter_turns < 0 || quarter_turns > 3 || mirror < -1 || mirror > 1) return kUpright;
  return kTable[quarter_turns][mirror + 1];
}

bool hasFileTypeBrand(std::span<const uint8_t> head, std::initializer_list<const char*> brands) {
  if (head.size() < 16 || std::memcmp(head.data() + 4, "ftyp", 4) != 0) return false;
  const size_t box = readTiffValue(head.data(), 4, true);
  if (box < 16) return false;
  const size_t end = std::min(box, head.size());
  auto named = [&](size_t at) {
    for (const char* brand : brands) {
      if (std::memcmp(head.data() + at, brand, 4) == 0) return true;
    }
    return false;
  };
  if (named(8)) return true;
  for (size_t at = 16; at + 4 <= end; at += 4) {
    if (named(at)) return true;
  }
  return false;
}

}  // namespace spi
