// The control bar over 32-bit Windows plug-ins served by the Wine worker: an archive read by the
// Windows archive plug-in lists its members with their CP932 names as text and their folders,
// and a member picture is shown decoded by the Windows picture plug-in.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CollectionSusie.h"
#include "frmControl.h"
#include "overwrite_policy.h"
#include "picture_pipeline.h"
#include "viewer_host.h"
#include "viewer_settings.h"
#include "viewer_test_support.h"
#include "wine_test_support.h"

using namespace vistelle;

namespace {

// A W32P picture: kind 1 has a palette of `colours` (index n is (n, 2n, 3n)) and one index per
// pixel, kind 2 RGB pixels; pixel n of either is worth n * 7 (the index, or each of its bytes).
QByteArray W32Picture(int width, int height, int kind) {
  QByteArray bytes("W32P");
  for (int side : {width, height}) {
    bytes.append(static_cast<char>(side & 0xFF));
    bytes.append(static_cast<char>(side >> 8));
  }
  bytes.append(static_cast<char>(kind));
  bytes.append('\0');
  if (kind == 1) {
    for (int n = 0; n < 256; ++n) {
      for (int channel = 1; channel <= 3; ++channel) bytes.append(static_cast<char>(n * channel));
    }
  }
  for (int n = 0; n < width * height; ++n) {
    for (int byte = 0; byte < (kind == 1 ? 1 : 3); ++byte) bytes.append(static_cast<char>(n * 7));
  }
  return bytes;
}

// A W32A archive of (CP932 name with "\" between folders, data) members.
QByteArray W32Archive(const std::vector<std::pair<std::string, QByteArray>>& members) {
  QByteArray bytes("W32A");
  bytes.append(static_cast<char>(members.size()));
  bytes.append('\0');
  for (const auto& [name, data] : members) {
    bytes.append(static_cast<char>(name.size()));
    bytes.append(name.data(), static_cast<int>(name.size()));
    for (int shift = 0; shift < 32; shift += 8) bytes.append(static_cast<char>(data.size() >> shift));
    bytes.append(data);
  }
  return bytes;
}

// The main window as the bar sees it: the title and the picture of every show.
class RecordingViewer final : public PictureViewer {
 public:
  std::vector<std::pair<QString, QImage>> shown;
  int32_t ViewPicture(const QString& file, int32_t, int32_t, const QString& title) override {
    shown.emplace_back(title, QImage(file));
    return 0;
  }
};

class WindowsControlBarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureApplication(); }

  void SetUp() override {
    ASSERT_TRUE(config_.isValid() && work_.isValid());
    CurrentGeneralSettings() = GeneralSettings{};
    OverwritePrompt().SetOverwriteMode(kYesToAll);
    SetHost(&host_);
    ASSERT_TRUE(QDir().mkpath(Work("plugins")) && QDir().mkpath(Temp()));
    for (const char* name : {"picture", "archive"}) {
      ASSERT_TRUE(QFile::copy(QString::fromStdString(winetest::WindowsPlugin(name)),
                              work_.filePath(QStringLiteral("plugins/%1.spi").arg(name))));
    }
    plugins_.AddSPI(Work("plugins") + "/");
    ASSERT_EQ(plugins_.count(), 2);
    SetPlugins(&plugins_);
  }
  void TearDown() override {
    bar_.reset();
    SetPlugins(nullptr);
    plugins_.UnloadFile();
    SetHost(nullptr);
    ReopenSettingsStore();
  }

  QString Work(const char* name) const { return work_.filePath(QString::fromUtf8(name)); }
  QString Temp() const { return work_.filePath(QStringLiteral("tmp/")); }

  frmControl& MakeBar() {
    ControlBarServices services = DefaultControlBarServices();
    services.tempFolder = [this] { return Temp(); };
    services.aheadDecoder = nullptr;
    bar_ = std::make_unique<frmControl>(viewer_, nullptr, std::move(services));
    bar_->Timer1->setInterval(24 * 3600 * 1000);
    return *bar_;
  }

  ScratchSettings config_;
  QTemporaryDir work_;
  FakeHost host_;
  RecordingViewer viewer_;
  CollectionSusie plugins_;
  std::unique_ptr<frmControl> bar_;
};

TEST_F(WindowsControlBarTest, ListsMembersByTheirNamesAndShowsPicturesDecodedByTheWindowsPlugin) {
  // 画像.w3p; 写真\表.w3p (表's second byte is "\", which separates no folder); メモ.txt.
  const QString archive = Work("書庫.w3a");
  QFile file(archive);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(W32Archive({{"\x89\xe6\x91\x9c.w3p", W32Picture(3, 2, 1)},
                         {"\x8e\xca\x90\x5e\\\x95\x5c.w3p", W32Picture(4, 3, 2)},
                         {"\x83\x81\x83\x82.txt", QByteArray("memo")}}));
  file.close();

  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar({archive}, 1, 0), 0);
  EXPECT_TRUE(bar.IsArchive());
  EXPECT_EQ(plugins_.Item(bar.PluginIndex())->ProductName(), QStringLiteral("テスト書庫プラグイン (Windows)"));
  QStringList rows;
  for (int row = 0; row < bar.ListPicture->count(); ++row) rows << bar.ListPicture->item(row)->text();
  EXPECT_EQ(rows, (QStringList{QStringLiteral("画像.w3p"), QStringLiteral("写真/表.w3p"), QStringLiteral("メモ.txt")}));
  EXPECT_TRUE(host_.captions.contains(QStringLiteral("書庫.w3a ( 圧縮ファイル )")));

  // The first member is shown as the bar opens: 8 bits through the palette.
  ASSERT_EQ(viewer_.shown.size(), 1u);
  EXPECT_EQ(viewer_.shown[0].first, QStringLiteral("書庫.w3a - 画像.w3p"));
  const QImage& palette = viewer_.shown[0].second;
  ASSERT_EQ(palette.size(), QSize(3, 2));
  EXPECT_EQ(palette.pixel(2, 1), qRgb(35, 70, 105));

  bar.ListPicture->setCurrentRow(1);
  ASSERT_EQ(viewer_.shown.size(), 2u);
  EXPECT_EQ(viewer_.shown[1].first, QStringLiteral("書庫.w3a - 写真/表.w3p"));
  const QImage& full = viewer_.shown[1].second;
  ASSERT_EQ(full.size(), QSize(4, 3));
  EXPECT_EQ(full.pixel(0, 0), qRgb(0, 0, 0));
  EXPECT_EQ(full.pixel(3, 2), qRgb(77, 77, 77));
  // Only the bar's own picture stays in its folder; the extracted member went.
  EXPECT_EQ(QDir(Temp()).entryList(QDir::Files), QStringList{QStringLiteral("~viewtmp.bmp")});

  // A member no plug-in reads is named in the caption and nothing is shown.
  bar.ListPicture->setCurrentRow(2);
  EXPECT_EQ(viewer_.shown.size(), 2u);
  EXPECT_EQ(host_.Caption(), QStringLiteral("書庫.w3a - メモ.txt は未対応のファイル、または圧縮ファイルです"));
  const int16_t reader = static_cast<int16_t>(bar.PluginIndex());
  bar.Unload();
  EXPECT_TRUE(plugins_.Item(reader)->File().isEmpty());
}

}  // namespace
