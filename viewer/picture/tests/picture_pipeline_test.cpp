#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <cstring>
#include <vector>

#include "CollectionSusie.h"
#include "bmpkit.h"
#include "display_conversion.h"
#include "overwrite_policy.h"
#include "picture_pipeline.h"
#include "viewer_host.h"
#include "viewer_settings.h"
#include "viewer_spi_support.h"
#include "viewer_test_support.h"

using namespace vistelle;

namespace {

QString Fixture(const char* relative) { return QStringLiteral(VISTELLE_FIXTURES "/") + QString::fromUtf8(relative); }

QByteArray Bytes(const QString& path) { return QFile::encodeName(path); }

BITMAPINFOHEADER HeaderOf(const QString& bmp) {
  BITMAPINFOHEADER header{};
  LoadBITMAPFILEHeader(Bytes(bmp).constData(), &header);
  return header;
}

class Pipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureGuiApplication(); }

  void SetUp() override {
    ASSERT_TRUE(config_.isValid() && work_.isValid());
    CurrentGeneralSettings() = GeneralSettings{};
    CurrentConvertSettings() = ConvertSettings{};
    OverwritePrompt().SetOverwriteMode(kYesToAll);
    SetHost(&host_);
  }
  void TearDown() override {
    SetPlugins(nullptr);
    SetHost(nullptr);
  }

  QString Work(const QString& name) const { return work_.filePath(name); }

  // A 24-bit picture of width x height with a gradient, saved as BMP.
  QString WriteBmp24(const QString& name, int width, int height) const {
    const int stride = (width * 3 + 3) / 4 * 4;
    std::vector<uint8_t> bits(static_cast<size_t>(stride) * height);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i * 7);
    BITMAPINFOHEADER header{};
    header.biSize = 40;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    SplitDib dib{&header, bits.data()};
    const QString path = Work(name);
    EXPECT_EQ(SaveBITMAPFILE(Bytes(path).constData(), &dib), 0);
    return path;
  }

  // A VTPX picture, which the probe and the bridge's picture test plug-in read.
  QString WriteVtpx(const QString& name, int width, int height) const {
    QByteArray data("VTPX");
    data.append(static_cast<char>(width & 0xFF)).append(static_cast<char>(width >> 8));
    data.append(static_cast<char>(height & 0xFF)).append(static_cast<char>(height >> 8));
    data.append(QByteArray(width * height * 3, '\x40'));
    QFile file(Work(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
    return file.fileName();
  }

  // A copy of the probe plug-in whose name sets its behaviour.
  QString Probe(const QString& name) const {
    QDir().mkpath(Work("plugins"));
    const QString path = Work("plugins/" + name);
    QFile::copy(QStringLiteral(SUSIE_PROBE_PLUGIN), path);
    return path;
  }

  int32_t Convert(const QString& source, QString& target, uint32_t save_type, SplitDib& picture,
                  int32_t hint = 0, SpiProgressCallback plugin_progress = nullptr,
                  QuantixProgress reduce_progress = nullptr) {
    error_.clear();
    return ConvertPictureFile(source, target, save_type, plugin_progress, reduce_progress, error_, picture, hint);
  }

  // The depth of a picture handed back in memory; frees it.
  static int TakeDepth(SplitDib& picture) {
    HLOCAL header = picture.header, bits = picture.bits;
    EXPECT_TRUE(IsValidLocalHandle(header));
    EXPECT_TRUE(IsValidLocalHandle(bits));
    const auto* info = static_cast<const BITMAPINFOHEADER*>(LockLocalHandle(header));
    const int depth = info ? info->biBitCount : 0;
    FreeLocalHandle(header);
    FreeLocalHandle(bits);
    picture = {};
    return depth;
  }

  FakeHost host_;
  QString error_;
  ScratchSettings config_;
  QTemporaryDir work_;
};

constexpr uint32_t kToMemoryReduced = 0xCF;
constexpr uint32_t kToMemory = MakeSaveType(kFormatMemory, kFormatMemory, false, false);

}  // namespace

