#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "spi_picture.h"

namespace spi {

namespace {

constexpr size_t kHeadSize = 2048;
constexpr size_t kHeaderSkip = 128;
constexpr uintptr_t kFirstAddress = 0x10000;
// Progress is reported about this many times over a picture.
constexpr int32_t kBands = 64;

bool readHead(const char* file_name, uint8_t (&head)[kHeadSize]) {
  std::memset(head, 0, sizeof head);
  const int fd = ::open(file_name, O_RDONLY | O_CLOEXEC);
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
  const int fd = ::open(buf, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SPI_FILE_READ_ERROR;
  struct stat status {};
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  const auto offset = static_cast<uint64_t>(len);
  if (!regular || static_cast<uint64_t>(status.st_size) <= offset) {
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
  width_ = width;
  height_ = height;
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

}  // namespace spi
