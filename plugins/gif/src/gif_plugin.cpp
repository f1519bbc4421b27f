// GIF picture plug-in on giflib: the first frame, drawn at its place on the logical screen,
// as an 8-bit DIB with the frame's colour table. Screen area the frame leaves uncovered gets
// the frame's transparent index, or the background index when it has none. An index beyond
// the colour table shows black.
#define SPI_PLUGIN
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "spi_interface.h"
#include "spi_picture.h"

namespace {

constexpr int kNoTransparency = -1;

struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t position;
};

int readBytes(GifFileType* gif, GifByteType* out, int count) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  const size_t wanted = count > 0 ? static_cast<size_t>(count) : 0;
  const size_t given = std::min(wanted, reader->size - reader->position);
  std::memcpy(out, reader->data + reader->position, given);
  reader->position += given;
  return static_cast<int>(given);
}

class GifReader {
 public:
  explicit GifReader(const spi::Source& source) : reader_{source.data(), source.size(), 0} {
    int error = 0;
    gif_ = DGifOpen(&reader_, readBytes, &error);
    result_ = gif_ ? SPI_OK : error == D_GIF_ERR_NOT_ENOUGH_MEM ? SPI_NO_MEMORY : SPI_BROKEN_DATA;
  }
  GifReader(const GifReader&) = delete;
  GifReader& operator=(const GifReader&) = delete;
  ~GifReader() {
    int ignored = 0;
    if (gif_) DGifCloseFile(gif_, &ignored);
  }

  int32_t result() const { return result_; }
  GifFileType* gif() const { return gif_; }

 private:
  MemoryReader reader_;
  GifFileType* gif_ = nullptr;
  int32_t result_;
};

// The first frame's place and what is known about it before its pixels are read.
struct Frame {
  int canvasWidth = 0;
  int canvasHeight = 0;
  int transparent = kNoTransparency;
  const ColorMapObject* colours = nullptr;
};

int graphicsControlTransparency(const GifByteType* block) {
  // Block: length 4, flags, delay (2 bytes), transparent index.
  return block[0] >= 4 && (block[1] & 1) ? block[4] : kNoTransparency;
}

int32_t skipExtension(GifFileType* gif, Frame& frame) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return SPI_BROKEN_DATA;
  if (code == GRAPHICS_EXT_FUNC_CODE && block) frame.transparent = graphicsControlTransparency(block);
  while (block) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return SPI_BROKEN_DATA;
  }
  return SPI_OK;
}

// Reads the records up to the first image descriptor.
int32_t findFirstFrame(GifFileType* gif, Frame& frame) {
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return SPI_BROKEN_DATA;
    if (type == TERMINATE_RECORD_TYPE) return SPI_BROKEN_DATA;
    if (type == EXTENSION_RECORD_TYPE) {
      if (const int32_t code = skipExtension(gif, frame); code != SPI_OK) return code;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return SPI_BROKEN_DATA;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return SPI_BROKEN_DATA;
    break;
  }
  const GifImageDesc& image = gif->Image;
  if (const int32_t code = spi::checkDimensions(image.Width, image.Height); code != SPI_OK) return code;
  frame.colours = image.ColorMap ? image.ColorMap : gif->SColorMap;
  if (!frame.colours || frame.colours->ColorCount < 1 || frame.colours->ColorCount > 256) return SPI_BROKEN_DATA;
  // A screen of no size takes the size of the frame.
  frame.canvasWidth = gif->SWidth > 0 ? gif->SWidth : image.Left + image.Width;
  frame.canvasHeight = gif->SHeight > 0 ? gif->SHeight : image.Top + image.Height;
  return spi::checkDimensions(frame.canvasWidth, frame.canvasHeight);
}

bool hasSignature(std::span<const uint8_t> head) {
  return head.size() >= 6 && (std::memcmp(head.data(), "GIF87a", 6) == 0 || std::memcmp(head.data(), "GIF89a", 6) == 0);
}

// Rows of an interlaced frame arrive in four passes: every 8th from 0, every 8th from 4,
// every 4th from 2, every 2nd from 1.
std::vector<int> rowOrder(int height, bool interlaced) {
  std::vector<int> order;
  order.reserve(static_cast<size_t>(height));
  if (!interlaced) {
    for (int y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  constexpr int kStart[] = {0, 4, 2, 1};
  constexpr int kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int y = kStart[pass]; y < height; y += kStep[pass]) order.push_back(y);
  }
  return order;
}

