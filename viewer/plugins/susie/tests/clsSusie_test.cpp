#include "clsSusie.h"

#include <QDir>
#include <QFile>
#include <QImage>

#include <cstring>

#include "archive_member.h"
#include "susie_fixture.h"
#include "viewer_settings.h"
#include "viewer_spi_support.h"
#include "vistelle_dib.h"

namespace {

constexpr char kUnexpected[] = "予期されていないエラーが発生しました:";

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

BITMAPINFOHEADER HeaderOf(HLOCAL info) {
  BITMAPINFOHEADER header{};
  std::memcpy(&header, LockLocalHandle(info), sizeof header);
  UnlockLocalHandle(info);
  return header;
}

}  // namespace

using ClsSusieTest = SusieTest;

TEST_F(ClsSusieTest, PicturePluginDescribesAndDecodesAPicture) {
  clsSusie plugin;
  plugin.setDllName(BridgeTestPlugin("picture"));
  ASSERT_EQ(plugin.DllStyle(), clsSusie::kPicturePlugin) << plugin.ErrorString().toStdString();
  EXPECT_FALSE(plugin.ProductName().isEmpty());
  EXPECT_EQ(plugin.FileType(0), "*.VTP");
  EXPECT_EQ(plugin.FileType(1), "*.VTP");
  EXPECT_EQ(plugin.FileType(2), "");

  const QString picture = WriteVtpx(QStringLiteral("red.vtp"), 3, 2, 255, 0, 0);
  EXPECT_EQ(plugin.FileSupported(picture), 1);
  plugin.setFile(picture);
  ASSERT_EQ(plugin.File(), picture) << plugin.ErrorString().toStdString();
  EXPECT_EQ(plugin.Width(), 3);
  EXPECT_EQ(plugin.Height(), 2);
  EXPECT_EQ(plugin.ColorDepth(), 24);
  EXPECT_EQ(plugin.FileNumber(), 1);

  HLOCAL info = nullptr, bits = nullptr;
  QString noFile;
  ASSERT_EQ(plugin.DecodePicture(1, false, nullptr, noFile, info, bits), 0);
  EXPECT_EQ(HeaderOf(info).biWidth, 3);
  EXPECT_EQ(static_cast<const unsigned char*>(LockLocalHandle(bits))[2], 255);  // red of the first pixel
  UnlockLocalHandle(bits);
  EXPECT_EQ(FreeLocalHandle(info), 0);
  EXPECT_EQ(FreeLocalHandle(bits), 0);

  QString bmp = Work(QStringLiteral("red.bmp"));
  ASSERT_EQ(plugin.DecodePicture(0, false, nullptr, bmp, info, bits), 0) << plugin.ErrorString().toStdString();
  const QByteArray written = ReadAll(bmp);
  EXPECT_TRUE(written.startsWith("BM"));
  EXPECT_EQ(written.size(), 14 + 40 + 2 * 12);  // two rows of 9 bytes padded to 12
}

