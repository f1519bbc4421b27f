#include "view_bitmap.h"

#include <QFile>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "picture_pipeline.h"
#include "viewer_binding.h"
#include "viewer_spi_support.h"

namespace vistelle {
namespace {

// The largest picture the rewrite accepts, in pixels (as the plug-ins' own limit of 2^28).
constexpr int64_t kMostPixels = int64_t{1} << 28;

int64_t Stride(int64_t width, int bits) { return (width * bits + 31) / 32 * 4; }

// Frees a picture that bmpkit handed out.
struct LoadedPicture {
  SplitDib dib{};
  ~LoadedPicture() {
    HLOCAL header = dib.header;
    HLOCAL bits = dib.bits;
    FreeLocalHandle(bits);
    FreeLocalHandle(header);
  }
};

}  // namespace

QString ViewBitmapPath(const QString& tempFolder) { return tempFolder + QStringLiteral("~viewtmp.bmp"); }

int32_t ConvertToViewBitmap(const QString& source, const QString& target) {
  QFile::remove(target);
  QString written = target;
  QString errorText;
  SplitDib unused{};
  const int32_t result =
      ConvertPictureFile(source, written, 0, PluginProgress, ReduceProgress, errorText, unused, 0);
  if (result != kConvertDone) return result;
  return DropFourthByte(written) ? kConvertDone : kConvertNotSaved;
}

bool DropFourthByte(const QString& path) {
  const binding::BmpKitApi* bmpkit = binding::Binding().BmpKit();
  if (!bmpkit) return false;
  const QByteArray name = QFile::encodeName(path);
  const int32_t kind = bmpkit->IsRealBITMAPFILE(name.constData());
  if (kind < 0 || BMPKIT_RESULT_COMPRESSION(kind) != BI_RGB || BMPKIT_RESULT_BITS(kind) != 32) return true;

  LoadedPicture loaded;
  if (bmpkit->LoadBITMAPFILE(name.constData(), &loaded.dib) != BMPKIT_LOAD_OK) return false;
  BITMAPINFOHEADER header{};
  std::memcpy(&header, loaded.dib.header, sizeof header);
  const int64_t width = header.biWidth;
  const int64_t rows = std::llabs(int64_t{header.biHeight});
  if (width <= 0 || rows <= 0 || width > kMostPixels / rows) return false;
  const int64_t sourceStride = Stride(width, 32);
  if (GetLocalHandleSize(loaded.dib.bits) < sourceStride * rows) return false;

  const int64_t targetStride = Stride(width, 24);
  std::vector<uint8_t> pixels(static_cast<size_t>(targetStride * rows));
  const auto* from = static_cast<const uint8_t*>(loaded.dib.bits);
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* in = from + y * sourceStride;
    uint8_t* out = pixels.data() + y * targetStride;
    for (int64_t x = 0; x < width; ++x) std::memcpy(out + x * 3, in + x * 4, 3);
  }
  header.biBitCount = 24;
  header.biPlanes = 1;
  header.biClrUsed = 0;
  header.biClrImportant = 0;
  header.biSizeImage = static_cast<uint32_t>(targetStride * rows);
  header.biSize = sizeof header;
  const SplitDib flattened{&header, pixels.data()};
  return bmpkit->SaveBITMAPFILE(name.constData(), &flattened) == BMPKIT_SAVE_OK;
}

}  // namespace vistelle
