#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>

#include <memory>
#include <vector>

#include "CollectionSusie.h"
#include "bmpkit.h"
#include "frmControl.h"
#include "overwrite_policy.h"
#include "picture_pipeline.h"
#include "view_bitmap.h"
#include "viewer_host.h"
#include "viewer_settings.h"
#include "viewer_test_support.h"

using namespace vistelle;

namespace {

QString Fixture(const char* relative) { return QStringLiteral(VISTELLE_FIXTURES "/") + QString::fromUtf8(relative); }
QByteArray Bytes(const QString& path) { return QFile::encodeName(path); }

BITMAPINFOHEADER HeaderOf(const QString& bmp) {
  BITMAPINFOHEADER header{};
  if (LoadBITMAPFILEHeader(Bytes(bmp).constData(), &header) != 0) header.biWidth = -1;
  return header;
}

// A picture of `width` x 4 pixels with `bits` per pixel; every byte of the pixel rows is its
// offset, so that a rewrite can be checked byte by byte.
void WriteBmp(const QString& path, int width, int bits = 24) {
  const int stride = (width * bits + 31) / 32 * 4;
  std::vector<uint8_t> pixels(static_cast<size_t>(stride) * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i);
  BITMAPINFOHEADER header{};
  header.biSize = 40;
  header.biWidth = width;
  header.biHeight = 4;
  header.biPlanes = 1;
  header.biBitCount = static_cast<uint16_t>(bits);
  SplitDib dib{&header, pixels.data()};
  ASSERT_EQ(SaveBITMAPFILE(Bytes(path).constData(), &dib), 0);
}

// The main window as the bar sees it: records what it is asked to show, with the width of
// the picture in the file at that moment (each test picture has its own width).
struct Shown {
  QString file;
  QString title;
  int width;
  uint32_t time;
};

class FakeViewer final : public PictureViewer {
 public:
  explicit FakeViewer(const uint32_t& clock) : clock_(clock) {}
  std::vector<Shown> shown;
  int32_t ViewPicture(const QString& file, int32_t, int32_t, const QString& title) override {
    shown.push_back({file, title, HeaderOf(file).biWidth, clock_});
    return 0;
  }

 private:
  const uint32_t& clock_;
};

class ControlBarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureApplication(); }

  void SetUp() override {
    ASSERT_TRUE(config_.isValid() && work_.isValid());
    host_.answer = MessageAnswer::No;
    CurrentGeneralSettings() = GeneralSettings{};
    OverwritePrompt().SetOverwriteMode(kYesToAll);
    SetHost(&host_);
    QDir().mkpath(Temp());
  }
  void TearDown() override {
    bar_.reset();
    SetPlugins(nullptr);
    plugins_.reset();
    SetHost(nullptr);
    ReopenSettingsStore();  // what the window stored lands in config_ before it goes
  }

  QString Work(const QString& name) const { return work_.filePath(name); }
  QString Temp() const { return work_.filePath(QStringLiteral("tmp/")); }

  frmControl& MakeBar(QWidget* owner = nullptr) {
    ControlBarServices services = DefaultControlBarServices([this] { return now_; });
    services.convertToBitmap = [this](const QString& source, const QString& target) {
      ++conversions_;
      now_ += decodeMs_;
      if (insideDecode_) insideDecode_();
      return ConvertToViewBitmap(source, target);
    };
    services.tempFolder = [this] { return Temp(); };
    // The decoder above is the bar's only one: nothing is decoded ahead behind its back.
    services.aheadDecoder = nullptr;
    services.chooseFolder = [this](QWidget*, const QString&, const QString&) { return chosenFolder_; };
    bar_ = std::make_unique<frmControl>(viewer_, owner, std::move(services));
    // The tests run the timer's step themselves, on their own clock.
    bar_->Timer1->setInterval(24 * 3600 * 1000);
    return *bar_;
  }

  // Pictures p0.bmp ... of widths 10, 11, ...
  QStringList Pictures(int count) const {
    QStringList paths;
    for (int i = 0; i < count; ++i) {
      paths << Work(QStringLiteral("p%1.bmp").arg(i));
      WriteBmp(paths.back(), 10 + i);
    }
    return paths;
  }

  void UseArchivePlugin() {
    plugins_ = std::make_unique<CollectionSusie>();
    ASSERT_TRUE(plugins_->Add(QStringLiteral(VISTELLE_PLUGIN_DIR "/archive.spi")));
    SetPlugins(plugins_.get());
  }

  void Tick() {
    now_ += frmControl::kTimerInterval;
    bar_->Timer1_Timer();
  }
  // Ticks until the bar stops (at most `limit` ticks).
  void PlayToStop(int limit = 100) {
    for (int i = 0; i < limit && bar_->PlayMode() != frmControl::kStopped; ++i) Tick();
  }
  void Press(const char* key) { bar_->Button(QString::fromLatin1(key))->trigger(); }
  std::vector<int> ShownWidths() const {
    std::vector<int> widths;
    for (const Shown& s : viewer_.shown) widths.push_back(s.width);
    return widths;
  }

  ScratchSettings config_;
  QTemporaryDir work_;
  FakeHost host_;
  uint32_t now_ = 100000;
  uint32_t decodeMs_ = 0;
  int conversions_ = 0;
  std::function<void()> insideDecode_;
  QString chosenFolder_;
  FakeViewer viewer_{now_};
  std::unique_ptr<CollectionSusie> plugins_;
  std::unique_ptr<frmControl> bar_;
};

