#include "decode_ahead.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "CollectionSusie.h"
#include "archive_member.h"
#include "picture_list.h"
#include "picture_pipeline.h"
#include "plugin_gate.h"
#include "view_bitmap.h"
#include "viewer_host.h"
#include "viewer_settings.h"
#include "viewer_test_support.h"

using namespace vistelle;

namespace {

using namespace std::chrono_literals;

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// Polls `done` for up to `limit`.
template <class Done>
bool Eventually(Done&& done, std::chrono::milliseconds limit = 10s) {
  for (auto waited = 0ms; waited < limit; waited += 5ms) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

AheadEntry File(const char* name) { return {QString::fromLatin1(name), {}, 0}; }

// A decoder that writes the entry's name into the file; an entry named "slow..." turns its
// progress callback until it is told to stop or released, holding the plug-in gate as a
// plug-in call would.
struct FakeDecoder {
  std::atomic<int> calls{0};
  std::atomic<int> stopsSeen{0};
  std::atomic<bool> release{false};
  std::atomic<bool> inside{false};

  AheadDecoder Make() {
    return [this](const AheadEntry& entry, const QString& target, SpiProgressCallback progress) -> int32_t {
      ++calls;
      if (entry.path.startsWith(QLatin1String("bad"))) return kConvertUnsupported;
      // As a plug-in object's member: gives up waiting for the gate once the work is stopped.
      if (entry.path.startsWith(QLatin1String("gated"))) {
        const PluginGateLock gate(PluginGateLock::kMayGiveUp);
      }
      if (entry.path.startsWith(QLatin1String("slow"))) {
        const PluginGateLock gate;
        inside = true;
        while (!release) {
          if (progress(1, 2, 0) != 0) {
            ++stopsSeen;
            inside = false;
            return -1;
          }
          std::this_thread::sleep_for(1ms);
        }
        inside = false;
      }
      QFile file(target);
      if (!file.open(QIODevice::WriteOnly)) return kConvertNotSaved;
      file.write(entry.path.toUtf8());
      return kConvertDone;
    };
  }
};

class DecodeAheadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.isValid()); }
  QString Folder() const { return temp_.path() + QStringLiteral("/ahead/"); }
  QString Target() const { return temp_.path() + QStringLiteral("/~viewtmp.bmp"); }
  QStringList FilesInFolder() const { return QDir(Folder()).entryList(QDir::Files); }

  QTemporaryDir temp_;
  FakeDecoder fake_;
};

TEST_F(DecodeAheadTest, PreparesTheWantedEntriesAndHandsEachOutOnce) {
  DecodeAhead ahead(fake_.Make(), Folder());
  ahead.Want({File("a"), File("b"), File("c")});
  ASSERT_TRUE(Eventually([&] { return ahead.Ready().size() == 2; }));
  EXPECT_EQ(ahead.Ready(), (std::vector<AheadEntry>{File("a"), File("b")})) << "only the first two count";
  EXPECT_EQ(FilesInFolder().size(), 2);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fake_.calls, 2);

  {
    QFile shown(Target());
    ASSERT_TRUE(shown.open(QIODevice::WriteOnly));
    shown.write("the picture shown before");
  }
  EXPECT_TRUE(ahead.Take(File("b"), Target()));
  EXPECT_EQ(ReadAll(Target()), "b");
  EXPECT_TRUE(Eventually([&] { return FilesInFolder().size() == 1; })) << "the file it replaced goes too";
  EXPECT_FALSE(ahead.Take(File("b"), Target())) << "handed out already";
  EXPECT_FALSE(ahead.Take(File("c"), Target()));
  EXPECT_EQ(ahead.Ready(), std::vector<AheadEntry>{File("a")});
}

TEST_F(DecodeAheadTest, WhatIsNoLongerWantedIsDroppedAndTheFolderGoesAtTheEnd) {
  {
    DecodeAhead ahead(fake_.Make(), Folder());
    ahead.Want({File("a"), File("b")});
    ASSERT_TRUE(Eventually([&] { return ahead.Ready().size() == 2; }));
    ahead.Want({File("b"), File("c")});
    ASSERT_TRUE(Eventually([&] { return ahead.Ready().size() == 2; }));
    EXPECT_EQ(ahead.Ready(), (std::vector<AheadEntry>{File("b"), File("c")}));
    EXPECT_EQ(FilesInFolder().size(), 2) << "a's file went with it";
    EXPECT_EQ(fake_.calls, 3) << "b was not decoded again";
    ahead.Want({});
    EXPECT_TRUE(ahead.Ready().empty());
    EXPECT_TRUE(FilesInFolder().isEmpty());
    ahead.Want({File("d")});
    ASSERT_TRUE(Eventually([&] { return ahead.Ready().size() == 1; }));
  }
  EXPECT_FALSE(QFileInfo::exists(Folder()));
}

