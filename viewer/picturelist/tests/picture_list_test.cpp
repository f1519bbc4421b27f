#include "picture_list.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <map>
#include <vector>

#include "picture_pipeline.h"
#include "view_bitmap.h"
#include "viewer_host.h"
#include "viewer_settings.h"
#include "viewer_test_support.h"

using namespace vistelle;

namespace {

struct Shown {
  QString title;
  uint32_t time;
};

class RecordingViewer final : public PictureViewer {
 public:
  explicit RecordingViewer(const uint32_t& clock) : clock_(clock) {}
  std::vector<Shown> shown;
  int32_t ViewPicture(const QString&, int32_t, int32_t, const QString& title) override {
    shown.push_back({title, clock_});
    return 0;
  }

 private:
  const uint32_t& clock_;
};

// The window as the list sees it: the rows it was told to make current and how often the show
// was stopped.
class RecordingObserver final : public PictureListObserver {
 public:
  std::vector<int> currents;
  int stops = 0;
  int selectionClears = 0;
  int closes = 0;
  void CurrentChanged(int row) override { currents.push_back(row); }
  void Stopped() override { ++stops; }
  void SelectionCleared() override { ++selectionClears; }
  void Closed() override { ++closes; }
};

class PictureListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    CurrentGeneralSettings() = GeneralSettings{};
    host_.answer = MessageAnswer::No;
    SetHost(&host_);
    PictureListServices services;
    services.clock = [this] { return now_; };
    services.plugins = [] { return nullptr; };
    services.decoderBusy = [this] { return decoderBusy_; };
    services.tempFolder = [this] { return temp_.path() + QStringLiteral("/"); };
    // Decoding costs decodeMs_ on the clock; a file named in results_ gives that result.
    services.convertToBitmap = [this](const QString& source, const QString& target) {
      decoded_.push_back(source);
      EXPECT_EQ(target, ViewBitmapPath(temp_.path() + QStringLiteral("/")));
      now_ += decodeMs_;
      if (insideDecode_) insideDecode_();
      const auto found = results_.find(source);
      return found == results_.end() ? int32_t{kConvertDone} : found->second;
    };
    list_ = std::make_unique<PictureList>(viewer_, observer_, std::move(services));
  }
  void TearDown() override {
    list_.reset();
    SetHost(nullptr);
  }

  // Files p0 ... (the decoder never reads them).
  static QStringList Files(int count) {
    QStringList files;
    for (int i = 0; i < count; ++i) files << QStringLiteral("/pictures/p%1.jpg").arg(i);
    return files;
  }
  void Tick() {
    now_ += PictureList::kTickInterval;
    list_->Tick();
  }
  void PlayToStop(int limit = 200) {
    for (int i = 0; i < limit && list_->PlayMode() != PictureList::kStopped; ++i) Tick();
  }
  QStringList ShownTitles() const {
    QStringList titles;
    for (const Shown& s : viewer_.shown) titles << s.title;
    return titles;
  }

  QTemporaryDir temp_;
  FakeHost host_;
  uint32_t now_ = 100000;
  uint32_t decodeMs_ = 0;
  bool decoderBusy_ = false;
  std::function<void()> insideDecode_;
  std::map<QString, int32_t> results_;
  QStringList decoded_;
  RecordingViewer viewer_{now_};
  RecordingObserver observer_;
  std::unique_ptr<PictureList> list_;
};

TEST_F(PictureListTest, LoadListsFilesByNameAndShowsTheFirst) {
  QStringList files = Files(3);
  files.insert(1, QString());  // blank paths are left out
  ASSERT_EQ(list_->Load(files, 1, 0), 0);
  ASSERT_EQ(list_->Count(), 3);
  EXPECT_EQ(list_->Entries()[1].text, QStringLiteral("p1.jpg"));
  EXPECT_EQ(list_->Entries()[1].path, QStringLiteral("/pictures/p1.jpg"));
  EXPECT_EQ(list_->Entries()[1].member, 0);
  EXPECT_EQ(ShownTitles(), QStringList{QStringLiteral("p0.jpg")});
  EXPECT_EQ(observer_.currents, std::vector<int>{0});
  EXPECT_EQ(list_->Current(), 0);
  EXPECT_EQ(list_->EntryPath(3), QString());

  // A single path no plug-in takes is one picture, read without one.
  ASSERT_EQ(list_->Load({QStringLiteral("/pictures/one.bmp")}, 1, 0), 0);
  EXPECT_EQ(list_->Count(), 1);
  EXPECT_EQ(observer_.closes, 1);
  EXPECT_EQ(list_->Load({}, 1, 0), -1);
  EXPECT_FALSE(list_->IsLoaded());
}