TEST_F(ControlBarTest, ToolTipsFollowTheButtonOrder) {
  frmControl& bar = MakeBar();
  // Positions 1 to 15; the two menu buttons open with their "selected" entries.
  const QStringList expected = {"巻き戻し", "逆再生", "前の画像", "停止", "次の画像", "再生", "早送り",
                                "", "選択ファイルを解凍", "選択ファイルを画像変換", "", "選択ファイルを削除", "",
                                "ロールアップ・ダウン", "閉じる"};
  QStringList tips;
  for (QAction* action : bar.CoolBar->actions()) {
    QWidget* widget = bar.CoolBar->widgetForAction(action);
    auto* button = qobject_cast<QToolButton*>(widget);
    tips << (action->isSeparator() ? QString() : button ? button->defaultAction()->toolTip() : action->toolTip());
  }
  EXPECT_EQ(tips, expected);
  EXPECT_EQ(bar.Button("ExtractAll")->toolTip(), QStringLiteral("すべてのファイルを解凍"));
  EXPECT_EQ(bar.Button("ConvertAll")->toolTip(), QStringLiteral("すべてのファイルを画像変換"));
  for (QAction* action : bar.findChildren<QAction*>()) {
    if (action->objectName().isEmpty()) continue;
    EXPECT_FALSE(action->icon().isNull()) << action->objectName().toStdString();
  }
}

TEST_F(ControlBarTest, ListOfSeveralShowsTheFirstAndReplacesOnlyWhenAsked) {
  frmControl& bar = MakeBar();
  const QStringList first = Pictures(3);
  ASSERT_EQ(bar.LoadControlBar(first, 1, 0), 0);
  EXPECT_TRUE(bar.IsLoaded());
  EXPECT_FALSE(bar.IsArchive());
  EXPECT_EQ(bar.ListPicture->count(), 3);
  ASSERT_EQ(viewer_.shown.size(), 1u);
  EXPECT_EQ(viewer_.shown[0].file, ViewBitmapPath(Temp()));
  EXPECT_EQ(viewer_.shown[0].title, QStringLiteral("p0.bmp"));
  EXPECT_EQ(viewer_.shown[0].width, 10);
  EXPECT_TRUE(bar.Button("Stop")->isChecked());

  const QStringList second = {first[2], first[1]};
  EXPECT_EQ(bar.LoadControlBar(second, 0, 0), -1);
  EXPECT_EQ(bar.ListPicture->count(), 3);
  EXPECT_EQ(bar.LoadControlBar(second, 1, 0), 0);
  ASSERT_EQ(bar.ListPicture->count(), 2);
  EXPECT_EQ(bar.EntryPath(0), first[2]);
  EXPECT_EQ(bar.ListPicture->item(0)->text(), QStringLiteral("p2.bmp"));
  EXPECT_EQ(viewer_.shown.back().width, 12);

  EXPECT_EQ(bar.LoadControlBar({}, 1, 0), -1);
  EXPECT_FALSE(bar.IsLoaded());
}

