// vistelle-convert with a 32-bit Windows plug-in in its plug-in folder: pictures that only the
// Windows plug-in reads are converted through it, and one that faults fails its file alone.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include "wine_test_support.h"

namespace {

// A W32P picture of kind 2 (full colour) whose pixel n is (n, 2n, 3n).
QByteArray FullColour(int width, int height) {
  QByteArray bytes("W32P");
  for (int side : {width, height}) {
    bytes.append(static_cast<char>(side & 0xFF));
    bytes.append(static_cast<char>(side >> 8));
  }
  bytes.append('\x02');
  bytes.append('\0');
  for (int n = 0; n < width * height; ++n) {
    for (int c = 1; c <= 3; ++c) bytes.append(static_cast<char>(n * c));
  }
  return bytes;
}

// A settings folder and a plug-in folder holding the Windows picture plug-in and one that
// divides by zero; vistelle-convert runs with those settings.
class ConvertWithWindowsPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config.isValid() && work.isValid());
    QDir().mkpath(work.filePath(QStringLiteral("plugins")));
    for (const char* name : {"picture", "divide"}) {
      ASSERT_TRUE(QFile::copy(QString::fromStdString(winetest::WindowsPlugin(name)),
                              work.filePath(QStringLiteral("plugins/%1.spi").arg(name))));
    }
    QSettings store(SettingsFile(), QSettings::IniFormat);
    store.setValue(QStringLiteral("General/UseSPI"), QStringLiteral("1"));
    store.setValue(QStringLiteral("General/SPIFolder_1"), work.filePath(QStringLiteral("plugins")));
  }

  QString SettingsFile() const { return config.filePath(QStringLiteral("Vistelle/Vistelle.ini")); }

  // What vistelle-convert printed; its exit status is 1, as some file fails.
  QString Convert(const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(VISTELLE_CONVERT), arguments);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(120000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_EQ(process.exitCode(), 1) << out.toStdString();
    return out;
  }

  QTemporaryDir config, work;
};

TEST_F(ConvertWithWindowsPlugins, ConvertsThroughTheWineWorkerAndCountsItsFaults) {
  QFile picture(work.filePath(QStringLiteral("写真.w3p")));
  ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
  picture.write(FullColour(4, 3));
  picture.close();
  QFile bad(work.filePath(QStringLiteral("x.bad")));
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write("BAD");
  bad.close();

  const QString out = Convert({QStringLiteral("--full-colour"), QStringLiteral("png"), QStringLiteral("--to"),
                               work.filePath(QStringLiteral("out")), picture.fileName(), bad.fileName()});
  EXPECT_TRUE(out.contains(QStringLiteral("converted: 1, failed: 1, skipped: 0"))) << out.toStdString();

  const QImage converted(work.filePath(QStringLiteral("out/写真.png")));
  ASSERT_FALSE(converted.isNull());
  EXPECT_EQ(converted.size(), QSize(4, 3));
  EXPECT_EQ(converted.pixel(1, 0), qRgb(1, 2, 3));
  EXPECT_EQ(converted.pixel(3, 2), qRgb(11, 22, 33));
  QSettings store(SettingsFile(), QSettings::IniFormat);
  EXPECT_EQ(store.value(QStringLiteral("SPI_ERRORLOG_divide.spi/GetPicture")).toString(), QStringLiteral("1"))
      << store.allKeys().join(QStringLiteral(" ")).toStdString();
}

// With --jobs every job is a process of its own with its own Wine worker; the faults counted in
// each reach the settings together.
TEST_F(ConvertWithWindowsPlugins, JobsEachHaveTheirOwnWorkerAndTheirFaultsAddUp) {
  QStringList arguments = {QStringLiteral("--jobs"), QStringLiteral("3"), QStringLiteral("--overwrite"),
                           QStringLiteral("yes"), QStringLiteral("--full-colour"), QStringLiteral("png"),
                           QStringLiteral("--to"), work.filePath(QStringLiteral("out"))};
  for (int n = 0; n < 6; ++n) {
    QFile file(work.filePath(n < 4 ? QStringLiteral("p%1.w3p").arg(n) : QStringLiteral("x%1.bad").arg(n)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(n < 4 ? FullColour(2 + n, 2) : QByteArray("BAD"));
    arguments << file.fileName();
  }

  const QString out = Convert(arguments);
  EXPECT_TRUE(out.contains(QStringLiteral("converted: 4, failed: 2, skipped: 0"))) << out.toStdString();
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(QImage(work.filePath(QStringLiteral("out/p%1.png").arg(n))).size(), QSize(2 + n, 2)) << n;
  }
  QSettings store(SettingsFile(), QSettings::IniFormat);
  EXPECT_EQ(store.value(QStringLiteral("SPI_ERRORLOG_divide.spi/GetPicture")).toString(), QStringLiteral("2"))
      << store.allKeys().join(QStringLiteral(" ")).toStdString();
}

}  // namespace