struct TimingCase {
  int16_t slideShowTime;
  uint32_t decodeMs;
  uint32_t start;         // the clock when the show starts (near the wrap)
  uint32_t expectedGap;   // between two slide-show pictures
};

std::ostream& operator<<(std::ostream& out, const TimingCase& c) {
  return out << "interval " << c.slideShowTime << " decode " << c.decodeMs << " from " << c.start;
}

class SlideShowTiming : public PictureListTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(SlideShowTiming, PicturesFollowTheIntervalOrTheirDecoding) {
  const TimingCase c = GetParam();
  CurrentGeneralSettings().SlideShowTime = c.slideShowTime;
  now_ = c.start;
  ASSERT_EQ(list_->Load(Files(4), 1, 0), 0);
  decodeMs_ = c.decodeMs;
  decoded_.clear();
  list_->Play(PictureList::kForward);
  PlayToStop();
  ASSERT_EQ(ShownTitles(), (QStringList{"p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg"}));
  EXPECT_EQ(decoded_.size(), 3) << "every entry is decoded once";
  EXPECT_EQ(viewer_.shown[2].time - viewer_.shown[1].time, c.expectedGap);
  EXPECT_EQ(viewer_.shown[3].time - viewer_.shown[2].time, c.expectedGap);
  EXPECT_EQ(list_->Current(), 3);
  EXPECT_EQ(list_->PlayMode(), PictureList::kStopped);
}

// Ticks come every 100 ms; a picture is shown on the first tick at which more than the
// interval has passed since the last one and it is decoded. A negative interval counts as 0.
INSTANTIATE_TEST_SUITE_P(PictureList, SlideShowTiming,
                         ::testing::Values(TimingCase{500, 200, 100000, 600}, TimingCase{500, 0, 100000, 600},
                                           TimingCase{500, 700, 100000, 900}, TimingCase{1500, 200, 100000, 1600},
                                           TimingCase{500, 200, 0xFFFFFF00u, 600}, TimingCase{-5, 0, 100000, 200}));

struct RunCase {
  int32_t mode;
  int startRow;
  QStringList titles;  // shown after the start, in order
  int endRow;
};

std::ostream& operator<<(std::ostream& out, const RunCase& c) { return out << c.mode << " from " << c.startRow; }

class SlideShowRun : public PictureListTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(SlideShowRun, RunsToTheEndAndStops) {
  const RunCase c = GetParam();
  ASSERT_EQ(list_->Load(Files(4), 1, 0), 0);
  list_->Choose(c.startRow);
  viewer_.shown.clear();
  observer_.stops = 0;
  list_->Play(c.mode);
  EXPECT_EQ(observer_.selectionClears, 1);
  PlayToStop();
  EXPECT_EQ(ShownTitles(), c.titles);
  EXPECT_EQ(list_->Current(), c.endRow);
  EXPECT_EQ(observer_.stops, 1);
  Tick();
  EXPECT_EQ(viewer_.shown.size(), static_cast<size_t>(c.titles.size()));
}

INSTANTIATE_TEST_SUITE_P(
    PictureList, SlideShowRun,
    ::testing::Values(RunCase{PictureList::kForward, 0, {"p1.jpg", "p2.jpg", "p3.jpg"}, 3},
                      RunCase{PictureList::kFastForward, 1, {"p2.jpg", "p3.jpg"}, 3},
                      RunCase{PictureList::kBackward, 3, {"p2.jpg", "p1.jpg", "p0.jpg"}, 0},
                      RunCase{PictureList::kFastBackward, 2, {"p1.jpg", "p0.jpg"}, 0},
                      RunCase{PictureList::kForward, 3, {}, 3}, RunCase{PictureList::kBackward, 0, {}, 0}));

TEST_F(PictureListTest, FastStepsNeitherWaitNorPrepare) {
  CurrentGeneralSettings().SlideShowTime = 5000;
  ASSERT_EQ(list_->Load(Files(3), 1, 0), 0);
  list_->Play(PictureList::kFastForward);
  Tick();
  Tick();
  EXPECT_EQ(ShownTitles(), (QStringList{"p0.jpg", "p1.jpg", "p2.jpg"}));
  EXPECT_EQ(observer_.currents, (std::vector<int>{0, 1, 2}));
}