bool coversCanvas(const GifImageDesc& image, const spi::Dib& dib) {
  return image.Left == 0 && image.Top == 0 && image.Width >= dib.width() && image.Height >= dib.height();
}

// Fills the canvas and the colour table; returns the index the canvas shows where the frame
// does not cover it, or 0.
int prepareCanvas(GifFileType* gif, const Frame& frame, spi::Dib& dib) {
  const int fill = coversCanvas(gif->Image, dib) ? 0
                   : frame.transparent != kNoTransparency ? frame.transparent
                                                           : gif->SBackGroundColor;
  for (int32_t y = 0; y < dib.height(); ++y) std::memset(dib.row(y), fill, static_cast<size_t>(dib.width()));
  const ColorMapObject* map = frame.colours;
  for (int i = 0; i < map->ColorCount; ++i) {
    dib.colours()[i] = RGBQUAD{map->Colors[i].Blue, map->Colors[i].Green, map->Colors[i].Red, 0};
  }
  return fill;
}

// Draws the frame's rows where they fall on the canvas; returns the largest index drawn.
int32_t drawFrame(GifFileType* gif, spi::Dib& dib, spi::Progress& progress, int& largest) {
  const GifImageDesc& image = gif->Image;
  std::vector<GifPixelType> line(static_cast<size_t>(image.Width));
  const std::vector<int> order = rowOrder(image.Height, image.Interlace);
  const int left = std::max(image.Left, 0);
  const int visible = std::min(image.Left + image.Width, static_cast<int>(dib.width())) - left;
  for (size_t done = 0; done < order.size(); ++done) {
    if (progress.cancelled(static_cast<int32_t>(done))) return SPI_ABORTED;
    if (DGifGetLine(gif, line.data(), image.Width) == GIF_ERROR) return SPI_BROKEN_DATA;
    const int y = image.Top + order[done];
    if (y < 0 || y >= dib.height() || visible <= 0) continue;
    const GifPixelType* from = line.data() + (left - image.Left);
    largest = std::max<int>(largest, *std::max_element(from, from + visible));
    std::memcpy(dib.row(y) + left, from, static_cast<size_t>(visible));
  }
  return progress.cancelled(image.Height) ? SPI_ABORTED : SPI_OK;
}

int32_t readPicture(GifReader& reader, spi::Dib& dib, SpiProgressCallback callback, intptr_t user_value) {
  GifFileType* gif = reader.gif();
  Frame frame;
  if (const int32_t code = findFirstFrame(gif, frame); code != SPI_OK) return code;
  if (const int32_t code = dib.allocate(frame.canvasWidth, frame.canvasHeight, 8, 256); code != SPI_OK) return code;
  int largest = prepareCanvas(gif, frame, dib);
  spi::Progress progress(callback, user_value, gif->Image.Height);
  if (const int32_t code = drawFrame(gif, dib, progress, largest); code != SPI_OK) return code;
  dib.useColours(largest < frame.colours->ColorCount ? frame.colours->ColorCount : 256);
  return SPI_OK;
}

const std::vector<std::string>& answers() {
  static const std::vector<std::string> table = {
      "00IN",
      "Vistelle GIF plug-in 1.0 (giflib " + std::to_string(GIFLIB_MAJOR) + "." + std::to_string(GIFLIB_MINOR) + "." +
          std::to_string(GIFLIB_RELEASE) + "; first frame; " + spi::limitsText() + ")",
      "*.gif",
      "GIF picture",
  };
  return table;
}

int32_t describe(const spi::Source& source, SpiPictureInfo* info) {
  GifReader reader(source);
  if (reader.result() != SPI_OK) return reader.result();
  Frame frame;
  if (const int32_t code = findFirstFrame(reader.gif(), frame); code != SPI_OK) return code;
  spi::fillInfo(info, frame.canvasWidth, frame.canvasHeight, 8, 0, 0);
  return SPI_OK;
}

int32_t decode(const spi::Source& source, spi::Dib& dib, SpiProgressCallback progress, intptr_t user_value) {
  GifReader reader(source);
  if (reader.result() != SPI_OK) return reader.result();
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