TEST(SaveTypeForFileName, TheExtensionChoosesTheFormatAtEveryDepth) {
  const struct {
    const char* name;
    uint32_t saveType;
  } cases[] = {
      {"/out/photo.jpg", MakeSaveType(kFormatJpeg, kFormatJpeg, false, false)},
      {"photo.JPG", MakeSaveType(kFormatJpeg, kFormatJpeg, false, false)},
      {"photo.Png", MakeSaveType(kFormatPng, kFormatPng, false, false)},
      {"photo.bmp", MakeSaveType(kFormatBmp, kFormatBmp, false, false)},
      {"photo.jpeg", MakeSaveType(kFormatBmp, kFormatBmp, false, false)},
      {"/out/png", MakeSaveType(kFormatBmp, kFormatBmp, false, false)},
  };
  for (const auto& c : cases) EXPECT_EQ(SaveTypeForFileName(QString::fromUtf8(c.name)), c.saveType) << c.name;
}

TEST_F(Pipeline, ReductionFollowsTheSettingsAndTheScreen) {
  ASSERT_GT(GetScreenColorBits(), 8) << "the offscreen screen is full colour";
  const QString photo = Fixture("bmp24/chelsea-451x300.bmp");
  struct Case {
    int16_t reduce_colour, only_on_256_screens;
    int depth;
  } cases[] = {{1, 1, 24}, {1, 0, 8}, {0, 0, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.only_on_256_screens);
    CurrentGeneralSettings().ReduceColor = c.reduce_colour;
    CurrentGeneralSettings().Reduce256ModeOnly = c.only_on_256_screens;
    QString target = QStringLiteral("ConvertToMemory");
    SplitDib picture{};
    host_.captions.clear();
    ASSERT_EQ(Convert(photo, target, kToMemoryReduced, picture, 0, nullptr, ReduceProgress), 0) << error_.toStdString();
    EXPECT_EQ(TakeDepth(picture), c.depth);
    EXPECT_EQ(host_.captions.contains(QStringLiteral("減色中 画像のBitdata作成中 -終了-")), c.depth == 8);
  }
  EXPECT_FALSE(PictureBusy());
}

TEST_F(Pipeline, CompressedAndThirtyTwoBitBmpsGoToThePlugins) {
  for (const char* file : {"bmp/sdl2-testgles2_sdf_img_sdf.bmp", "bmp/generated/egret-win-rle8.bmp"}) {
    SCOPED_TRACE(file);
    QString target;
    SplitDib picture{};
    EXPECT_EQ(Convert(Fixture(file), target, kToMemory, picture), kConvertUnsupported);
    EXPECT_EQ(error_, QStringLiteral("未対応の画像フォーマットです"));
    EXPECT_EQ(picture.header, nullptr);
  }
}

TEST_F(Pipeline, TheShippedPluginsOpenTheBmpsTheLibraryLeavesToThem) {
  CollectionSusie plugins;
  SetPlugins(&plugins);
  ASSERT_GT(plugins.AddSPI(QStringLiteral(VISTELLE_PLUGIN_DIR "/")), 0);
  for (const char* file : {"bmp/sdl2-testgles2_sdf_img_sdf.bmp", "bmp/generated/egret-win-rle8.bmp",
                           "bmp/generated/egret-gimp-rle4.bmp", "bmp/generated/egret-os2v1-8bit.bmp",
                           "bmp/generated/egret-win-24bit-topdown.bmp", "bmp/generated/egret-win-v5-rgb565.bmp",
                           "bmp/generated/tux-win-v5-32bit-alpha.bmp", "bmp/sdl2image-palette.bmp"}) {
    SCOPED_TRACE(file);
    QString target;
    SplitDib picture{};
    ASSERT_EQ(Convert(Fixture(file), target, kToMemory, picture), 0) << error_.toStdString();
    EXPECT_GT(TakeDepth(picture), 0);
  }
}

TEST_F(Pipeline, TargetsGetTheFormatsExtension) {
  const QString photo = WriteBmp24(QStringLiteral("photo24.bmp"), 8, 8);
  struct Case {
    const char* given;
    const char* written;
  } cases[] = {{"photo", "photo.jpg"}, {"photo.JPG", "photo.JPG"}, {"a.j", "a.j.jpg"}};
  for (const Case& c : cases) {
    QString target = Work(QString::fromUtf8(c.given));
    SplitDib unused{};
    ASSERT_EQ(Convert(photo, target, MakeSaveType(kFormatJpeg, kFormatPng, false, false), unused), 0)
        << error_.toStdString();
    EXPECT_EQ(target, Work(QString::fromUtf8(c.written)));
    QFile written(target);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.read(2) == QByteArray("\xFF\xD8", 2)) << "a JPEG file";
  }
  // A palettised picture asked for as JPEG is written as BMP.
  QString target = Work("palette");
  SplitDib unused{};
  ASSERT_EQ(Convert(Fixture("bmp/generated/egret-win-v3-8bit.bmp"), target,
                    MakeSaveType(kFormatJpeg, kFormatJpeg, false, false), unused), 0);
  EXPECT_EQ(target, Work("palette.bmp"));
  EXPECT_EQ(HeaderOf(target).biBitCount, 8);
}

