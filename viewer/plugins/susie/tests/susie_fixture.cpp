#include "susie_fixture.h"

#include <QDir>
#include <QFile>

#include "viewer_settings.h"

void SusieTest::SetUp() {
  ASSERT_TRUE(config_.isValid() && work_.isValid());
  ASSERT_TRUE(QDir().mkpath(PluginFolder()));
}

QString SusieTest::Work(const QString& name) const { return work_.filePath(name); }

QString SusieTest::PluginFolder() const { return work_.filePath(QStringLiteral("plugins")) + QLatin1Char('/'); }

QString SusieTest::CopyPlugin(const QString& source, const QString& name) const {
  const QString target = PluginFolder() + name;
  EXPECT_TRUE(QFile::copy(source, target)) << source.toStdString() << " -> " << target.toStdString();
  return target;
}

QString SusieTest::ProbePlugin() { return OwnTestPlugin("probe"); }

QString SusieTest::OwnTestPlugin(const char* name) {
  return QStringLiteral(SUSIE_TEST_PLUGIN_DIR "/") + QLatin1String(name) + QStringLiteral(".spi");
}

QString SusieTest::BridgeTestPlugin(const char* name) {
  return QStringLiteral(SPI_TEST_PLUGIN_DIR "/test_") + QLatin1String(name) + QStringLiteral(".spi");
}

QString SusieTest::WriteFile(const QString& name, const QByteArray& bytes) const {
  const QString path = Work(name);
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
  return path;
}

QString SusieTest::WriteVtpx(const QString& name, int width, int height, unsigned char r, unsigned char g,
                             unsigned char b) const {
  QByteArray bytes("VTPX");
  for (int side : {width, height}) {
    bytes.append(static_cast<char>(side & 0xFF));
    bytes.append(static_cast<char>(side >> 8));
  }
  for (int i = 0; i < width * height; ++i) {
    bytes.append(static_cast<char>(r));
    bytes.append(static_cast<char>(g));
    bytes.append(static_cast<char>(b));
  }
  return WriteFile(name, bytes);
}

QByteArray SusieTest::VtarBytes(const std::vector<std::pair<std::string, std::string>>& members) {
  QByteArray bytes("VTAR");
  auto little = [&bytes](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  for (const auto& [name, data] : members) {
    bytes.append("VTEN");
    little(static_cast<uint32_t>(name.size()), 2);
    little(static_cast<uint32_t>(data.size()), 4);
    bytes.append(name.data(), static_cast<qsizetype>(name.size()));
    bytes.append(data.data(), static_cast<qsizetype>(data.size()));
  }
  return bytes;
}

QByteArray SusieTest::ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