struct TimingCase {
  int16_t slideShowTime;
  uint32_t decodeMs;
  uint32_t expectedGap;  // between two slide-show pictures
};

std::ostream& operator<<(std::ostream& out, const TimingCase& c) {
  return out << "interval " << c.slideShowTime << " decode " << c.decodeMs;
}

class SlideShowTiming : public ControlBarTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(SlideShowTiming, NextPictureWaitsForTheIntervalOrForItsDecoding) {
  const TimingCase c = GetParam();
  CurrentGeneralSettings().SlideShowTime = c.slideShowTime;
  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar(Pictures(4), 1, 0), 0);
  decodeMs_ = c.decodeMs;
  conversions_ = 0;
  Press("Play");
  PlayToStop();
  // Entry 0 came with the load; the show then brings 1, 2 and 3, each decoded once.
  ASSERT_EQ(ShownWidths(), (std::vector<int>{10, 11, 12, 13}));
  EXPECT_EQ(conversions_, 3);
  EXPECT_EQ(viewer_.shown[2].time - viewer_.shown[1].time, c.expectedGap);
  EXPECT_EQ(viewer_.shown[3].time - viewer_.shown[2].time, c.expectedGap);
  EXPECT_EQ(viewer_.shown[3].title, QStringLiteral("p3.bmp"));
}

// Ticks come every 100 ms; a picture is shown on the first tick at which more than the
// interval has passed since the last one and it is decoded.
INSTANTIATE_TEST_SUITE_P(ControlBar, SlideShowTiming,
                         ::testing::Values(TimingCase{500, 200, 600}, TimingCase{500, 0, 600},
                                           TimingCase{500, 700, 900}, TimingCase{1500, 200, 1600}));

struct RunCase {
  const char* button;
  int startRow;
  std::vector<int> widths;  // shown after the start, in order
  int endRow;
};

std::ostream& operator<<(std::ostream& out, const RunCase& c) { return out << c.button << " from " << c.startRow; }

class SlideShowRun : public ControlBarTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(SlideShowRun, StopsAtTheEndWithStopPressed) {
  const RunCase c = GetParam();
  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar(Pictures(4), 1, 0), 0);
  bar.ListPicture->setCurrentRow(c.startRow);
  viewer_.shown.clear();
  Press(c.button);
  EXPECT_FALSE(bar.Button("Stop")->isChecked());
  PlayToStop();
  EXPECT_EQ(ShownWidths(), c.widths);
  EXPECT_EQ(bar.PlayMode(), frmControl::kStopped);
  EXPECT_TRUE(bar.Button("Stop")->isChecked());
  EXPECT_EQ(bar.ListPicture->currentRow(), c.endRow);
  Tick();
  EXPECT_EQ(viewer_.shown.size(), c.widths.size());
}

INSTANTIATE_TEST_SUITE_P(ControlBar, SlideShowRun,
                         ::testing::Values(RunCase{"Play", 0, {11, 12, 13}, 3}, RunCase{"PlayFast", 1, {12, 13}, 3},
                                           RunCase{"PlayBack", 3, {12, 11, 10}, 0},
                                           RunCase{"PlayBackFast", 2, {11, 10}, 0}, RunCase{"Play", 3, {}, 3},
                                           RunCase{"PlayBack", 0, {}, 0}));

struct StepCase {
  const char* button;
  int startRow;
  std::vector<int> widths;
  int endRow;
};

std::ostream& operator<<(std::ostream& out, const StepCase& c) { return out << c.button << " at " << c.startRow; }

class StepButtons : public ControlBarTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepButtons, StepOnceThenStop) {
  const StepCase c = GetParam();
  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar(Pictures(3), 1, 0), 0);
  bar.ListPicture->setCurrentRow(c.startRow);
  viewer_.shown.clear();
  Press("Play");
  Press(c.button);
  EXPECT_EQ(ShownWidths(), c.widths);
  EXPECT_EQ(bar.ListPicture->currentRow(), c.endRow);
  EXPECT_EQ(bar.PlayMode(), frmControl::kStopped);
  EXPECT_TRUE(bar.Button("Stop")->isChecked());
}