TEST_F(Pipeline, SizeCheckRefusesOnlyPicturesBelowTheMinimum) {
  const QString picture_file = WriteBmp24(QStringLiteral("square.bmp"), 100, 100);
  const uint32_t checked = MakeSaveType(kFormatMemory, kFormatMemory, true, false);
  SplitDib picture{};
  QString target;
  CurrentConvertSettings().MinExpandSize = 10000;
  ASSERT_EQ(Convert(picture_file, target, checked, picture), 0);
  TakeDepth(picture);
  CurrentConvertSettings().MinExpandSize = 10001;
  EXPECT_EQ(Convert(picture_file, target, checked, picture), kConvertTooSmall);
  EXPECT_EQ(error_, QStringLiteral("画像ファイルのサイズが規定値に満たないので展開をスキップしました(100×100)"));
  EXPECT_EQ(picture.header, nullptr);
  // Without the size bits nothing is checked.
  EXPECT_EQ(Convert(picture_file, target, kToMemory, picture), 0);
  TakeDepth(picture);
}

TEST_F(Pipeline, AnArchivePluginFoundFirstEndsTheSearch) {
  CollectionSusie plugins;
  SetPlugins(&plugins);
  // Each plug-in added with an equal fault count goes first: the archive plug-in ends third.
  ASSERT_TRUE(plugins.Add(QStringLiteral(VISTELLE_PLUGIN_DIR "/archive.spi")));
  ASSERT_TRUE(plugins.Add(Probe("b-probe.spi")));
  ASSERT_TRUE(plugins.Add(Probe("a-probe.spi")));
  QString target;
  SplitDib picture{};
  EXPECT_EQ(Convert(Fixture("archives/fixtures.zip"), target, kToMemory, picture), kConvertArchiveBase + 3);
  EXPECT_EQ(error_, QStringLiteral("ファイルが圧縮ファイルのため画像を展開できません"));
}

TEST_F(Pipeline, ADecodingFailureMovesOnAndNeverBackBelowTheHint) {
  CollectionSusie plugins;
  SetPlugins(&plugins);
  // Search order: nodecode 1..5, then one that decodes.
  ASSERT_TRUE(plugins.Add(Probe("6-decodes.spi")));
  for (int i = 5; i >= 1; --i) ASSERT_TRUE(plugins.Add(Probe(QStringLiteral("%1-nodecode.spi").arg(i))));
  ASSERT_EQ(plugins.Item(6)->DllName(), Work("plugins/6-decodes.spi"));
  const QString vtpx = WriteVtpx(QStringLiteral("p.vtp"), 3, 2);
  QString target;
  SplitDib picture{};
  ASSERT_EQ(Convert(vtpx, target, kToMemory, picture, 5), 0) << error_.toStdString();
  EXPECT_EQ(TakeDepth(picture), 24);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(plugins.Item(i)->ErrorCount(QStringLiteral("IsSupported")), i == 5 ? 1 : 0) << i;
    EXPECT_TRUE(plugins.Item(i)->File().isEmpty()) << "every plug-in lets the file go";
  }
  // Without a hint the plug-in that decoded last is asked first: no failing one is tried.
  ASSERT_EQ(Convert(vtpx, target, kToMemory, picture), 0);
  TakeDepth(picture);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(plugins.Item(i)->ErrorCount(QStringLiteral("IsSupported")), 0) << i;
}

namespace {
int32_t g_inner_result = 0;
int32_t WINAPI ConvertAgainFromTheCallback(int32_t, int32_t, intptr_t) {
  QString target, error;
  SplitDib picture{};
  g_inner_result = ConvertPictureFile(QStringLiteral("any.bmp"), target, 0xFF, nullptr, nullptr, error, picture, 0);
  return 0;
}
}  // namespace