TEST_F(PictureListTest, PreparedPictureKeepsItsRowWhicheverWayTheShowRunsNow) {
  ASSERT_EQ(list_->Load(Files(3), 1, 0), 0);
  list_->Choose(1);
  viewer_.shown.clear();
  list_->Play(PictureList::kForward);
  Tick();  // prepares p2
  list_->Play(PictureList::kBackward);
  for (int i = 0; i < 6; ++i) Tick();
  EXPECT_EQ(ShownTitles(), QStringList{QStringLiteral("p2.jpg")});
  EXPECT_EQ(list_->Current(), 2);
  EXPECT_EQ(observer_.currents, (std::vector<int>{0, 2}));
}

TEST_F(PictureListTest, ChoosingAnEntryDropsThePreparedPicture) {
  ASSERT_EQ(list_->Load(Files(4), 1, 0), 0);
  list_->Play(PictureList::kForward);
  Tick();  // p1 waits in the temporary file
  list_->Choose(3);
  EXPECT_EQ(ShownTitles().back(), QStringLiteral("p3.jpg"));
  list_->Play(PictureList::kBackward);
  decoded_.clear();
  for (int i = 0; i < 10; ++i) Tick();
  // p2 is decoded again: the file holds p3 now, not the p1 prepared before.
  ASSERT_GE(decoded_.size(), 1);
  EXPECT_EQ(decoded_.front(), QStringLiteral("/pictures/p2.jpg"));
  ASSERT_GE(ShownTitles().size(), 3);
  EXPECT_EQ(ShownTitles()[2], QStringLiteral("p2.jpg"));
}

TEST_F(PictureListTest, TickWaitsForEveryDecodeAndCountsAsBusy) {
  ASSERT_EQ(list_->Load(Files(3), 1, 0), 0);
  decoded_.clear();
  list_->Play(PictureList::kFastForward);
  decoderBusy_ = true;  // the main window is decoding a picture of its own
  Tick();
  EXPECT_TRUE(decoded_.isEmpty());
  decoderBusy_ = false;
  std::vector<bool> busyInside;
  insideDecode_ = [&] {
    busyInside.push_back(list_->Busy());
    list_->Tick();  // from a message run inside the decode
  };
  Tick();
  EXPECT_EQ(decoded_.size(), 1);
  EXPECT_EQ(busyInside, std::vector<bool>{true});
  EXPECT_FALSE(list_->Busy());
  // A show of the entry lets events run first; a tick then waits too.
  insideDecode_ = nullptr;
  host_.onProcessEvents = [this] { list_->Tick(); };
  list_->Choose(0);
  EXPECT_EQ(decoded_.size(), 2);
}

TEST_F(PictureListTest, AReloadWhileAPictureIsPreparedForgetsIt) {
  ASSERT_EQ(list_->Load(Files(3), 1, 0), 0);
  const uint64_t first = list_->Generation();
  list_->Play(PictureList::kForward);
  // The list is replaced from inside the decode (a drop onto the main window, say).
  insideDecode_ = [this] {
    insideDecode_ = nullptr;
    list_->Load({QStringLiteral("/other/q0.jpg"), QStringLiteral("/other/q1.jpg")}, 1, 0);
  };
  Tick();
  EXPECT_EQ(list_->Generation(), first + 2) << "an unload and a load";
  EXPECT_EQ(list_->PlayMode(), PictureList::kStopped);
  ASSERT_EQ(list_->Count(), 2);
  decoded_.clear();
  list_->Play(PictureList::kForward);
  for (int i = 0; i < 10; ++i) Tick();
  // The old list's decode left no prepared picture behind: q1 is decoded before it is shown.
  EXPECT_EQ(decoded_, QStringList{QStringLiteral("/other/q1.jpg")});
  EXPECT_EQ(ShownTitles().back(), QStringLiteral("q1.jpg"));
  EXPECT_FALSE(ShownTitles().contains(QStringLiteral("p1.jpg")));
}

TEST_F(PictureListTest, UnloadInsideAShowIgnoresItsResult) {
  ASSERT_EQ(list_->Load(Files(3), 1, 0), 0);
  viewer_.shown.clear();
  insideDecode_ = [this] { list_->Unload(); };
  list_->Choose(2);
  EXPECT_TRUE(viewer_.shown.empty());
  EXPECT_FALSE(list_->IsLoaded());
  EXPECT_EQ(list_->Count(), 0);
  EXPECT_EQ(list_->Current(), -1);
}