TEST_F(DecodeAheadTest, ARunningDecodeThatIsNoLongerWantedStops) {
  DecodeAhead ahead(fake_.Make(), Folder());
  ahead.Want({File("slow"), File("b")});
  ASSERT_TRUE(Eventually([&] { return fake_.inside.load(); }));
  ahead.Want({File("b")});
  ASSERT_TRUE(Eventually([&] { return ahead.Ready().size() == 1; }));
  EXPECT_EQ(fake_.stopsSeen, 1);
  EXPECT_EQ(ahead.Ready(), std::vector<AheadEntry>{File("b")});
  EXPECT_FALSE(ahead.Take(File("slow"), Target()));
}

TEST_F(DecodeAheadTest, TakeWaitsForTheRunningDecodeOfItsEntry) {
  DecodeAhead ahead(fake_.Make(), Folder());
  ahead.Want({File("slow")});
  ASSERT_TRUE(Eventually([&] { return fake_.inside.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    fake_.release = true;
  });
  EXPECT_TRUE(ahead.Take(File("slow"), Target()));
  releaser.join();
  EXPECT_EQ(ReadAll(Target()), "slow");
}

TEST_F(DecodeAheadTest, TheViewersThreadGetsThePluginsAtOnceAndTheDecodeIsTriedAgain) {
  DecodeAhead ahead(fake_.Make(), Folder());
  ahead.Want({File("slow")});
  ASSERT_TRUE(Eventually([&] { return fake_.inside.load(); }));
  const auto start = std::chrono::steady_clock::now();
  {
    const PluginGateLock gate;  // as any plug-in object member on this thread
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(fake_.stopsSeen, 1);
    fake_.release = true;
  }
  ASSERT_TRUE(Eventually([&] { return ahead.Ready().size() == 1; }));
  EXPECT_EQ(fake_.calls, 2);
}

TEST_F(DecodeAheadTest, EndsWhileTheViewersThreadHoldsThePlugins) {
  // An unload from a message run inside one of the viewer's own plug-in calls.
  auto ahead = std::make_unique<DecodeAhead>(fake_.Make(), Folder());
  const PluginGateLock gate;
  ahead->Want({File("gated")});
  ASSERT_TRUE(Eventually([&] { return fake_.calls == 1; }));
  ahead.reset();
  EXPECT_FALSE(QFileInfo::exists(Folder()));
}

TEST_F(DecodeAheadTest, AFailedEntryWaitsUntilItIsWantedAnew) {
  DecodeAhead ahead(fake_.Make(), Folder());
  ahead.Want({File("bad"), File("b")});
  ASSERT_TRUE(Eventually([&] { return ahead.Ready().size() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fake_.calls, 2);
  ahead.Want({File("b")});
  ahead.Want({File("bad"), File("b")});
  ASSERT_TRUE(Eventually([&] { return fake_.calls == 3; }));
  EXPECT_FALSE(ahead.Take(File("bad"), Target()));
}

// ---- The list with a decoder ahead ---------------------------------------------------------

class QuietHost final : public Host {
 public:
  QString caption;
  void SetCaption(const QString& text) override { caption = text; }
  QString Caption() const override { return caption; }
  void ProcessEvents() override {}
  bool AppRunning() const override { return true; }
  MessageAnswer ShowMessage(const QString&, MessageIcon, MessageButtons, const QString&) override {
    return MessageAnswer::No;
  }
  OverwriteAnswer AskOverwriteQuestion(const QString&) override { return kOverwriteNo; }
  void OpenTextFile(const QString&) override {}
  void Beep() override {}
};

class ContentViewer final : public PictureViewer {
 public:
  QStringList titles;
  QList<QByteArray> contents;
  int32_t ViewPicture(const QString& file, int32_t, int32_t, const QString& title) override {
    titles << title;
    contents << ReadAll(file);
    return 0;
  }
};

class ListAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    SetHost(&host_);
    // Every reading of the clock is more than a slide-show interval after the one before.
    PictureListServices services = DefaultPictureListServices([this] { return now_ += 600; });
    services.plugins = [] { return nullptr; };
    services.tempFolder = [this] { return temp_.path() + QStringLiteral("/"); };
    // The list's own decoder writes what the one ahead writes, and counts.
    services.convertToBitmap = [this](const QString& source, const QString& target) {
      decodedHere_ << source;
      QFile file(target);
      if (!file.open(QIODevice::WriteOnly)) return int32_t{kConvertNotSaved};
      file.write(source.toUtf8());
      return int32_t{kConvertDone};
    };
    services.aheadDecoder = [this](CollectionSusie*, const QString&) { return fake_.Make(); };
    list_ = std::make_unique<PictureList>(viewer_, observer_, std::move(services));
  }
  void TearDown() override {
    list_.reset();
    SetHost(nullptr);
  }
  void WaitForReady(size_t count) {
    ASSERT_NE(list_->Ahead(), nullptr);
    ASSERT_TRUE(Eventually([&] { return list_->Ahead()->Ready().size() == count; }));
  }

  QTemporaryDir temp_;
  QuietHost host_;
  uint32_t now_ = 0;
  FakeDecoder fake_;
  PictureListObserver observer_;
  ContentViewer viewer_;
  QStringList decodedHere_;
  std::unique_ptr<PictureList> list_;
};

TEST_F(ListAheadTest, StepsShowWhatWasDecodedAheadAndWantTheNextOnes) {
  ASSERT_EQ(list_->Load({"p0", "p1", "p2", "p3"}, 1, 0), 0);
  WaitForReady(1);
  EXPECT_EQ(list_->Ahead()->Ready(), std::vector<AheadEntry>{File("p1")});
  list_->StepBy(1);
  EXPECT_EQ(viewer_.titles.back(), QStringLiteral("p1"));
  EXPECT_EQ(viewer_.contents.back(), "p1");
  EXPECT_EQ(decodedHere_, QStringList{"p0"}) << "p1 came from the thread";
  WaitForReady(2);
  EXPECT_EQ(list_->Ahead()->Ready(), (std::vector<AheadEntry>{File("p2"), File("p0")}));

  // Stepping back wants the entry before first.
  list_->StepBy(-1);
  EXPECT_EQ(viewer_.contents.back(), "p0");
  WaitForReady(1);
  EXPECT_EQ(list_->Ahead()->Ready(), std::vector<AheadEntry>{File("p1")}) << "p2 is no neighbour any more";

  // A choice far away is decoded by the list itself; then its neighbours are wanted.
  list_->Choose(3);
  EXPECT_EQ(viewer_.contents.back(), "p3");
  EXPECT_EQ(decodedHere_, (QStringList{"p0", "p3"}));
  WaitForReady(1);
  EXPECT_EQ(list_->Ahead()->Ready(), std::vector<AheadEntry>{File("p2")});

  list_->Unload();
  EXPECT_EQ(list_->Ahead(), nullptr);
  EXPECT_EQ(QDir(temp_.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{});
}

TEST_F(ListAheadTest, TheSlideShowTakesItsNextPictureFromTheThread) {
  CurrentGeneralSettings() = GeneralSettings{};
  ASSERT_EQ(list_->Load({"p0", "p1", "p2"}, 1, 0), 0);
  WaitForReady(1);
  list_->Play(PictureList::kForward);
  for (int i = 0; i < 40 && list_->PlayMode() != PictureList::kStopped; ++i) {
    // The thread gets a moment to prepare what the next tick may take.
    if (list_->Ahead()) Eventually([&] { return !list_->Ahead()->Ready().empty(); }, 200ms);
    list_->Tick();
  }
  EXPECT_EQ(viewer_.titles, (QStringList{"p0", "p1", "p2"}));
  EXPECT_EQ(viewer_.contents, (QList<QByteArray>{"p0", "p1", "p2"}));
  EXPECT_EQ(decodedHere_, QStringList{"p0"});
}

// ---- The program's decoder ahead -----------------------------------------------------------

class PluginAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    plugins_ = std::make_unique<CollectionSusie>();
    plugins_->AddSPI(QStringLiteral(VISTELLE_PLUGIN_DIR "/"));
    ASSERT_GT(plugins_->count(), 0);
    SetPlugins(plugins_.get());
  }
  void TearDown() override {
    SetPlugins(nullptr);
    plugins_.reset();
  }
  QString Path(const char* name) const { return temp_.path() + QLatin1Char('/') + QString::fromLatin1(name); }

  QTemporaryDir temp_;
  std::unique_ptr<CollectionSusie> plugins_;
};