INSTANTIATE_TEST_SUITE_P(ControlBar, StepButtons,
                         ::testing::Values(StepCase{"PlayBackOne", 0, {}, 0}, StepCase{"PlayBackOne", 2, {11}, 1},
                                           StepCase{"PlayOne", 2, {}, 2}, StepCase{"PlayOne", 0, {11}, 1}));

TEST_F(ControlBarTest, TheMainWindowsKeysStepAndDeleteAsTheButtonsDo) {
  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar(Pictures(3), 1, 0), 0);
  Press("Play");
  bar.StepEntry(1);
  EXPECT_EQ(bar.ListPicture->currentRow(), 1);
  EXPECT_EQ(bar.PlayMode(), frmControl::kStopped);
  bar.StepEntry(-1);
  bar.StepEntry(-1);
  EXPECT_EQ(bar.ListPicture->currentRow(), 0);
  bar.DeleteChosen();  // answered No
  EXPECT_EQ(host_.messages.size(), 1);
  EXPECT_EQ(bar.ListPicture->count(), 3);
}

TEST_F(ControlBarTest, PreparedPictureKeepsItsEntryWhenTheDirectionChanges) {
  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar(Pictures(3), 1, 0), 0);
  viewer_.shown.clear();
  Press("Play");
  Tick();  // decodes entry 1
  Press("PlayBack");
  Tick();
  ASSERT_EQ(ShownWidths(), (std::vector<int>{11}));
  EXPECT_EQ(viewer_.shown[0].title, QStringLiteral("p1.bmp"));
  EXPECT_EQ(bar.ListPicture->currentRow(), 1);
}

TEST_F(ControlBarTest, StepDuringADecodeWaitsAndTheBarCountsAsBusy) {
  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar(Pictures(3), 1, 0), 0);
  EXPECT_FALSE(bar.Busy());
  std::vector<bool> busyInside;
  insideDecode_ = [&] {
    busyInside.push_back(bar.Busy());
    bar.Timer1_Timer();
  };
  conversions_ = 0;
  Press("PlayFast");
  Tick();
  EXPECT_EQ(conversions_, 1);
  EXPECT_EQ(busyInside, std::vector<bool>{true});
  EXPECT_EQ(bar.ListPicture->currentRow(), 1);
  EXPECT_FALSE(bar.Busy());
}

TEST_F(ControlBarTest, StepWaitsWhileAClickLetsEventsRun) {
  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar(Pictures(3), 1, 0), 0);
  Press("PlayBack");
  conversions_ = 0;
  host_.onProcessEvents = [this] { Tick(); };
  bar.ListPicture->setCurrentRow(2);
  host_.onProcessEvents = nullptr;
  EXPECT_EQ(conversions_, 1);
  EXPECT_EQ(ShownWidths().back(), 12);
  Tick();
  Tick();
  EXPECT_EQ(ShownWidths().back(), 11);
}

