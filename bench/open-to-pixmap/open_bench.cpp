// The whole road of opening a picture for the screen (plug-in decode, optional reduction,
// display conversion) against decoding the same file with QImage alone and making the pixmap.
// Run with QT_QPA_PLATFORM=offscreen; prints the ratio for each file.
#include <benchmark/benchmark.h>

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

#include "CollectionSusie.h"
#include "display_conversion.h"
#include "kestrel.h"
#include "picture_pipeline.h"
#include "plover.h"
#include "viewer_settings.h"
#include "viewer_spi_support.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

QTemporaryDir& Folder() {
  static QTemporaryDir folder;
  return folder;
}

// A 12-megapixel photo-like picture: the fixture photo tiled with a gradient over it.
std::vector<uint8_t> MakeBits(BITMAPINFOHEADER& header) {
  const QImage photo(QStringLiteral(VISTELLE_FIXTURES "/bmp24/chelsea-451x300.bmp"));
  header = {};
  header.biSize = 40;
  header.biWidth = kWidth;
  header.biHeight = kHeight;
  header.biPlanes = 1;
  header.biBitCount = 24;
  const int stride = (kWidth * 3 + 3) / 4 * 4;
  std::vector<uint8_t> bits(static_cast<size_t>(stride) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = bits.data() + static_cast<size_t>(kHeight - 1 - y) * stride;
    for (int x = 0; x < kWidth; ++x) {
      const QRgb p = photo.pixel(x % photo.width(), y % photo.height());
      row[3 * x] = static_cast<uint8_t>((qBlue(p) + x / 40) & 0xFF);
      row[3 * x + 1] = static_cast<uint8_t>(qGreen(p));
      row[3 * x + 2] = static_cast<uint8_t>((qRed(p) + y / 30) & 0xFF);
    }
  }
  return bits;
}

const QString& PictureFile(bool png) {
  static QString jpeg, png_file;
  if (jpeg.isEmpty()) {
    BITMAPINFOHEADER header;
    std::vector<uint8_t> bits = MakeBits(header);
    jpeg = Folder().filePath("photo.jpg");
    png_file = Folder().filePath("photo.png");
    EncodeJPEGFile2(&header, bits.data(), QFile::encodeName(jpeg).constData(), 85);
    EncodePNGFile2(&header, bits.data(), QFile::encodeName(png_file).constData(), 1);
  }
  return png ? png_file : jpeg;
}

CollectionSusie& Plugins() {
  static CollectionSusie* plugins = [] {
    auto* collection = new CollectionSusie;
    collection->AddSPI(QStringLiteral(VISTELLE_PLUGIN_DIR "/"));
    vistelle::SetPlugins(collection);
    return collection;
  }();
  return *plugins;
}

void ThroughPipeline(benchmark::State& state) {
  const QString& file = PictureFile(state.range(0) != 0);
  Plugins();
  for (auto _ : state) {
    QString target = QStringLiteral("ConvertToMemory");
    QString error;
    SplitDib picture{};
    const uint32_t type = vistelle::MakeSaveType(vistelle::kFormatMemory, vistelle::kFormatMemory, false, true);
    if (vistelle::ConvertPictureFile(file, target, type, nullptr, nullptr, error, picture, 0) != 0) {
      state.SkipWithError(error.toUtf8().constData());
      return;
    }
    HLOCAL header = picture.header, bits = picture.bits;
    SplitDib locked{LockLocalHandle(header), LockLocalHandle(bits)};
    QPixmap pixmap;
    vistelle::DibToPicture(locked, pixmap);
    FreeLocalHandle(header);
    FreeLocalHandle(bits);
    benchmark::DoNotOptimize(pixmap);
  }
}
BENCHMARK(ThroughPipeline)->Arg(0)->Arg(1)->ArgName("png")->Unit(benchmark::kMillisecond)->UseRealTime();

void QImageAlone(benchmark::State& state) {
  const QString& file = PictureFile(state.range(0) != 0);
  for (auto _ : state) {
    QPixmap pixmap = QPixmap::fromImage(QImage(file));
    benchmark::DoNotOptimize(pixmap);
  }
}
BENCHMARK(QImageAlone)->Arg(0)->Arg(1)->ArgName("png")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // Reduction stays off (the default of a new settings store) unless the user's settings say so.
  CurrentGeneralSettings() = LoadGeneralSettings();
  CurrentGeneralSettings().ReduceColor = 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
