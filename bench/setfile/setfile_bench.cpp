// Time of CollectionSusie::SetFile for a PNG with 1 and with 60 registered plug-ins, with and
// without AutoUnload. The 60 are the shipped plug-ins and copies of a test plug-in for another
// format, named so that they are searched before the PNG plug-in (the slowest order). Every
// plug-in call writes and deletes the call log, so this measures that cost too; the second
// table asks every plug-in (ScanAllSPI) about a file that none takes, the most calls a search
// makes.
//
//   bench-setfile [rounds]      (default 200; prints the median of the rounds)
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "CollectionSusie.h"
#include "viewer_settings.h"

namespace {

constexpr int kManyPlugins = 60;

struct Setup {
  int plugins;
  bool autoUnload;
  bool scanAll;  // the search for a file that no plug-in takes: every plug-in is asked
};

// Fills `folder` with the PNG plug-in alone, or with every shipped plug-in and test copies up
// to kManyPlugins.
bool FillFolder(const QString& folder, int plugins) {
  const QDir shipped(QStringLiteral(VISTELLE_PLUGIN_DIR));
  if (!QFile::copy(shipped.filePath(QStringLiteral("png.spi")), folder + QStringLiteral("png.spi"))) return false;
  int count = 1;
  if (plugins == 1) return true;
  for (const QString& name : shipped.entryList({QStringLiteral("*.spi")}, QDir::Files, QDir::Name)) {
    if (name != QLatin1String("png.spi") && QFile::copy(shipped.filePath(name), folder + name)) ++count;
  }
  const QString copy = QStringLiteral(SPI_TEST_PLUGIN_DIR "/test_picture.spi");
  for (int i = 1; count < plugins; ++i) {
    if (!QFile::copy(copy, folder + QStringLiteral("t-vtp%1.spi").arg(i, 2, 10, QLatin1Char('0')))) return false;
    ++count;
  }
  return true;
}

double MedianMicroseconds(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The median time of one SetFile that searches the collection from the start.
double TimeSetFile(const Setup& setup, int rounds) {
  QTemporaryDir folder;
  if (!folder.isValid() || !FillFolder(folder.path() + QLatin1Char('/'), setup.plugins)) {
    std::fprintf(stderr, "bench-setfile: cannot prepare the plug-in folder\n");
    std::exit(1);
  }
  CollectionSusie collection;
  const int16_t registered = collection.AddSPI(folder.path() + QLatin1Char('/'));
  // Registering more than 40 switches AutoUnload on; the search is timed in the mode asked for.
  collection.setAutoUnload(setup.autoUnload);
  collection.setScanAllSPI(setup.scanAll);
  if (registered != setup.plugins) {
    std::fprintf(stderr, "bench-setfile: %d plug-ins registered, %d expected\n", registered, setup.plugins);
    std::exit(1);
  }
  const QString png = QStringLiteral(VISTELLE_FIXTURES "/png/skimage-chelsea.png");
  const QString other = QStringLiteral(VISTELLE_FIXTURES "/archives/fixtures.zip.listing.txt");
  const QString wanted = setup.scanAll ? other : png;
  std::vector<double> samples;
  for (int round = 0; round < rounds; ++round) {
    // A file that no plug-in takes clears the remembered plug-in, so the PNG is searched for.
    collection.UnloadFile();
    collection.setScanAllSPI(false);
    collection.SetFile(other);
    collection.setScanAllSPI(setup.scanAll);
    const auto start = std::chrono::steady_clock::now();
    const int16_t found = collection.SetFile(wanted);
    const auto stop = std::chrono::steady_clock::now();
    if ((found != 0) == setup.scanAll) {
      std::fprintf(stderr, "bench-setfile: unexpected answer %d\n", found);
      std::exit(1);
    }
    samples.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
  }
  return MedianMicroseconds(samples);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
  ReopenSettingsStore();

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("SetFile, median of %d rounds\n", rounds);
  std::printf("%-26s %-11s %10s %12s %8s\n", "search", "AutoUnload", "plug-ins", "time (ms)", "ratio");
  for (bool scanAll : {false, true}) {
    const char* search = scanAll ? "text file, every plug-in" : "PNG";
    for (bool autoUnload : {false, true}) {
      const double one = TimeSetFile({1, autoUnload, scanAll}, rounds);
      const double many = TimeSetFile({kManyPlugins, autoUnload, scanAll}, rounds);
      const char* mode = autoUnload ? "on" : "off";
      std::printf("%-26s %-11s %10d %12.3f %8s\n", search, mode, 1, one / 1000, "");
      std::printf("%-26s %-11s %10d %12.3f %8.1f\n", search, mode, kManyPlugins, many / 1000, many / one);
    }
  }
  return 0;
}
