// The viewer core with 32-bit Windows plug-ins in its plug-in folder: they register with their
// Japanese texts, describe and decode pictures, list and extract archive members, and their
// faults are counted as a local plug-in's are.
#include <QDir>
#include <QFile>

#include <cstring>
#include <string>

#include "CollectionSusie.h"
#include "susie_fixture.h"
#include "viewer_settings.h"
#include "viewer_spi_support.h"
#include "vistelle_platform.h"
#include "wine_test_support.h"

namespace {

class WindowsPluginsTest : public SusieTest {
 protected:
  void Copy(const char* name) const {
    CopyPlugin(QString::fromStdString(winetest::WindowsPlugin(name)), QStringLiteral("%1.spi").arg(name));
  }
};

// A W32P picture of kind 2 (full colour), rows from the top.
QByteArray FullColour(int width, int height) {
  QByteArray bytes("W32P");
  for (int side : {width, height}) {
    bytes.append(static_cast<char>(side & 0xFF));
    bytes.append(static_cast<char>(side >> 8));
  }
  bytes.append('\x02');
  bytes.append('\0');
  for (int n = 0; n < width * height * 3; ++n) bytes.append(static_cast<char>(n * 5));
  return bytes;
}

// A W32A archive of (CP932 name, data) members.
QByteArray W32Archive(const std::vector<std::pair<std::string, std::string>>& members) {
  QByteArray bytes("W32A");
  bytes.append(static_cast<char>(members.size()));
  bytes.append('\0');
  for (const auto& [name, data] : members) {
    bytes.append(static_cast<char>(name.size()));
    bytes.append(name.data(), static_cast<int>(name.size()));
    for (int shift = 0; shift < 32; shift += 8) bytes.append(static_cast<char>(data.size() >> shift));
    bytes.append(data.data(), static_cast<int>(data.size()));
  }
  return bytes;
}

TEST_F(WindowsPluginsTest, RegisterWithTheirTextsAndDecodePicturesAndArchives) {
  Copy("picture");
  Copy("archive");
  CollectionSusie plugins;
  plugins.AddSPI(PluginFolder());
  QStringList names;
  for (clsSusie& plugin : plugins.NewEnum()) names << plugin.ProductName() + " " + plugin.FileType();
  names.sort();
  EXPECT_EQ(names, (QStringList{QStringLiteral("テスト書庫プラグイン (Windows) *.W3A"),
                                QStringLiteral("テスト画像プラグイン (Windows) *.W3P")}));
  EXPECT_TRUE(plugins.GetCommonDialogString().contains(QStringLiteral("*.W3P;*.W3A")));

  const QString picture = WriteFile(QStringLiteral("写真.w3p"), FullColour(5, 3));
  int32_t first = 1;
  const int16_t index = plugins.SetFile(picture, first);
  ASSERT_NE(index, 0);
  clsSusie& reader = *plugins.Item(index);
  EXPECT_EQ(reader.ProductName(), QStringLiteral("テスト画像プラグイン (Windows)"));
  EXPECT_EQ(reader.Width(), 5);
  EXPECT_EQ(reader.Height(), 3);
  EXPECT_EQ(reader.ColorDepth(), 24);
  HLOCAL info = nullptr, bits = nullptr;
  QString noFile;
  ASSERT_EQ(reader.DecodePicture(1, false, nullptr, noFile, info, bits), 0);
  EXPECT_EQ(GetLocalHandleSize(bits), 3u * 16u);
  const auto* bottom = static_cast<const unsigned char*>(LockLocalHandle(bits));
  // The bottom row is the picture's last, blue first.
  EXPECT_EQ(bottom[0], static_cast<unsigned char>(32 * 5));
  EXPECT_EQ(bottom[2], static_cast<unsigned char>(30 * 5));
  UnlockLocalHandle(bits);
  FreeLocalHandle(info);
  FreeLocalHandle(bits);

  const QString archive = WriteFile(QStringLiteral("書庫.w3a"),
                                    W32Archive({{"\x89\xe6\x91\x9c.w3p", "pixels"}, {"\x8e\xca\x90\x5e\\\x95\x5c.txt", "表"}}));
  first = 1;
  const int16_t lister = plugins.SetFile(archive, first);
  ASSERT_NE(lister, 0);
  clsSusie& unpacker = *plugins.Item(lister);
  QStringList members;
  unpacker.GetExpandFileList(members);
  // The list's closing record counts as an entry, as with any plug-in.
  EXPECT_EQ(members, (QStringList{QString(), QStringLiteral("画像.w3p"), QStringLiteral("写真/表.txt"), QString()}));
  QString target = QStringLiteral("2");
  QString folder = Work(QStringLiteral("out"));
  QDir().mkpath(folder);
  intptr_t result = -1;
  unpacker.DecodeArchive(target, 1, false, nullptr, true, folder, result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadAll(folder + QStringLiteral("/写真/表.txt")), QByteArray("表"));
  target = QStringLiteral("写真/表.txt");
  intptr_t block = 0;
  unpacker.DecodeArchive(target, 0, true, nullptr, false, folder, block);
  ASSERT_NE(block, 0);
  ASSERT_NE(block, -1);
  HLOCAL member = reinterpret_cast<HLOCAL>(block);
  EXPECT_EQ(QByteArray(static_cast<const char*>(LockLocalHandle(member)), GetLocalHandleSize(member)), QByteArray("表"));
  UnlockLocalHandle(member);
  FreeLocalHandle(member);
  plugins.UnloadFile();
}

// An archive held in memory (its File is a block's handle in decimal) through the Windows
// plug-in: GetFile gets the address of the member's place in the image and its compressed size,
// and the plug-in reads the member's header there, beyond that size.
TEST_F(WindowsPluginsTest, AnArchiveInMemoryIsListedAndExtracted) {
  Copy("archive");
  std::string big(100000, '\0');
  for (size_t n = 0; n < big.size(); ++n) big[n] = static_cast<char>(n * 7 % 253);
  const QByteArray bytes = W32Archive({{"a.txt", "first"}, {"\x8e\xca\x90\x5e\\\x95\x5c.txt", big}});
  HLOCAL image = LocalAlloc(LMEM_FIXED, static_cast<size_t>(bytes.size()));
  std::memcpy(image, bytes.constData(), static_cast<size_t>(bytes.size()));
  const QString name = QString::number(reinterpret_cast<quintptr>(image));
  {
    CollectionSusie plugins;
    plugins.AddSPI(PluginFolder());
    plugins.setScanAllSPI(true);
    ASSERT_EQ(plugins.SetFile(name), 1);
    clsSusie& unpacker = *plugins.Item(1);
    QStringList members;
    unpacker.GetExpandFileList(members);
    EXPECT_EQ(members, (QStringList{QString(), QStringLiteral("a.txt"), QStringLiteral("写真/表.txt"), QString()}));
    const QString folder = Work(QStringLiteral("out"));
    QDir().mkpath(folder);
    for (const bool keepFolders : {false, true}) {
      QString target = QStringLiteral("2");
      QString into = folder;
      intptr_t result = -1;
      unpacker.DecodeArchive(target, 1, false, nullptr, keepFolders, into, result);
      EXPECT_EQ(result, 0) << unpacker.ErrorString().toStdString();
      EXPECT_EQ(ReadAll(folder + (keepFolders ? QStringLiteral("/写真/表.txt") : QStringLiteral("/表.txt"))),
                QByteArray::fromStdString(big));
    }
    QString target = QStringLiteral("1");
    QString into = folder;
    intptr_t block = 0;
    unpacker.DecodeArchive(target, 1, true, nullptr, false, into, block);
    ASSERT_NE(block, 0);
    ASSERT_NE(block, -1) << unpacker.ErrorString().toStdString();
    HLOCAL member = reinterpret_cast<HLOCAL>(block);
    EXPECT_EQ(QByteArray(static_cast<const char*>(LockLocalHandle(member)), GetLocalHandleSize(member)), "first");
    UnlockLocalHandle(member);
    FreeLocalHandle(member);
    plugins.UnloadFile();
  }
  FreeLocalHandle(image);
}

TEST_F(WindowsPluginsTest, AFaultIsCountedAndThePluginGoesOn) {
  Copy("divide");
  const QString bad = WriteFile(QStringLiteral("p.bad"), QByteArray("BAD"));
  CollectionSusie plugins;
  plugins.AddSPI(PluginFolder());
  int32_t first = 1;
  const int16_t index = plugins.SetFile(bad, first);
  ASSERT_NE(index, 0);
  clsSusie& faulting = *plugins.Item(index);
  HLOCAL info = nullptr, bits = nullptr;
  QString noFile;
  faulting.DecodePicture(1, false, nullptr, noFile, info, bits);
  EXPECT_EQ(faulting.ErrorCount(QStringLiteral("GetPicture")), 1);
  EXPECT_EQ(GetSettingText(QStringLiteral("SPI_CALLLOG"), QStringLiteral("SPI")), "");
  EXPECT_EQ(faulting.FileSupported(bad), 1);
  plugins.UnloadFile();
}

// The Windows plug-ins share one worker under Wine: one that takes it down with it is charged
// alone, and the others are loaded again into a fresh one when they are next called.
TEST_F(WindowsPluginsTest, ADeathIsCountedForItsPluginAloneAndTheOthersGoOn) {
  Copy("picture");
  Copy("abort");
  const QString bad = WriteFile(QStringLiteral("p.bad"), QByteArray("BAD"));
  const QString picture = WriteFile(QStringLiteral("p.w3p"), FullColour(2, 2));
  CollectionSusie plugins;
  plugins.AddSPI(PluginFolder());
  int32_t first = 1;
  const int16_t aborting = plugins.SetFile(bad, first);
  ASSERT_NE(aborting, 0);
  HLOCAL info = nullptr, bits = nullptr;
  QString noFile;
  plugins.Item(aborting)->DecodePicture(1, false, nullptr, noFile, info, bits);
  EXPECT_EQ(plugins.Item(aborting)->ErrorCount(QStringLiteral("GetPicture")), 1);

  first = 1;
  const int16_t reading = plugins.SetFile(picture, first);
  ASSERT_NE(reading, 0);
  ASSERT_NE(reading, aborting);
  clsSusie& reader = *plugins.Item(reading);
  ASSERT_EQ(reader.DecodePicture(1, false, nullptr, noFile, info, bits), 0);
  EXPECT_EQ(GetLocalHandleSize(bits), 2u * 8u);
  FreeLocalHandle(info);
  FreeLocalHandle(bits);
  for (const char* entry : {"IsSupported", "GetPictureInfo", "GetPicture"}) {
    EXPECT_EQ(reader.ErrorCount(QString::fromLatin1(entry)), 0) << entry;
  }
  plugins.UnloadFile();
}

}  // namespace