TEST_F(Pipeline, ASecondCallFromInsideAProgressCallbackIsBusy) {
  CollectionSusie plugins;
  SetPlugins(&plugins);
  ASSERT_TRUE(plugins.Add(QStringLiteral(VISTELLE_BUILD_DIR "/lib/testplugins/test_picture.spi")));
  const QString vtpx = WriteVtpx(QStringLiteral("busy.vtp"), 2, 2);
  QString target;
  SplitDib picture{};
  g_inner_result = 0;
  ASSERT_EQ(Convert(vtpx, target, kToMemory, picture, 0, ConvertAgainFromTheCallback), 0) << error_.toStdString();
  TakeDepth(picture);
  EXPECT_EQ(g_inner_result, kConvertBusy);
  ASSERT_FALSE(host_.messages.isEmpty());
  for (const QString& message : host_.messages)
    EXPECT_EQ(message, QStringLiteral("現在ほかの画像の表示処理をしています。処理が終わるまで待ってから再度画像を開きなおしてください。"));
  EXPECT_FALSE(PictureBusy());
}

TEST_F(Pipeline, FailuresOfTheReductionAndTheWritersAreReported) {
  const QString photo = WriteBmp24(QStringLiteral("in.bmp"), 40, 30);
  SplitDib unused{};

  // A shutdown while reducing cancels the reduction.
  CurrentGeneralSettings().ReduceColor = 1;
  host_.running = false;
  QString target = Work("cancelled");
  EXPECT_EQ(Convert(photo, target, MakeSaveType(kFormatBmp, kFormatBmp, false, true), unused, 0, nullptr,
                    ReduceProgress),
            kConvertReduceFailed);
  EXPECT_EQ(error_, QStringLiteral("画像の減色処理に失敗しました(CODE:-1)"));
  EXPECT_FALSE(QFile::exists(Work("cancelled.bmp")));
  host_.running = true;
  CurrentGeneralSettings().ReduceColor = 0;

  target = Work("missing-folder/out");
  EXPECT_EQ(Convert(photo, target, MakeSaveType(kFormatPng, kFormatPng, false, false), unused), kConvertNotSaved);
  EXPECT_EQ(error_, QStringLiteral("画像ファイルの保存に失敗しました。"));

  // A PNG mode that names no compression level writes nothing and says so.
  CurrentConvertSettings().pngSaveMode = 7;
  target = Work("mode7");
  EXPECT_EQ(Convert(photo, target, MakeSaveType(kFormatPng, kFormatPng, false, false), unused), kConvertNotSaved);
  EXPECT_FALSE(QFile::exists(Work("mode7.png")));
}

TEST_F(Pipeline, ExistingTargetsFollowTheOverwritePolicy) {
  const QString photo = WriteBmp24(QStringLiteral("in.bmp"), 4, 4);
  const QString existing = WriteBmp24(QStringLiteral("out.bmp"), 2, 2);
  SplitDib unused{};
  QString target = Work("out");
  OverwritePrompt().SetOverwriteMode(kNoToAll);
  EXPECT_EQ(Convert(photo, target, 0, unused), kConvertNotSaved);
  EXPECT_EQ(error_, QStringLiteral("ファイルはすでに存在します"));
  EXPECT_EQ(HeaderOf(existing).biWidth, 2);
  OverwritePrompt().SetOverwriteMode(kYesToAll);
  target = Work("out");
  EXPECT_EQ(Convert(photo, target, 0, unused), 0);
  EXPECT_EQ(HeaderOf(existing).biWidth, 4);
}

TEST_F(Pipeline, ProgressCallbacksWriteTheCaptionAndStopAtShutdown) {
  EXPECT_EQ(PluginProgress(30, 120, 0), 0);
  EXPECT_EQ(PluginProgress(31, 120, 0), 0);
  EXPECT_EQ(host_.captions, QStringList(QStringLiteral("展開中 ( 30/120 )")));
  struct Case {
    int32_t phase, current, total;
    const char* caption;
  } cases[] = {
      {16, 0, 300, "減色中 元画像カラーヒストグラム検出中"},
      {16, 300, 300, "減色中 元画像カラーヒストグラム作成中 -終了-"},
      {16, 40, 300, "減色中 元画像カラーヒストグラム作成中 (40/300)"},
      {17, 0, 255, "減色中 カラーパレットの選択中"},
      {256, 20, 99, "減色中 画像のBitdata作成中 (20/99)"},
      {257, 99, 99, "減色中 グレースケール画像作成中 -終了-"},
  };
  for (const Case& c : cases) {
    host_.captions.clear();
    EXPECT_EQ(ReduceProgress(c.phase, c.current, c.total), -1);
    EXPECT_EQ(host_.captions, QStringList(QString::fromUtf8(c.caption))) << c.caption;
  }
  host_.captions.clear();
  ReduceProgress(16, 41, 300);
  ReduceProgress(99, 0, 10);
  EXPECT_TRUE(host_.captions.isEmpty());
  host_.running = false;
  EXPECT_EQ(PluginProgress(1, 2, 0), 1);
  EXPECT_EQ(ReduceProgress(16, 1, 2), 0);
}