TEST_F(ClsSusieTest, InvalidPluginsLeaveNoPluginWithTheirTexts) {
  const QString notAPlugin = WriteFile(QStringLiteral("text.spi"), "not a module");
  const QString noInfo = BridgeTestPlugin("noinfo");
  const QString invalid = Text(kUnexpected) + SpiErrorText(kSpiErrNotValidPlugin);
  const struct {
    QString path;
    QString errorString;
  } cases[] = {
      {noInfo, invalid},
      {notAPlugin, invalid},
      {QString(), SpiErrorText(kSpiErrBadParameter)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    clsSusie plugin;
    plugin.setDllName(c.path);
    EXPECT_EQ(plugin.DllStyle(), clsSusie::kNoPlugin);
    EXPECT_EQ(plugin.DllName(), "");
    EXPECT_EQ(plugin.ErrorString(), c.errorString);
    EXPECT_EQ(plugin.ErrorFunction(), "Property Let DllName(" + c.path + ")");
  }
  EXPECT_EQ(GetModuleHandle(QFile::encodeName(noInfo).constData()), nullptr) << "a rejected module stays loaded";
}

TEST_F(ClsSusieTest, PatternAnswersFillTheTableWithinItsBounds) {
  const struct {
    const char* name;
    const char* patterns;  // FileType(0)
    int requests;          // pattern requests the plug-in saw
  } cases[] = {
      {"emptypat.spi", "*.*", 1},
      {"picpat.spi", "*.PIC", 2},
      {"plain.spi", "*.VTP;*.PNG", 2},
      {"faultpat.spi", "*.VTP;*.PNG", clsSusie::kPatternRequests},
      {"manypat.spi",
       "*.A1;*.B1;*.A2;*.B2;*.A3;*.B3;*.A4;*.B4;*.A5;*.B5;*.A6;*.B6;*.A7;*.B7;*.A8;*.B8;"
       "*.A9;*.B9;*.A10;*.B10;*.A11;*.B11;*.A12;*.B12;*.A13;*.B13;*.A14;*.B14;*.A15;*.B15;*.A16;*.B16",
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clsSusie plugin;
    plugin.setDllName(CopyProbe(QLatin1String(c.name)));
    ASSERT_EQ(plugin.DllStyle(), clsSusie::kPicturePlugin);
    EXPECT_EQ(plugin.FileType(0), QLatin1String(c.patterns));
    const auto* requests = reinterpret_cast<const int32_t*>(GetProcAddress(plugin.hDll(), "probe_pattern_requests"));
    ASSERT_NE(requests, nullptr);
    EXPECT_EQ(*requests, c.requests);
  }
}

TEST_F(ClsSusieTest, FileTypeOutsideTheTableFails) {
  clsSusie plugin;
  plugin.setDllName(CopyProbe(QStringLiteral("probe.spi")));
  EXPECT_EQ(plugin.FileType(33), "");
  EXPECT_EQ(plugin.ErrorString(), SpiErrorText(kSpiErrBadParameter));
  EXPECT_EQ(plugin.ErrorFunction(), "Property Get FileType(33)");
  EXPECT_EQ(plugin.FileType(-1), "");
  EXPECT_EQ(plugin.FileType(32), "");
}

TEST_F(ClsSusieTest, SameFileIsNotReadAgainButACaseVariantIsAnotherFile) {
  clsSusie plugin;
  plugin.setDllName(BridgeTestPlugin("picture"));
  const QString picture = WriteVtpx(QStringLiteral("p.vtp"), 2, 2, 1, 2, 3);
  plugin.setFile(picture);
  ASSERT_EQ(plugin.File(), picture);
  // Once the file is gone, only a new read could fail.
  ASSERT_TRUE(QFile::remove(picture));
  plugin.setFile(picture);
  EXPECT_EQ(plugin.File(), picture);
  EXPECT_EQ(plugin.Width(), 2);

  plugin.setFile(Work(QStringLiteral("P.VTP")));
  EXPECT_EQ(plugin.File(), "");
  EXPECT_EQ(plugin.ErrorString(), SpiErrorText(kSpiErrUnsupportedFile));
}

TEST_F(ClsSusieTest, PictureNeitherOffsetDescribesIsStillSet) {
  clsSusie plugin;
  plugin.setDllName(CopyProbe(QStringLiteral("noinfo.spi")));
  const QString picture = WriteVtpx(QStringLiteral("p.vtp"), 2, 2, 1, 2, 3);
  plugin.setFile(picture);
  EXPECT_EQ(plugin.File(), picture);
  EXPECT_EQ(plugin.Width(), -1);
  EXPECT_EQ(plugin.Height(), -1);
  EXPECT_EQ(plugin.ColorDepth(), -1);
}

TEST_F(ClsSusieTest, EmptyFileReleasesTheFileWithItsText) {
  clsSusie plugin;
  plugin.setDllName(BridgeTestPlugin("picture"));
  plugin.setFile(WriteVtpx(QStringLiteral("p.vtp"), 1, 1, 0, 0, 0));
  plugin.setFile(QString());
  EXPECT_EQ(plugin.File(), "");
  EXPECT_EQ(plugin.Width(), 0);
  EXPECT_EQ(plugin.ErrorString(), SpiErrorText(kSpiErrEmptyFileName));
  EXPECT_EQ(plugin.ErrorFunction(), "Property Let File()");
}

TEST_F(ClsSusieTest, PreviewIsTriedFirstOnlyWhenAsked) {
  const QString picture = WriteVtpx(QStringLiteral("p.vtp"), 4, 4, 9, 9, 9);
  const struct {
    const char* name;
    bool previewFirst;
    int32_t result;
    int32_t width;
  } cases[] = {
      {"preview.spi", true, clsSusie::kPreviewResult, 1},
      {"preview2.spi", false, 0, 4},
      {"plain.spi", true, 0, 4},  // the preview entry answers -1: the full picture comes back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clsSusie plugin;
    plugin.setDllName(CopyProbe(QLatin1String(c.name)));
    plugin.setFile(picture);
    HLOCAL info = nullptr, bits = nullptr;
    QString noFile;
    ASSERT_EQ(plugin.DecodePicture(1, c.previewFirst, nullptr, noFile, info, bits), c.result);
    EXPECT_EQ(HeaderOf(info).biWidth, c.width);
    if (c.previewFirst && c.result == 0) {
      EXPECT_EQ(plugin.ErrorString(), WrapperErrorText(kWrapperNotImplemented));
    }
    FreeLocalHandle(info);
    FreeLocalHandle(bits);
  }
}

TEST_F(ClsSusieTest, DecodePictureFailuresReturnNonZeroWithTheirTexts) {
  const QString picture = WriteVtpx(QStringLiteral("p.vtp"), 2, 2, 1, 1, 1);
  clsSusie plugin;
  plugin.setDllName(CopyProbe(QStringLiteral("nodecode.spi")));
  HLOCAL info = nullptr, bits = nullptr;
  QString noFile;
  EXPECT_EQ(plugin.DecodePicture(1, false, nullptr, noFile, info, bits), kSpiErrNoFile);
  plugin.setFile(picture);
  EXPECT_EQ(plugin.DecodePicture(1, false, nullptr, noFile, info, bits), SPI_UNKNOWN_FORMAT);
  EXPECT_EQ(plugin.ErrorString(), SpiErrorText(kSpiErrDecodeFailed));
  EXPECT_EQ(plugin.ErrorFunction(), "DecodePicture(1)");
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(plugin.DecodePicture(0, false, nullptr, noFile, info, bits), kSpiErrBadParameter);
  EXPECT_EQ(plugin.DecodePicture(2, false, nullptr, noFile, info, bits), kSpiErrBadParameter);
}

TEST_F(ClsSusieTest, FaultIsCountedOnceAndTheCallLogIsGone) {
  clsSusie plugin;
  plugin.setDllName(BridgeTestPlugin("abort"));
  ASSERT_EQ(plugin.DllStyle(), clsSusie::kPicturePlugin);
  QStringList events;
  plugin.SPIFault = [&events](const QString& function, const QString& dll) { events << function + "@" + dll; };
  plugin.setFile(WriteVtpx(QStringLiteral("p.abort"), 1, 1, 0, 0, 0));
  ASSERT_FALSE(plugin.File().isEmpty()) << plugin.ErrorString().toStdString();

  HLOCAL info = nullptr, bits = nullptr;
  QString noFile;
  EXPECT_EQ(plugin.DecodePicture(1, false, nullptr, noFile, info, bits), kWrapperFault);
  EXPECT_EQ(plugin.ErrorCount(QStringLiteral("GetPicture")), 1);
  EXPECT_EQ(plugin.ErrorCount(), 1);
  EXPECT_EQ(events, QStringList{"GetPicture@" + plugin.DllName()});
  EXPECT_EQ(GetSettingText(QStringLiteral("SPI_CALLLOG"), QStringLiteral("SPI")), "");

  // A preview fault is counted under the log's own spelling; the picture is still asked for.
  EXPECT_EQ(plugin.DecodePicture(1, true, nullptr, noFile, info, bits), kWrapperFault);
  EXPECT_EQ(plugin.ErrorCount(QStringLiteral("GetPrevew")), 1);
  EXPECT_EQ(plugin.ErrorCount(QStringLiteral("GetPicture")), 2);
  EXPECT_EQ(plugin.ErrorCount(), 3);
}

TEST_F(ClsSusieTest, PluginFaultingEverywhereIsContained) {
  clsSusie plugin;
  plugin.setDllName(BridgeTestPlugin("fault"));
  ASSERT_EQ(plugin.DllStyle(), clsSusie::kPicturePlugin);
  EXPECT_EQ(plugin.FileType(0), "*.*");
  EXPECT_EQ(plugin.ProductName(), "");
  plugin.setFile(WriteVtpx(QStringLiteral("p.vtp"), 1, 1, 0, 0, 0));
  EXPECT_EQ(plugin.File(), "");
  EXPECT_EQ(plugin.ErrorString(), SpiErrorText(kSpiErrUnsupportedFile));
  EXPECT_EQ(plugin.ErrorCount(QStringLiteral("IsSupported")), 1);
}

TEST_F(ClsSusieTest, CallsWithoutTheBridgeAreTrappedInTheirWrapper) {
  const QString path = BridgeTestPlugin("picture");
  clsSusie holder;  // keeps the module loaded, so the object below finds it without the bridge
  holder.setDllName(path);
  vistelle::binding::BindingTable::FileNames names = vistelle::binding::BindingTable::DefaultFileNames();
  names[static_cast<std::size_t>(vistelle::binding::Library::SpiBridge)] = "libvistelle-missing-bridge.so";
  vistelle::binding::BindingTable noBridge(names);
  {
    clsSusie plugin(noBridge);
    plugin.setDllName(path);
    ASSERT_EQ(plugin.DllStyle(), clsSusie::kPicturePlugin);
    EXPECT_EQ(plugin.FileType(0), "*.*");
    EXPECT_EQ(plugin.FileSupported(WriteVtpx(QStringLiteral("p.vtp"), 1, 1, 0, 0, 0)), 0);
    EXPECT_EQ(plugin.ErrorString(), WrapperErrorText(kWrapperTrapped));
    EXPECT_EQ(plugin.ErrorFunction(), "IsSupported");
  }
  EXPECT_TRUE(holder.IsLoaded());
}

TEST_F(ClsSusieTest, ShowPictureDrawsAtItsSizeOrStretched) {
  const QString picture = WriteVtpx(QStringLiteral("p.vtp"), 2, 2, 255, 0, 0);
  for (bool stretch : {false, true}) {
    SCOPED_TRACE(stretch);
    clsSusie plugin;
    plugin.setDllName(BridgeTestPlugin("picture"));
    plugin.setFile(picture);
    plugin.setShowType(stretch);
    QImage control(8, 8, QImage::Format_RGB32);
    control.fill(Qt::black);
    ASSERT_EQ(plugin.ShowPicture(control, 0, nullptr), 0) << plugin.ErrorFunction().toStdString();
    EXPECT_EQ(control.pixel(1, 1), qRgb(255, 0, 0));
    EXPECT_EQ(control.pixel(6, 6), stretch ? qRgb(255, 0, 0) : qRgb(0, 0, 0));
    EXPECT_TRUE(plugin.ErrorString().startsWith(stretch ? "PreView ShowFixControl " : "PreView ShowDefault "));
  }
}

TEST_F(ClsSusieTest, ShowPictureReportsADecodeFailure) {
  clsSusie plugin;
  plugin.setDllName(CopyProbe(QStringLiteral("nodecode.spi")));
  plugin.setFile(WriteVtpx(QStringLiteral("p.vtp"), 2, 2, 1, 1, 1));
  QImage control(4, 4, QImage::Format_RGB32);
  EXPECT_NE(plugin.ShowPicture(control, 1, nullptr), 0);
  EXPECT_EQ(plugin.ErrorFunction(), "ShowPicture( 1)");
  EXPECT_EQ(plugin.ErrorString(), SpiErrorText(kSpiErrDecodeFailed));
}

TEST_F(ClsSusieTest, UnloadKeepsFileHoldersAndAxresPlugins) {
  const QString picture = WriteVtpx(QStringLiteral("p.vtp"), 1, 1, 0, 0, 0);
  const struct {
    const char* name;
    bool holdFile;
    bool staysLoaded;
  } cases[] = {
      {"ifprobe.spi", false, false},
      {"ifprobe2.spi", true, true},
      {"ifAxres.spi", false, true},
      {"ifaxres.spi", false, false},  // the pattern is case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clsSusie plugin;
    plugin.setDllName(CopyProbe(QLatin1String(c.name)));
    if (c.holdFile) plugin.setFile(picture);
    ASSERT_TRUE(plugin.IsLoaded());
    EXPECT_EQ(plugin.UnloadDLL(), 0);
    EXPECT_EQ(plugin.IsLoaded(), c.staysLoaded);
    // Whatever happened, the plug-in is loaded again when it is needed.
    plugin.setFile(QString());
    plugin.setFile(picture);
    EXPECT_EQ(plugin.File(), picture) << plugin.ErrorString().toStdString();
  }
}

class ArchiveTest : public SusieTest {
 protected:
  void SetUp() override {
    SusieTest::SetUp();
    archive_ = WriteFile(QStringLiteral("a.vta"), VtarBytes({{"one.txt", "first"},
                                                             {"sub/two.txt", "second"},
                                                             {"../../escape/three.txt", "third"}}));
    plugin_.setDllName(BridgeTestPlugin("archive"));
    ASSERT_EQ(plugin_.DllStyle(), clsSusie::kArchivePlugin);
    plugin_.setFile(archive_);
    ASSERT_EQ(plugin_.File(), archive_) << plugin_.ErrorString().toStdString();
    destination_ = Work(QStringLiteral("out/deep/"));
  }

  intptr_t Extract(QString target, int32_t mode, bool toMemory = false, bool keepFolders = false) {
    intptr_t result = 12345;
    const intptr_t returned =
        plugin_.DecodeArchive(target, mode, toMemory, nullptr, keepFolders, destination_, result);
    EXPECT_EQ(returned, result);
    return result;
  }

  QString archive_;
  QString destination_;
  clsSusie plugin_;
};

TEST_F(ArchiveTest, ListsEntriesAndChecksIndexes) {
  const int32_t count = plugin_.FileNumber();
  ASSERT_GE(count, 3);
  QStringList list;
  EXPECT_EQ(plugin_.GetExpandFileList(list), count);
  ASSERT_EQ(list.size(), count + 1);
  EXPECT_EQ(list[1], "one.txt");
  EXPECT_EQ(list[2], "sub/two.txt");
  EXPECT_EQ(list[3], "../../escape/three.txt");

  EXPECT_EQ(plugin_.Files(0), "");
  EXPECT_EQ(plugin_.ErrorString(), SpiErrorText(kSpiErrBadIndex));
  EXPECT_EQ(plugin_.Files(count + 1), "");
  EXPECT_EQ(plugin_.ErrorString(), SpiErrorText(kSpiErrBadSize));
  EXPECT_EQ(plugin_.Width(), 0);
  EXPECT_EQ(plugin_.ErrorString(), SpiErrorText(kSpiErrPropertyUnsupported));
}

TEST_F(ArchiveTest, ExtractsByIndexNameAndPosition) {
  EXPECT_EQ(Extract(QStringLiteral("1"), 1), 0) << plugin_.ErrorString().toStdString();
  EXPECT_EQ(ReadAll(destination_ + "one.txt"), "first");
  EXPECT_EQ(Extract(QStringLiteral("SUB/TWO.TXT"), 0), 0);
  EXPECT_EQ(ReadAll(destination_ + "two.txt"), "second");
  QFile::remove(destination_ + "one.txt");
  EXPECT_EQ(Extract(QStringLiteral("ONE.TXT"), 1), 0) << "a name is looked up by the plug-in";
  EXPECT_EQ(ReadAll(destination_ + "one.txt"), "first");
  EXPECT_EQ(Extract(QStringLiteral("none.txt"), 1), -1);
  EXPECT_TRUE(plugin_.ErrorString().startsWith("ERROR(GetEachFileInfo):SPI関数 GetFileInfo Return "));

  // Members follow the 4-byte signature; each has a 10-byte head, its name and its data.
  QFile::remove(destination_ + "two.txt");
  EXPECT_EQ(Extract(QString::number(4 + 10 + 7 + 5), 2), 0);
  EXPECT_EQ(ReadAll(destination_ + "two.txt"), "second");
  EXPECT_EQ(Extract(QStringLiteral("99999"), 2), -1);
  EXPECT_EQ(plugin_.ErrorString(), SpiErrorText(kSpiErrBadIndex));
  EXPECT_EQ(Extract(QStringLiteral("1"), 3), -1);
  EXPECT_EQ(plugin_.ErrorString(), SpiErrorText(kSpiErrBadParameter));
  EXPECT_EQ(plugin_.ErrorFunction(), "DecodeArchive(1)");
}

TEST_F(ArchiveTest, EntryPathNeverLeadsOutOfTheDestination) {
  EXPECT_EQ(Extract(QStringLiteral("3"), 1, false, true), 0) << plugin_.ErrorString().toStdString();
  EXPECT_EQ(ReadAll(destination_ + "escape/three.txt"), "third");
  EXPECT_FALSE(QFile::exists(Work(QStringLiteral("escape/three.txt"))));
  EXPECT_FALSE(QFile::exists(Work(QStringLiteral("out/escape/three.txt"))));
  EXPECT_EQ(Extract(QStringLiteral("2"), 1, false, true), 0);
  EXPECT_EQ(ReadAll(destination_ + "sub/two.txt"), "second");
}

TEST_F(ArchiveTest, ExtractMemberNamesTheFileItWrites) {
  struct Case {
    int32_t member;
    bool keepFolders;
    const char* path;  // under the destination; nullptr: no such member
    const char* data;
  };
  const Case cases[] = {
      {1, false, "one.txt", "first"},       {2, false, "two.txt", "second"},
      {2, true, "sub/two.txt", "second"},   {3, true, "escape/three.txt", "third"},
      {3, false, "three.txt", "third"},     {0, false, nullptr, nullptr},
      {4, true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.member << (c.keepFolders ? " keeping folders" : ""));
    // Whatever the plug-in held before, the member comes from the archive named.
    plugin_.setFile(QString());
    const vistelle::ExtractedMember extracted =
        vistelle::ExtractMember(plugin_, archive_, c.member, destination_, c.keepFolders);
    EXPECT_EQ(plugin_.File(), archive_);
    if (!c.path) {
      EXPECT_EQ(extracted.path, "");
      EXPECT_FALSE(extracted.Written());
      continue;
    }
    EXPECT_EQ(extracted.path, destination_ + c.path);
    EXPECT_TRUE(extracted.Written()) << plugin_.ErrorString().toStdString();
    EXPECT_EQ(ReadAll(extracted.path), c.data);
    QFile::remove(extracted.path);
  }
}

TEST_F(SusieTest, ExtractMemberThatFailsStillNamesItsFile) {
  clsSusie plugin;
  plugin.setDllName(BridgeTestPlugin("getfile_fails"));
  const QString archive = WriteFile(QStringLiteral("x.badget"), "anything");
  const QString folder = Work(QStringLiteral("out/"));
  const vistelle::ExtractedMember extracted = vistelle::ExtractMember(plugin, archive, 1, folder, false);
  EXPECT_EQ(extracted.path, folder + "member.txt");
  EXPECT_EQ(extracted.result, 3);
  EXPECT_FALSE(extracted.Written());
}

TEST_F(ArchiveTest, ExtractsToMemory) {
  const intptr_t address = Extract(QStringLiteral("2"), 1, true);
  ASSERT_NE(address, -1);
  ASSERT_NE(address, 0);
  HLOCAL block = reinterpret_cast<HLOCAL>(address);
  ASSERT_TRUE(IsValidLocalHandle(block)) << "the caller cannot free what it gets";
  EXPECT_EQ(QByteArray(static_cast<const char*>(LockLocalHandle(block)), 6), "second");
  UnlockLocalHandle(block);
  FreeLocalHandle(block);
}

TEST_F(ArchiveTest, ArchiveInMemoryIsListedAndExtracted) {
  const QByteArray bytes = ReadAll(archive_);
  HLOCAL image = LocalAlloc(LMEM_FIXED, static_cast<size_t>(bytes.size()));
  std::memcpy(LockLocalHandle(image), bytes.constData(), static_cast<size_t>(bytes.size()));
  UnlockLocalHandle(image);
  const QString name = QString::number(reinterpret_cast<quintptr>(image));
  plugin_.setFile(name);
  ASSERT_EQ(plugin_.File(), name) << plugin_.ErrorString().toStdString();
  EXPECT_GE(plugin_.FileNumber(), 3);
  EXPECT_EQ(plugin_.Files(2), "sub/two.txt");
  EXPECT_EQ(Extract(QStringLiteral("2"), 1), 0) << plugin_.ErrorString().toStdString();
  EXPECT_EQ(ReadAll(destination_ + "two.txt"), "second");
  plugin_.setFile(QString());
  FreeLocalHandle(image);
}

TEST_F(SusieTest, ExtractionThatFailsAfterHandingOutABlockWritesNothing) {
  clsSusie plugin;
  plugin.setDllName(BridgeTestPlugin("getfile_fails"));
  ASSERT_EQ(plugin.DllStyle(), clsSusie::kArchivePlugin);
  const QString archive = WriteFile(QStringLiteral("x.badget"), "anything");
  plugin.setFile(archive);
  ASSERT_EQ(plugin.File(), archive) << plugin.ErrorString().toStdString();
  QString target = QStringLiteral("1");
  QString folder = Work(QStringLiteral("out/"));
  intptr_t result = 0;
  EXPECT_EQ(plugin.DecodeArchive(target, 1, false, nullptr, false, folder, result), 3);
  EXPECT_FALSE(QFile::exists(folder + "member.txt"));
}

TEST_F(SusieTest, PluginThatExtractsOnlyIntoFoldersServesBothDestinations) {
  clsSusie plugin;
  plugin.setDllName(OwnTestPlugin("folder_archive"));
  ASSERT_EQ(plugin.DllStyle(), clsSusie::kArchivePlugin);
  plugin.setFile(WriteFile(QStringLiteral("x.fold"), "anything"));
  ASSERT_EQ(plugin.FileNumber(), 2);  // the list block holds the end record too
  EXPECT_EQ(plugin.Files(2), "");

  QString folder = Work(QStringLiteral("out"));
  QString target = QStringLiteral("MEMBER.BIN");
  intptr_t result = -1;
  EXPECT_EQ(plugin.DecodeArchive(target, 1, false, nullptr, false, folder, result), 0);
  EXPECT_EQ(ReadAll(folder + "/member.bin"), "from the folder");

  target = QStringLiteral("1");
  const intptr_t address = plugin.DecodeArchive(target, 1, true, nullptr, false, folder, result);
  ASSERT_NE(address, -1);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(address), 15), "from the folder");
  HLOCAL block = reinterpret_cast<HLOCAL>(address);
  EXPECT_EQ(FreeLocalHandle(block), 0);

  target = QStringLiteral("2");
  EXPECT_EQ(plugin.DecodeArchive(target, 1, false, nullptr, false, folder, result), -1);
  EXPECT_EQ(plugin.ErrorString(), Text(kUnexpected)) << "the end record names no entry";
}
