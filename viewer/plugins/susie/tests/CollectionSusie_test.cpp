#include "CollectionSusie.h"

#include <QDir>
#include <QFile>

#include <cstring>

#include "susie_fixture.h"
#include "viewer_settings.h"
#include "viewer_spi_support.h"

namespace {

QStringList Keys(CollectionSusie& plugins) {
  QStringList keys;
  for (clsSusie& plugin : plugins.NewEnum()) keys << GetFileNamePart(plugin.DllName());
  return keys;
}

// Records the plug-in's date first, so that registering it keeps the counters set here.
void SeedFaultTotal(const QString& pluginPath, int total) {
  RecordPluginDateTime(pluginPath);
  SaveSettingText(ErrorLogSection(pluginPath), QStringLiteral("Total"), QString::number(total));
  SyncSettings();
}

}  // namespace

using CollectionTest = SusieTest;

TEST_F(CollectionTest, CreationFailsWithoutTheBridge) {
  vistelle::binding::BindingTable::FileNames names = vistelle::binding::BindingTable::DefaultFileNames();
  names[static_cast<std::size_t>(vistelle::binding::Library::SpiBridge)] = "libvistelle-missing-bridge.so";
  vistelle::binding::BindingTable missing(names);
  try {
    CollectionSusie plugins(missing);
    FAIL() << "created without the bridge";
  } catch (const SpiError& error) {
    EXPECT_EQ(error.number(), kSpiErrBridgeMissing);
    EXPECT_EQ(error.description(), QString::fromUtf8("SPIBRIDGE.DLL が見つかりません"));
  }
  clsSusie plugin(missing);
  plugin.setDllName(BridgeTestPlugin("picture"));
  EXPECT_EQ(plugin.DllStyle(), clsSusie::kNoPlugin);
  // The process-wide bridge is not harmed by collections coming and going.
  for (int i = 0; i < 3; ++i) CollectionSusie plugins;
  CollectionSusie plugins;
  ASSERT_TRUE(plugins.Add(BridgeTestPlugin("picture")));
  EXPECT_EQ(plugins.SetFile(WriteVtpx(QStringLiteral("p.vtp"), 1, 1, 0, 0, 0)), 1);
}

TEST_F(CollectionTest, AddKeepsFaultOrderAndRefusesASecondFileName) {
  const struct {
    const char* name;
    int total;
  } registered[] = {{"a.spi", 2}, {"b.spi", 0}, {"c.spi", 5}, {"d.spi", 2}, {"e.spi", 0}};
  CollectionSusie plugins;
  for (const auto& r : registered) {
    const QString path = CopyProbe(QLatin1String(r.name));
    SeedFaultTotal(path, r.total);
    ASSERT_TRUE(plugins.Add(path, QStringLiteral("tag")));
  }
  // Equal totals go before the first registered one; a higher total than all goes last.
  EXPECT_EQ(Keys(plugins), (QStringList{"e.spi", "b.spi", "d.spi", "a.spi", "c.spi"}));
  EXPECT_EQ(plugins.Item(1)->Tag(), "tag");

  const QString otherFolderCopy = Work(QStringLiteral("A.SPI"));
  ASSERT_TRUE(QFile::copy(ProbePlugin(), otherFolderCopy));
  EXPECT_FALSE(plugins.Add(otherFolderCopy));
  EXPECT_EQ(plugins.count(), 5);
  EXPECT_EQ(plugins.Item(QStringLiteral("a.spi"))->ErrorCount(), 2) << "the refused copy reset the counters";
  EXPECT_FALSE(plugins.Add(BridgeTestPlugin("noinfo")));
  EXPECT_EQ(plugins.Item(6), nullptr);
  EXPECT_EQ(plugins.Item(0), nullptr);
  EXPECT_EQ(plugins.Item(QStringLiteral("zzz.spi")), nullptr);
}