struct FailureCase {
  int32_t result;
  const char* caption;  // on a click; "" leaves the caption alone
};

class FailedEntry : public PictureListTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedEntry, IsNamedOnAClickAndPassedOverInTheShow) {
  const FailureCase c = GetParam();
  results_[QStringLiteral("/pictures/p1.jpg")] = c.result;
  ASSERT_EQ(list_->Load(Files(3), 1, 0), 0);
  list_->Choose(1);
  EXPECT_EQ(host_.Caption(), QString::fromUtf8(c.caption));
  EXPECT_EQ(ShownTitles(), QStringList{QStringLiteral("p0.jpg")});
  list_->Choose(0);
  viewer_.shown.clear();
  list_->Play(PictureList::kForward);
  PlayToStop();
  EXPECT_EQ(ShownTitles(), QStringList{QStringLiteral("p2.jpg")});
}

INSTANTIATE_TEST_SUITE_P(PictureList, FailedEntry,
                         ::testing::Values(FailureCase{kConvertUnsupported, "p1.jpg は未対応ファイルです"},
                                           FailureCase{kConvertArchiveBase + 1, "p1.jpg は圧縮ファイルです"},
                                           FailureCase{kConvertNotSaved, "p1.jpg は未対応ファイルです"}));

TEST_F(PictureListTest, StepsStopAtTheEndsAndAlwaysPressStop) {
  ASSERT_EQ(list_->Load(Files(2), 1, 0), 0);
  observer_.stops = 0;
  list_->Play(PictureList::kForward);
  list_->StepBy(-1);
  EXPECT_EQ(list_->Current(), 0);
  EXPECT_EQ(list_->PlayMode(), PictureList::kStopped);
  list_->StepEntry(5);  // any forward step is one entry
  EXPECT_EQ(list_->Current(), 1);
  list_->StepBy(1);
  EXPECT_EQ(list_->Current(), 1);
  EXPECT_EQ(ShownTitles(), (QStringList{"p0.jpg", "p1.jpg"}));
  EXPECT_EQ(observer_.stops, 3);
  list_->Unload();
  list_->StepEntry(-1);
  EXPECT_EQ(observer_.stops, 3);
}

struct VirtualCase {
  int32_t x, y;
  QPoint expected;  // on a 1280×960 screen at 100,50 for a 200×100 bar
};

TEST(BarPlace, StoredPlacesAreScaledAndKeptOnTheScreen) {
  const QRect screen(100, 50, 1280, 960);
  const QSize bar(200, 100);
  const VirtualCase cases[] = {
      {160, 120, {100 + 320, 50 + 240}}, {0, 0, {100, 50}},
      {640, 480, {100 + 1280 - 200, 50 + 960 - 100}}, {1000, -5, {100 + 1280 - 200, 50}},
      {-40, 2000, {100, 50 + 960 - 100}},
  };
  for (const VirtualCase& c : cases) {
    EXPECT_EQ(PlaceFromVirtual(c.x, c.y, screen, bar), c.expected) << c.x << "," << c.y;
  }
  // What is stored comes back to the same place.
  EXPECT_EQ(VirtualFromPlace({100 + 320, 50 + 240}, screen), QPoint(160, 120));
  EXPECT_EQ(VirtualFromPlace({100, 50}, QRect(100, 50, 0, 0)), QPoint(0, 0)) << "an empty screen divides by 1";
}

struct BesideCase {
  const char* name;
  QRect owner;
  QPoint expected;
};

TEST(BarPlace, BesideTheMainWindowWhereItHidesNothing) {
  const QRect area(0, 0, 1600, 1200);
  const QSize bar(300, 200);
  const BesideCase cases[] = {
      {"right of it", {100, 100, 400, 300}, {100 + 400 + 8, 100}},
      {"left of it", {1100, 150, 400, 300}, {1100 - 8 - 300, 150}},
      {"over a full-screen window, below its menu", {0, 0, 1600, 1200}, {1300, 40}},
      {"kept inside at the bottom", {100, 1100, 400, 300}, {508, 1000}},
  };
  for (const BesideCase& c : cases) {
    EXPECT_EQ(PlaceBeside(c.owner, bar, area, 8, 40), c.expected) << c.name;
  }
  EXPECT_EQ(PlaceBeside({0, 0, 1600, 1200}, bar, area, 8, std::nullopt), QPoint(1300, 0));
}

}  // namespace