TEST_F(ControlBarTest, UnsupportedEntryIsReportedOnClickAndPassedOverInTheShow) {
  frmControl& bar = MakeBar();
  QStringList files = Pictures(3);
  QFile text(Work("notes.txt"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("not a picture");
  text.close();
  files.insert(1, text.fileName());
  ASSERT_EQ(bar.LoadControlBar(files, 1, 0), 0);
  bar.ListPicture->setCurrentRow(1);
  EXPECT_EQ(host_.Caption(), QStringLiteral("notes.txt は未対応ファイルです"));
  bar.ListPicture->setCurrentRow(0);
  viewer_.shown.clear();
  Press("Play");
  PlayToStop();
  EXPECT_EQ(ShownWidths(), (std::vector<int>{11, 12}));
}

struct PlaceCase {
  const char* cx;
  const char* cy;
  int expectedX;  // in 1/640 of the screen; -1: the bar's right edge at the screen's
  int expectedY;  // in 1/480; -1: its bottom edge at the screen's
};

std::ostream& operator<<(std::ostream& out, const PlaceCase& c) { return out << c.cx << "," << c.cy; }

class BarPosition : public ControlBarTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(BarPosition, StoredPositionIsClampedToTheScreen) {
  const PlaceCase c = GetParam();
  SaveSettingText(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cx"), QString::fromLatin1(c.cx));
  SaveSettingText(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cy"), QString::fromLatin1(c.cy));
  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar(Pictures(2), 1, 0), 0);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const int x = c.expectedX < 0 ? screen.width() - bar.width() : c.expectedX * screen.width() / 640;
  const int y = c.expectedY < 0 ? screen.height() - bar.height() : c.expectedY * screen.height() / 480;
  EXPECT_EQ(bar.pos(), QPoint(x, y));
}

INSTANTIATE_TEST_SUITE_P(ControlBar, BarPosition,
                         ::testing::Values(PlaceCase{"1000", "-5", -1, 0}, PlaceCase{"-40", "2000", 0, -1},
                                           PlaceCase{"160", "120", 160, 120}, PlaceCase{"x", "", 0, 0}));

// Where the main window lies on the available screen area, as fractions of it.
struct OwnerCase {
  const char* name;
  double left, top, width, height;
  bool stored;  // a position of the bar is stored (160, 120)
};

std::ostream& operator<<(std::ostream& out, const OwnerCase& c) { return out << c.name; }

class BarBesideTheMainWindow : public ControlBarTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(BarBesideTheMainWindow, IsAToolWindowOfItPlacedWhereItHidesNothing) {
  const OwnerCase c = GetParam();
  if (c.stored) {
    SaveSettingText(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cx"), QStringLiteral("160"));
    SaveSettingText(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cy"), QStringLiteral("120"));
  }
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  QMainWindow main;
  main.setCentralWidget(new QWidget);
  main.setMenuBar(new QMenuBar);
  main.menuBar()->addMenu(QStringLiteral("ファイル(&F)"));
  main.setGeometry(area.x() + int(c.left * area.width()), area.y() + int(c.top * area.height()),
                   int(c.width * area.width()), int(c.height * area.height()));
  main.show();
  frmControl& bar = MakeBar(&main);
  ASSERT_EQ(bar.LoadControlBar(Pictures(2), 1, 0), 0);

  EXPECT_EQ(bar.windowType(), Qt::Tool);
  EXPECT_FALSE(bar.windowFlags() & Qt::WindowStaysOnTopHint);
  ASSERT_NE(bar.windowHandle(), nullptr);
  EXPECT_EQ(bar.windowHandle()->transientParent(), main.windowHandle());
  EXPECT_TRUE(area.contains(bar.frameGeometry()));
  const QRect frame = main.frameGeometry();
  if (c.stored) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(bar.pos(), QPoint(160 * screen.width() / 640, 120 * screen.height() / 480));
  } else if (frame.width() < area.width() / 2) {
    EXPECT_FALSE(bar.frameGeometry().intersects(frame));
    EXPECT_EQ(bar.frameGeometry().top(), frame.top());
  } else {
    // Over a main window that fills the screen, but never over its menu bar.
    EXPECT_EQ(bar.frameGeometry().right(), area.right());
    EXPECT_GE(bar.frameGeometry().top(), main.centralWidget()->mapToGlobal(QPoint(0, 0)).y());
  }
}

INSTANTIATE_TEST_SUITE_P(ControlBar, BarBesideTheMainWindow,
                         ::testing::Values(OwnerCase{"left", 0.05, 0.1, 0.3, 0.3, false},
                                           OwnerCase{"right", 0.65, 0.2, 0.3, 0.3, false},
                                           OwnerCase{"filling", 0.0, 0.0, 1.0, 1.0, false},
                                           OwnerCase{"stored", 0.05, 0.1, 0.3, 0.3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlBarTest, PositionAndRollStateAreKeptAcrossLoads) {
  SaveSettingText(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cx"), QStringLiteral("160"));
  SaveSettingText(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cy"), QStringLiteral("120"));
  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar(Pictures(2), 1, 0), 0);
  const int unrolled = bar.height();
  const QIcon downFace = bar.Button("RollUpDown")->icon();
  Press("RollUpDown");
  EXPECT_TRUE(bar.RolledUp());
  EXPECT_FALSE(bar.ListPicture->isVisible());
  EXPECT_LT(bar.height(), unrolled - bar.ListPicture->height() / 2);
  EXPECT_NE(bar.Button("RollUpDown")->icon().cacheKey(), downFace.cacheKey());
  bar.Unload();
  EXPECT_FALSE(bar.isVisible());
  EXPECT_EQ(GetSettingText(QStringLiteral("ControlBar"), QStringLiteral("RollUP")), QStringLiteral("True"));
  EXPECT_EQ(GetSettingText(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cx")), QStringLiteral("160"));
  EXPECT_EQ(GetSettingText(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cy")), QStringLiteral("120"));

  ASSERT_EQ(bar.LoadControlBar(Pictures(2), 1, 0), 0);
  EXPECT_TRUE(bar.RolledUp());
  Press("RollUpDown");
  EXPECT_FALSE(bar.RolledUp());
  EXPECT_TRUE(bar.ListPicture->isVisible());
  EXPECT_EQ(bar.height(), unrolled);
}

TEST_F(ControlBarTest, ArchiveMembersAreShownThroughTheTemporaryFolder) {
  UseArchivePlugin();
  frmControl& bar = MakeBar();
  const QString zip = Fixture("archives/fixtures.zip");
  ASSERT_EQ(bar.LoadControlBar({zip}, 1, 0), 0);
  EXPECT_TRUE(bar.IsArchive());
  EXPECT_EQ(bar.PluginIndex(), 1);
  ASSERT_EQ(bar.ListPicture->count(), 5);
  EXPECT_EQ(bar.ListPicture->item(3)->text(), QStringLiteral("sub/skimage-chelsea.png"));
  EXPECT_TRUE(host_.captions.contains(QStringLiteral("fixtures.zip ( 圧縮ファイル )")));
  // Only the archive plug-in is registered: the JPEG member cannot be shown.
  EXPECT_TRUE(viewer_.shown.empty());
  EXPECT_EQ(host_.Caption(), QStringLiteral("fixtures.zip - sixel-snake.jpg は未対応のファイル、または圧縮ファイルです"));
  EXPECT_FALSE(bar.Button("DeleteSelected")->isEnabled());

  bar.ListPicture->setCurrentRow(1);
  ASSERT_EQ(viewer_.shown.size(), 1u);
  EXPECT_EQ(viewer_.shown[0].title, QStringLiteral("fixtures.zip - afl-not_kitty.bmp"));
  EXPECT_EQ(viewer_.shown[0].width, 32);
  EXPECT_EQ(QDir(Temp()).entryList(QDir::Files), QStringList{QStringLiteral("~viewtmp.bmp")});

  Press("Play");
  PlayToStop();
  EXPECT_EQ(viewer_.shown.size(), 1u);
  EXPECT_EQ(bar.ListPicture->currentRow(), 4);

  bar.Unload();
  EXPECT_TRUE(plugins_->Item(1)->File().isEmpty());
}

TEST_F(ControlBarTest, APicturePreparedInTheShowLeavesTheCaptionOfTheShownOne) {
  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar(Pictures(3), 1, 0), 0);
  host_.SetCaption(QStringLiteral("p0.bmp ( 10×4 )"));
  insideDecode_ = [this] { host_.SetCaption(QStringLiteral("展開中 ( 480/512 )")); };
  Press("Play");
  Tick();
  ASSERT_EQ(viewer_.shown.size(), 1u);
  EXPECT_EQ(host_.Caption(), QStringLiteral("p0.bmp ( 10×4 )"));
  Press("Stop");
  Tick();
  EXPECT_EQ(viewer_.shown.size(), 1u);
  EXPECT_EQ(host_.Caption(), QStringLiteral("p0.bmp ( 10×4 )"));
}

TEST_F(ControlBarTest, ResetSPIClosesTheBarWhenNoPluginReadsTheArchive) {
  UseArchivePlugin();
  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar({Fixture("archives/fixtures.zip")}, 1, 0), 0);
  EXPECT_EQ(bar.ResetSPI(), 0);
  EXPECT_TRUE(bar.IsLoaded());
  EXPECT_EQ(bar.PluginIndex(), 1);
  plugins_->Remove(1);
  EXPECT_EQ(bar.ResetSPI(), -1);
  EXPECT_FALSE(bar.IsLoaded());
  EXPECT_FALSE(bar.isVisible());
}

TEST_F(ControlBarTest, UnloadDuringAMemberDecodeReleasesTheArchiveAfterIt) {
  UseArchivePlugin();
  frmControl& bar = MakeBar();
  const QString zip = Fixture("archives/fixtures.zip");
  ASSERT_EQ(bar.LoadControlBar({zip}, 1, 0), 0);
  QString heldInside;
  insideDecode_ = [&] {
    bar.Unload();
    heldInside = plugins_->Item(1)->File();
  };
  bar.ListPicture->setCurrentRow(1);
  EXPECT_EQ(heldInside, zip);
  EXPECT_TRUE(plugins_->Item(1)->File().isEmpty());
  EXPECT_TRUE(viewer_.shown.empty());
  EXPECT_FALSE(bar.IsLoaded());
}

TEST_F(ControlBarTest, ExtractsChosenMembersWithTheirFolders) {
  UseArchivePlugin();
  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar({Fixture("archives/fixtures.zip")}, 1, 0), 0);
  const QString target = Work("out");
  ASSERT_TRUE(QDir().mkpath(target));
  bar.ListPicture->clearSelection();
  bar.ListPicture->item(1)->setSelected(true);
  bar.ListPicture->item(3)->setSelected(true);
  Press("ExtractSelected");  // the choice is cancelled
  EXPECT_TRUE(QDir(target).isEmpty());

  chosenFolder_ = target;
  Press("ExtractSelected");
  EXPECT_TRUE(QFile::exists(target + "/afl-not_kitty.bmp"));
  EXPECT_TRUE(QFile::exists(target + "/sub/skimage-chelsea.png"));
  EXPECT_FALSE(QFile::exists(target + "/readme.txt"));
  EXPECT_EQ(host_.Caption(), QStringLiteral("2 個のファイルを %1 に解凍しました").arg(target));

  // The two already there are asked about; answered No, they keep what they hold.
  QFile mark(target + "/afl-not_kitty.bmp");
  ASSERT_TRUE(mark.open(QIODevice::WriteOnly | QIODevice::Truncate));
  mark.close();
  host_.overwriteQuestions.clear();
  Press("ExtractAll");
  EXPECT_EQ(host_.overwriteQuestions,
            (QStringList{target + "/afl-not_kitty.bmp", target + "/sub/skimage-chelsea.png"}));
  EXPECT_EQ(QFileInfo(target + "/afl-not_kitty.bmp").size(), 0);
  EXPECT_TRUE(QFile::exists(target + "/readme.txt"));
  EXPECT_TRUE(QFile::exists(target + "/sub/go-video-005.gray.gif"));
  EXPECT_EQ(QFileInfo(target + "/sixel-snake.jpg").size(), 39948);
  EXPECT_TRUE(host_.Caption().endsWith(QStringLiteral(" (2 個は上書きしませんでした)")));

  host_.overwriteAnswer = kOverwriteYesToAll;
  host_.overwriteQuestions.clear();
  Press("ExtractAll");
  EXPECT_EQ(host_.overwriteQuestions.size(), 1);  // the first file already there; the rest follow the answer
  EXPECT_GT(QFileInfo(target + "/afl-not_kitty.bmp").size(), 0);
}

TEST_F(ControlBarTest, ConvertsSelectedFilesIntoTheChosenFolder) {
  CurrentConvertSettings() = ConvertSettings{};
  CurrentConvertSettings().SaveType1 = 1;  // PNG for full colour
  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar(Pictures(3), 1, 0), 0);
  const QString target = Work("out");
  bar.ListPicture->clearSelection();
  bar.ListPicture->item(0)->setSelected(true);
  bar.ListPicture->item(2)->setSelected(true);
  chosenFolder_ = target;
  Press("ConvertSelected");
  EXPECT_EQ(QDir(target).entryList(QDir::Files), (QStringList{"p0.png", "p2.png"}));
  EXPECT_TRUE(host_.Caption().startsWith(QStringLiteral("コンバート終了(")));
}

TEST_F(ControlBarTest, ConvertsArchiveMembersThroughCopiesThatAreRemoved) {
  CurrentConvertSettings() = ConvertSettings{};
  UseArchivePlugin();
  frmControl& bar = MakeBar();
  ASSERT_EQ(bar.LoadControlBar({Fixture("archives/fixtures.zip")}, 1, 0), 0);
  const QString target = Work("out");
  chosenFolder_ = target;
  Press("ConvertAll");
  // Only the BMP member can be read without further plug-ins.
  EXPECT_EQ(QDir(target).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
            QStringList{"afl-not_kitty.bmp"});
  EXPECT_EQ(QDir(Temp()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot), QStringList{});
  EXPECT_TRUE(bar.isEnabled());
}

TEST_F(ControlBarTest, DeletesSelectedFilesOnlyAfterYes) {
  // A user whose data folder does not exist yet still gets a trash of their own.
  const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", Bytes(Work("data")));
  frmControl& bar = MakeBar();
  const QStringList files = Pictures(3);
  ASSERT_EQ(bar.LoadControlBar(files, 1, 0), 0);
  bar.ListPicture->setCurrentRow(2, QItemSelectionModel::NoUpdate);
  bar.ListPicture->clearSelection();
  EXPECT_FALSE(bar.Button("DeleteSelected")->isEnabled());
  bar.ListPicture->item(0)->setSelected(true);
  bar.ListPicture->item(2)->setSelected(true);
  ASSERT_TRUE(bar.Button("DeleteSelected")->isEnabled());

  host_.answer = MessageAnswer::No;
  Press("DeleteSelected");
  EXPECT_EQ(host_.messages, QStringList{QStringLiteral("選択した 2 個のファイルをごみ箱に移動します。よろしいですか？")});
  EXPECT_TRUE(QFile::exists(files[0]) && QFile::exists(files[2]));
  EXPECT_EQ(bar.ListPicture->count(), 3);

  host_.answer = MessageAnswer::Yes;
  Press("DeleteSelected");
  EXPECT_FALSE(QFile::exists(files[0]));
  EXPECT_TRUE(QFile::exists(files[1]));
  EXPECT_FALSE(QFile::exists(files[2]));
  ASSERT_EQ(bar.ListPicture->count(), 1);
  EXPECT_EQ(bar.EntryPath(0), files[1]);
  // The current entry went: the bar steps on from where its list stands.
  EXPECT_EQ(bar.ListPicture->currentRow(), 0);
  EXPECT_EQ(bar.List().Current(), 0);
  // The files went to the user's trash, from where they can be taken back.
  EXPECT_TRUE(QFile::exists(Work("data/Trash/files/p0.bmp")));
  EXPECT_TRUE(QFile::exists(Work("data/Trash/files/p2.bmp")));
  EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath("files")));
  qputenv("XDG_DATA_HOME", dataHome);
}

TEST(ViewBitmap, ThirtyTwoBitPicturesAreRewrittenWithTwentyFourBits) {
  QTemporaryDir dir;
  const QString deep = dir.filePath("deep.bmp");
  const QString plain = dir.filePath("plain.bmp");
  WriteBmp(deep, 3, 32);
  WriteBmp(plain, 3, 24);
  QFile plainFile(plain);
  ASSERT_TRUE(plainFile.open(QIODevice::ReadOnly));
  const QByteArray plainBytes = plainFile.readAll();
  plainFile.close();

  ASSERT_TRUE(DropFourthByte(deep));
  ASSERT_TRUE(DropFourthByte(plain));
  EXPECT_EQ(IsRealBITMAPFILE(Bytes(deep).constData()), 24);
  SplitDib dib{};
  ASSERT_EQ(LoadBITMAPFILE(Bytes(deep).constData(), &dib), 0);
  const auto* bits = static_cast<const uint8_t*>(dib.bits);
  // Row stride 12 in, 12 out (3 pixels x 3 bytes, padded); source pixel bytes are offsets.
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 3; ++x) {
      for (int b = 0; b < 3; ++b) EXPECT_EQ(bits[y * 12 + x * 3 + b], y * 12 + x * 4 + b) << y << "," << x;
    }
  }
  LocalFree(dib.bits);
  LocalFree(dib.header);

  ASSERT_TRUE(plainFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(plainFile.readAll(), plainBytes);
}

}  // namespace