TEST_F(CollectionTest, RegisteringMoreThanFortySwitchesAutoUnloadOn) {
  const struct {
    int copies;
    bool autoUnload;
    int loaded;
  } cases[] = {{40, false, 40}, {41, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copies);
    const QString folder = Work(QStringLiteral("case%1/").arg(c.copies));
    ASSERT_TRUE(QDir().mkpath(folder));
    for (int i = 1; i < c.copies; ++i) {
      ASSERT_TRUE(QFile::copy(ProbePlugin(), folder + QStringLiteral("p%1.spi").arg(i, 2, 10, QLatin1Char('0'))));
    }
    ASSERT_TRUE(QFile::copy(ProbePlugin(), folder + QStringLiteral("zzAxres.spi")));
    CollectionSusie plugins;
    QStringList captions;
    EXPECT_EQ(plugins.AddSPI(folder, [&captions](const QString& text) { captions << text; }), c.copies);
    EXPECT_EQ(captions.size(), c.copies);
    EXPECT_EQ(captions.first(), QString::fromUtf8("登録中：p01.spi"));
    EXPECT_EQ(plugins.AutoUnload(), c.autoUnload);
    EXPECT_EQ(plugins.GetInMemorySPI(), c.loaded);
  }
}

TEST_F(CollectionTest, AutoUnloadKeepsOnlyNeverUnloadedAndFileHolders) {
  CopyProbe(QStringLiteral("p1.spi"));
  CopyProbe(QStringLiteral("p2.spi"));
  CopyProbe(QStringLiteral("keepAxres.spi"));
  CollectionSusie plugins;
  EXPECT_EQ(plugins.AddSPI(PluginFolder()), 3);
  EXPECT_EQ(plugins.GetInMemorySPI(), 3);
  plugins.setAutoUnload(true);
  EXPECT_EQ(plugins.GetInMemorySPI(), 1);
  EXPECT_EQ(plugins.SetFile(WriteVtpx(QStringLiteral("p.vtp"), 1, 1, 0, 0, 0)), 1);
  EXPECT_EQ(plugins.GetInMemorySPI(), 2);  // the answer holds the file
  EXPECT_EQ(plugins.UnloadFile(), 0);
  EXPECT_EQ(plugins.Item(1)->File(), "");
}

TEST_F(CollectionTest, SearchReleasesEveryModuleThatHoldsNoFile) {
  CopyProbe(QStringLiteral("p1.spi"));
  CopyProbe(QStringLiteral("p2.spi"));
  CollectionSusie plugins;
  plugins.AddSPI(PluginFolder());
  ASSERT_EQ(plugins.GetInMemorySPI(), 2);
  EXPECT_EQ(plugins.SetFile(WriteVtpx(QStringLiteral("p.vtp"), 1, 1, 0, 0, 0)), 1);
  EXPECT_EQ(plugins.GetInMemorySPI(), 1);
}

TEST_F(CollectionTest, SetFileFindsByPatternSignatureOrFullPass) {
  const QString png = Work(QStringLiteral("photo.dat"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(VISTELLE_FIXTURES "/png/skimage-chelsea.png"), png));
  const QString vtpxWrongName = WriteVtpx(QStringLiteral("picture.dat"), 2, 2, 0, 0, 0);
  const QString vtpx = WriteVtpx(QStringLiteral("picture.vtp"), 2, 2, 0, 0, 0);
  const struct {
    QString name;
    bool scanAll;
    int16_t answer;
  } cases[] = {
      {vtpx, false, 1},
      {png, false, 1},            // the PNG signature stands for "*.PNG"
      {vtpxWrongName, false, 0},  // no signature the search knows, no matching name
      {vtpxWrongName, true, 1},   // every plug-in is asked
      {Work(QStringLiteral("missing.vtp")), true, 0},
      {Work(QStringLiteral("*.vtp")), true, 0},
      {Work(QString()), true, 0},  // a folder is no file
  };
  EXPECT_EQ(CollectionSusie().SetFile(vtpx), 0) << "an empty collection answers 0";
  const QString probe = CopyProbe(QStringLiteral("probe.spi"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString() + (c.scanAll ? " scan all" : ""));
    CollectionSusie plugins;  // nothing remembered from the case before
    ASSERT_TRUE(plugins.Add(probe));
    plugins.setScanAllSPI(c.scanAll);
    EXPECT_EQ(plugins.SetFile(c.name), c.answer);
    if (c.answer) {
      EXPECT_EQ(plugins.Item(c.answer)->File(), c.name);
    }
  }
}