TEST_F(PluginAheadTest, WritesTheFileTheListsOwnDecoderWrites) {
  const AheadDecoder decoder = MakePluginAheadDecoder(*plugins_, Path("members/"));
  ASSERT_TRUE(decoder);
  const char* const pictures[] = {
      "jpeg/sixel-snake-600x450.jpg", "png/afl-not_kitty_alpha.png", "bmp/sdl2-testgles2_sdf_img_sdf.bmp",
      "bmp24/chelsea-451x300.bmp", "gif/sixel-snake.gif",
  };
  for (const char* picture : pictures) {
    const QString source = QStringLiteral(VISTELLE_FIXTURES "/") + QString::fromLatin1(picture);
    if (!QFileInfo::exists(source)) continue;
    SCOPED_TRACE(picture);
    ASSERT_EQ(ConvertToViewBitmap(source, Path("own.bmp")), kConvertDone);
    ASSERT_EQ(decoder({source, {}, 0}, Path("ahead.bmp"), nullptr), kConvertDone);
    EXPECT_EQ(ReadAll(Path("ahead.bmp")), ReadAll(Path("own.bmp")));
  }

  // An archive member, extracted by the decoder's own archive plug-in object.
  const QString zip = QStringLiteral(VISTELLE_FIXTURES "/archives/fixtures.zip");
  clsSusie* archive = plugins_->Item(plugins_->SetFile(zip));
  ASSERT_NE(archive, nullptr);
  const ExtractedMember member = ExtractMember(*archive, zip, 4, Path("mine/"), false);
  ASSERT_TRUE(member.Written());
  ASSERT_EQ(ConvertToViewBitmap(member.path, Path("own.bmp")), kConvertDone);
  ASSERT_EQ(decoder({archive->Files(4), zip, 4}, Path("ahead.bmp"), nullptr), kConvertDone);
  EXPECT_EQ(ReadAll(Path("ahead.bmp")), ReadAll(Path("own.bmp")));
  EXPECT_TRUE(QDir(Path("members")).isEmpty()) << "the extracted copy is removed";

  EXPECT_NE(decoder({QStringLiteral(VISTELLE_FIXTURES "/archives/fixtures.zip.listing.txt"), {}, 0},
                    Path("text.bmp"), nullptr),
            kConvertDone);
}

