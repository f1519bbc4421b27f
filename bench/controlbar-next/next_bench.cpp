// Next in the control bar over 20 photos of 12 megapixels (4000×3000 JPEG), from the step to
// the new picture painted in the real main window: with the entries beside the shown one
// decoded ahead (the pause between steps lets the thread finish, as a user looking at a
// picture does), and with a bar that decodes nothing ahead (every step decodes its picture).
// ShowBitmap is the floor under a prepared step: the main window reading and showing a
// 12-megapixel BMP file. Run with QT_QPA_PLATFORM=offscreen.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "frmControl.h"
#include "frmMain.h"
#include "picture_memory.h"
#include "viewer_settings.h"

namespace {

constexpr int kPhotos = 20;

// Made in main, so that it is removed when main returns rather than left to the process's end.
QTemporaryDir* g_folder = nullptr;
QTemporaryDir& Folder() { return *g_folder; }

// Photo-like pictures, each with a gradient and rings of its own so that no two decode alike.
const QStringList& Photos() {
  static QStringList photos;
  if (!photos.isEmpty()) return photos;
  QImage image(4000, 3000, QImage::Format_RGB32);
  for (int n = 0; n < kPhotos; ++n) {
    for (int y = 0; y < image.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        const int ring = ((x - 2000) * (x - 2000) + (y - 1500) * (y - 1500)) / (4000 + 300 * n);
        row[x] = qRgb((x / 16 + n * 11) & 0xFF, (y / 12 + ring) & 0xFF, (ring * 3 + x * y / 5000) & 0xFF);
      }
    }
    photos << Folder().filePath(QStringLiteral("photo%1.jpg").arg(n, 2, 10, QLatin1Char('0')));
    image.save(photos.back(), "JPG", 85);
  }
  return photos;
}

struct Viewer {
  std::unique_ptr<frmMain> window;
  vistelle::frmControl* bar = nullptr;
};

Viewer& TheViewer(bool ahead) {
  static Viewer viewers[2];
  Viewer& viewer = viewers[ahead ? 1 : 0];
  if (viewer.window) return viewer;
  viewer.window = std::make_unique<frmMain>([&viewer, ahead](vistelle::PictureViewer& shows, QWidget* owner) {
    vistelle::ControlBarServices services = vistelle::DefaultControlBarServices();
    if (!ahead) services.aheadDecoder = nullptr;
    auto bar = std::make_unique<vistelle::frmControl>(shows, owner, std::move(services));
    viewer.bar = bar.get();
    return bar;
  });
  vistelle::SetHost(viewer.window.get());
  viewer.window->show();
  viewer.window->Load({});
  return viewer;
}

// Waits until the thread has the picture after the shown one (or gives up after 5 s).
void LetTheThreadPrepare(const vistelle::frmControl& bar) {
  const vistelle::DecodeAhead* ahead = bar.List().Ahead();
  const int next = bar.List().Current() + 1;
  if (!ahead || next >= bar.List().Count()) return;
  const vistelle::AheadEntry wanted{bar.List().EntryPath(next), {}, 0};
  for (int i = 0; i < 500; ++i) {
    for (const vistelle::AheadEntry& entry : ahead->Ready()) {
      if (entry == wanted) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Next(benchmark::State& state) {
  const bool ahead = state.range(0) != 0;
  Viewer& viewer = TheViewer(ahead);
  vistelle::SetHost(viewer.window.get());
  frmMain& window = *viewer.window;
  window.ControlBarWindow().LoadControlBar(Photos(), 1, 0);
  vistelle::frmControl& bar = *viewer.bar;
  for (auto _ : state) {
    state.PauseTiming();
    if (bar.List().Current() + 1 >= bar.List().Count()) bar.LoadControlBar(Photos(), 1, 0);
    LetTheThreadPrepare(bar);
    state.ResumeTiming();
    bar.StepEntry(1);
    window.repaint();
  }
  state.SetLabel(ahead ? "decoded ahead" : "decoded at the step");
}
BENCHMARK(Next)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(38)->UseRealTime();

void ShowBitmap(benchmark::State& state) {
  Viewer& viewer = TheViewer(false);
  vistelle::SetHost(viewer.window.get());
  const QString bitmap = Folder().filePath(QStringLiteral("shown.bmp"));
  QImage(Photos().front()).convertToFormat(QImage::Format_RGB888).save(bitmap, "BMP");
  for (auto _ : state) {
    viewer.window->ViewPicture(bitmap, 0, 0, QStringLiteral("shown.bmp"));
    viewer.window->repaint();
  }
}
BENCHMARK(ShowBitmap)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  KeepPictureMemoryInHeap();
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
  QApplication app(argc, argv);
  ReopenSettingsStore();
  QTemporaryDir folder;
  g_folder = &folder;
  Photos();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qunsetenv("XDG_CONFIG_HOME");
  ReopenSettingsStore();  // pending writes land in `config` before it is removed
  return 0;
}