TEST_F(CollectionTest, SearchGoesOnPastAPluginThatCannotDecode) {
  const QString decodes = CopyProbe(QStringLiteral("b-decodes.spi"));
  const QString fails = CopyProbe(QStringLiteral("a-nodecode.spi"));
  const QString picture = WriteVtpx(QStringLiteral("p.vtp"), 3, 3, 0, 0, 0);
  for (bool scanAll : {false, true}) {
    SCOPED_TRACE(scanAll);
    CollectionSusie plugins;
    // Equal fault totals: each new plug-in goes first.
    ASSERT_TRUE(plugins.Add(decodes));
    ASSERT_TRUE(plugins.Add(fails));
    ASSERT_EQ(Keys(plugins), (QStringList{"a-nodecode.spi", "b-decodes.spi"}));
    plugins.setScanAllSPI(scanAll);
    // The search of a caller that decodes: go on from the next plug-in after a failure.
    int32_t found = 0;
    int rounds = 0;
    for (int16_t n = 0; rounds < 10; ++rounds) {
      n = plugins.SetFile(picture, n + 1);
      if (n == 0) break;
      HLOCAL info = nullptr, bits = nullptr;
      QString noFile;
      if (plugins.Item(n)->DecodePicture(1, false, nullptr, noFile, info, bits) == 0) {
        found = n;
        FreeLocalHandle(info);
        FreeLocalHandle(bits);
        break;
      }
    }
    EXPECT_EQ(found, 2);
    EXPECT_EQ(rounds, 1);
    // The plug-in that took the file last is asked first from the start on.
    EXPECT_EQ(plugins.SetFile(picture, 1), 2);
  }
}

TEST_F(CollectionTest, CommonDialogStringListsEveryPattern) {
  CollectionSusie plugins;
  const QString head = QString::fromUtf8("すべてのファイル(*.*)|*.*|すべての対応ファイル|*.BMP;");
  const QString bmp = QString::fromUtf8("|BMPファイル(*.BMP)|*.BMP|");
  EXPECT_EQ(plugins.GetCommonDialogString(), head + bmp);
  ASSERT_TRUE(plugins.Add(CopyProbe(QStringLiteral("ifpic.picpat.spi"))));
  EXPECT_EQ(plugins.GetCommonDialogString(), head + "*.PIC" + bmp + "ifpic.picpat(*.PIC)|*.PIC|");
  ASSERT_TRUE(plugins.Add(CopyProbe(QStringLiteral("two.spi"))));
  EXPECT_EQ(plugins.GetCommonDialogString(),
            head + "*.VTP;*.PNG;*.PIC" + bmp + "two(*.VTP;*.PNG)|*.VTP;*.PNG|ifpic.picpat(*.PIC)|*.PIC|");
}

TEST_F(CollectionTest, CompactAndRemoveDropPlugins) {
  CollectionSusie plugins;
  for (const char* name : {"c.spi", "b.spi", "a.spi"}) ASSERT_TRUE(plugins.Add(CopyProbe(QLatin1String(name))));
  ASSERT_EQ(Keys(plugins), (QStringList{"a.spi", "b.spi", "c.spi"}));
  plugins.Item(2)->setDllName(QString());
  EXPECT_EQ(plugins.Compact(), 2);
  EXPECT_EQ(Keys(plugins), (QStringList{"a.spi", "c.spi"}));
  plugins.Remove(QStringLiteral("C.SPI"));
  plugins.Remove(7);
  EXPECT_EQ(Keys(plugins), QStringList{"a.spi"});
}