TEST_F(PluginAheadTest, DecodesBesideTheViewersOwnDecodesAndUnloads) {
  // The viewer's thread keeps decoding and releasing modules while the thread decodes ahead
  // with objects that share them.
  const QString jpeg = QStringLiteral(VISTELLE_FIXTURES "/jpeg/sixel-snake-600x450.jpg");
  const QString png = QStringLiteral(VISTELLE_FIXTURES "/png/afl-not_kitty.png");
  DecodeAhead ahead(MakePluginAheadDecoder(*plugins_, Path("members/")), Path("ahead/"));
  for (int round = 0; round < 20; ++round) {
    ahead.Want({{round % 2 ? jpeg : png, {}, 0}, {round % 2 ? png : jpeg, {}, 0}});
    EXPECT_EQ(ConvertToViewBitmap(round % 2 ? png : jpeg, Path("own.bmp")), kConvertDone);
    plugins_->UnloadFile();
    for (clsSusie& plugin : plugins_->NewEnum()) plugin.UnloadDLL();
  }
  ASSERT_TRUE(Eventually([&] { return ahead.Ready().size() == 2; }));
  ASSERT_TRUE(ahead.Take({jpeg, {}, 0}, Path("ahead.bmp")));
  ASSERT_EQ(ConvertToViewBitmap(jpeg, Path("own.bmp")), kConvertDone);
  EXPECT_EQ(ReadAll(Path("ahead.bmp")), ReadAll(Path("own.bmp")));
}

}  // namespace