TEST_F(Pipeline, TheLibraryCheckNamesTheFirstMissingLibrary) {
  EXPECT_EQ(CheckRequiredDlls(), 0);
  EXPECT_TRUE(host_.messages.isEmpty());
  auto names = binding::BindingTable::DefaultFileNames();
  names[static_cast<size_t>(binding::Library::Plover)] = "libvistelle-no-such-plover.so";
  names[static_cast<size_t>(binding::Library::BmpKit)] = "libvistelle-no-such-bmpkit.so";
  binding::BindingTable missing(names);
  EXPECT_EQ(CheckRequiredDlls(missing), 1);
  EXPECT_EQ(host_.messages, QStringList(QStringLiteral("必要な DLL ファイル PLOVER.DLL が見つかりません")));
}

namespace {

// A load that began elsewhere: it hands back the picture of its own BMP file, or a result.
class FakeStartedLoad : public StartedLoad {
 public:
  FakeStartedLoad(QString source, QString bmp, int32_t result) : source_(std::move(source)), bmp_(std::move(bmp)), result_(result) {}
  bool Loads(const QString& source, const CollectionSusie* plugins) const override {
    return source == source_ && plugins == Plugins();
  }
  int32_t Finish(SpiProgressCallback progress, SplitDib& handles, SplitDib& addresses) override {
    ++finished;
    if (progress) progress(0, 1, 0);
    if (result_ != kConvertDone) return result_;
    EXPECT_EQ(LoadBITMAPFILE(Bytes(bmp_).constData(), &handles), 0);
    addresses = handles;
    return kConvertDone;
  }
  void Abandon() override { ++abandoned; }
  int finished = 0;
  int abandoned = 0;

 private:
  QString source_, bmp_;
  int32_t result_;
};

}  // namespace

TEST_F(Pipeline, AStartedLoadOfTheSameFileIsTakenAnyOtherCallAbandonsIt) {
  const QString file = WriteBmp24("file.bmp", 5, 4);
  const QString other = WriteBmp24("other.bmp", 3, 2);
  CollectionSusie plugins;
  SetPlugins(&plugins);
  struct Case {
    const char* what;
    QString source;
    int32_t hint, started_result;
    int32_t result, width, finished, abandoned;
  } cases[] = {
      {"the same file", file, 0, kConvertDone, kConvertDone, 3, 1, 0},
      {"its failure is the call's", file, 0, kConvertUnsupported, kConvertUnsupported, 0, 1, 0},
      {"another file", other, 0, kConvertDone, kConvertDone, 3, 0, 1},
      {"a plug-in hint", file, 1, kConvertDone, kConvertDone, 5, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStartedLoad started(file, other, c.started_result);
    EXPECT_EQ(OfferStartedLoad(&started), nullptr);
    QString target = QStringLiteral("ConvertToMemory");
    SplitDib picture{};
    ASSERT_EQ(Convert(c.source, target, kToMemory, picture, c.hint, PluginProgress), c.result);
    EXPECT_EQ(OfferStartedLoad(nullptr), nullptr) << "the offer is gone after one call";
    EXPECT_EQ(started.finished, c.finished);
    EXPECT_EQ(started.abandoned, c.abandoned);
    if (c.result == kConvertDone) {
      EXPECT_EQ(static_cast<const BITMAPINFOHEADER*>(LockLocalHandle(picture.header))->biWidth, c.width);
      EXPECT_EQ(TakeDepth(picture), 24);
    } else {
      EXPECT_EQ(error_, QStringLiteral("未対応の画像フォーマットです"));
    }
  }
  // The rest of the road runs on a taken picture: here the reduction.
  CurrentGeneralSettings().ReduceColor = 1;
  FakeStartedLoad started(file, other, kConvertDone);
  OfferStartedLoad(&started);
  QString target = QStringLiteral("ConvertToMemory");
  SplitDib picture{};
  ASSERT_EQ(Convert(file, target, kToMemoryReduced, picture), kConvertDone);
  EXPECT_EQ(TakeDepth(picture), 8);
}