TEST_F(CollectionTest, MemoryImageIsOfferedByHandle) {
  const QByteArray bytes = VtarBytes({{"one.txt", "first"}});
  HLOCAL image = LocalAlloc(LMEM_FIXED, static_cast<size_t>(bytes.size()));
  std::memcpy(image, bytes.constData(), static_cast<size_t>(bytes.size()));
  const QString name = QString::number(reinterpret_cast<quintptr>(image));
  {
    CollectionSusie plugins;
    ASSERT_TRUE(plugins.Add(BridgeTestPlugin("archive")));
    EXPECT_EQ(plugins.SetFile(name), 0) << "a memory image has no name to match";
    plugins.setScanAllSPI(true);
    EXPECT_EQ(plugins.SetFile(name), 1);
    EXPECT_EQ(plugins.Item(1)->Files(1), "one.txt");
    EXPECT_EQ(plugins.SetFile(QString::number(reinterpret_cast<quintptr>(image) + 1)), 0) << "not a handle";
  }
  FreeLocalHandle(image);
}

TEST_F(CollectionTest, ShippedPluginsFindFilesByTheirSignature) {
  const QString shipped = QStringLiteral(VISTELLE_PLUGIN_DIR "/");
  for (const char* name : {"png.spi", "gif.spi", "archive.spi"}) {
    if (!QFile::exists(shipped + QLatin1String(name))) GTEST_SKIP() << "shipped plug-ins not built";
  }
  CollectionSusie plugins;
  ASSERT_GE(plugins.AddSPI(shipped), 3);
  const struct {
    const char* fixture;
    const char* plugin;
  } cases[] = {
      {"png/afl-not_kitty.png", "png.spi"},
      {"gif/afl-not_kitty.gif", "gif.spi"},
      {"archives/fixtures.zip", "archive.spi"},
      {"archives/fixtures.lzh", "archive.spi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const QString renamed = Work(GetFileNamePart(QLatin1String(c.fixture)) + QStringLiteral(".dat"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VISTELLE_FIXTURES "/") + QLatin1String(c.fixture), renamed));
    const int16_t index = plugins.SetFile(renamed);
    ASSERT_NE(index, 0);
    EXPECT_EQ(GetFileNamePart(plugins.Item(index)->DllName()), QLatin1String(c.plugin));
  }
}

TEST_F(CollectionTest, PluginsThatShareAModuleThroughALinkCallItWhereItIsNow) {
  const QString real = CopyProbe(QStringLiteral("a.spi"));
  const QString link = PluginFolder() + QStringLiteral("b.spi");
  ASSERT_TRUE(QFile::link(real, link));
  const QString picture = WriteVtpx(QStringLiteral("p.vtp"), 2, 2, 0, 0, 0);
  CollectionSusie plugins;
  ASSERT_TRUE(plugins.Add(real));
  ASSERT_TRUE(plugins.Add(link));
  clsSusie& first = *plugins.Item(1);
  clsSusie& second = *plugins.Item(2);
  plugins.setAutoUnload(true);  // the module goes, and another one may take its place
  ASSERT_EQ(plugins.GetInMemorySPI(), 0);
  clsSusie other;
  other.setDllName(BridgeTestPlugin("archive"));
  first.setFile(picture);  // loads the module again, elsewhere
  ASSERT_EQ(first.File(), picture) << first.ErrorString().toStdString();
  second.setFile(picture);
  EXPECT_EQ(second.File(), picture) << second.ErrorString().toStdString();
  EXPECT_EQ(second.ErrorCount(), 0);
  EXPECT_EQ(second.Width(), 2);
}
