#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "CollectionSusie.h"
#include "bmpkit.h"
#include "conversion_run.h"
#include "member_aside.h"
#include "overwrite_policy.h"
#include "picture_pipeline.h"
#include "viewer_host.h"
#include "viewer_paths.h"
#include "viewer_settings.h"
#include "viewer_test_support.h"

using namespace vistelle;

namespace {

QString Fixture(const char* relative) { return QStringLiteral(VISTELLE_FIXTURES "/") + QString::fromUtf8(relative); }

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file under `root`, relative to it, sorted.
QStringList FilesUnder(const QString& root) {
  QStringList files;
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) files << QDir(root).relativeFilePath(it.next());
  files.sort();
  return files;
}

// The lines of a log, split at CR LF; fails the test on a bare LF.
QStringList LogLines(const QString& path) {
  const QByteArray bytes = ReadAll(path);
  EXPECT_EQ(bytes.count('\n'), bytes.count("\r\n")) << "every line ends in CR LF";
  QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
  return lines;
}

struct Entry {
  QString name;
  QByteArray data;
};

// A ZIP archive of `entries`, written with libarchive.
void WriteZip(const QString& path, const std::vector<Entry>& entries) {
  archive* out = archive_write_new();
  archive_write_set_format_zip(out);
  ASSERT_EQ(archive_write_open_filename(out, QFile::encodeName(path).constData()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.toUtf8().constData());
    archive_entry_set_size(entry, e.data.size());
    const bool folder = e.name.endsWith(u'/');
    archive_entry_set_filetype(entry, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, folder ? 0755 : 0644);
    ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK);
    if (!e.data.isEmpty()) {
      ASSERT_EQ(archive_write_data(out, e.data.constData(), e.data.size()), e.data.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
}

void PutLe(QByteArray& bytes, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes.append(static_cast<char>(value >> (8 * i) & 0xFF));
}

// An archive of the test archive plug-in, which lists member names exactly as given.
void WriteVtar(const QString& path, const std::vector<Entry>& entries) {
  QByteArray bytes("VTAR");
  for (const Entry& e : entries) {
    const QByteArray name = e.name.toUtf8();
    bytes.append("VTEN");
    PutLe(bytes, static_cast<uint32_t>(name.size()), 2);
    PutLe(bytes, static_cast<uint32_t>(e.data.size()), 4);
    bytes.append(name).append(e.data);
  }
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

class RecordingObserver final : public ConversionObserver {
 public:
  QStringList statuses;
  QStringList opened;
  QStringList explained;
  int beeps = 0;
  int cleared = 0;
  std::vector<bool> enabled;
  std::vector<std::pair<int32_t, int32_t>> listProgress;
  std::vector<int32_t> overwriteModes;  // the overwrite mode at each status
  std::function<void(const QString&)> onStatus;

  void SetConvertLog(const QString& text) override {
    statuses << text;
    overwriteModes.push_back(OverwritePrompt().Mode());
    if (onStatus) onStatus(text);
  }
  void SetListProgress(int32_t done, int32_t total) override { listProgress.emplace_back(done, total); }
  void ExplainFailure(const QString& text) override { explained << text; }
  void Beep() override { ++beeps; }
  void SetControlsEnabled(bool on) override { enabled.push_back(on); }
  void OpenConvertLog(const QString& path) override { opened << path; }
  void ClearFileList() override { ++cleared; }
};

class Conversion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureCoreApplication(); }

  void SetUp() override {
    ASSERT_TRUE(config_.isValid() && work_.isValid());
    CurrentGeneralSettings() = GeneralSettings{};
    ConvertSettings& settings = CurrentConvertSettings();
    settings = ConvertSettings{};
    settings.SaveType1 = kFormatPng;
    settings.SaveType2 = kFormatPng;
    settings.OutputErrorLog = 1;
    SetHost(&host_);
    plugins_ = std::make_unique<CollectionSusie>();
    plugins_->AddSPI(QStringLiteral(VISTELLE_PLUGIN_DIR "/"));
    plugins_->Add(QStringLiteral(SPI_TEST_PLUGIN_DIR "/test_archive.spi"));
    SetPlugins(plugins_.get());
    run_.SetLogPath(Work("convert.log"));
    QDir().mkpath(Target());
  }
  void TearDown() override {
    SetPlugins(nullptr);
    plugins_.reset();
    SetHost(nullptr);
  }

  QString Work(const QString& name) const { return work_.filePath(name); }
  QString Target() const { return work_.filePath(QStringLiteral("out")); }
  QString Copy(const char* fixture, const QString& name) const {
    const QString path = Work(name);
    QFile::copy(Fixture(fixture), path);
    return path;
  }
  RunSummary RunOn(const QStringList& files) { return run_.Run(files, Target()); }
  QStringList Log() const { return LogLines(work_.filePath(QStringLiteral("convert.log"))); }
  // The log lines after the three of the banner.
  QStringList Body() const { return Log().mid(3); }

  ScratchSettings config_;
  QTemporaryDir work_;
  FakeHost host_;
  std::unique_ptr<CollectionSusie> plugins_;
  RecordingObserver observer_;
  ConversionRun run_{observer_};
};

TEST_F(Conversion, EmptyListOnlySaysSo) {
  const RunSummary summary = RunOn({});
  EXPECT_EQ(observer_.statuses, QStringList{QStringLiteral("ファイルが選択されていません")});
  EXPECT_TRUE(summary.results.empty());
  EXPECT_TRUE(observer_.enabled.empty());
  EXPECT_FALSE(QFile::exists(Work("convert.log")));
}

TEST_F(Conversion, PlainFilesConvertWithTheirLogAndRunState) {
  const QString png = Copy("png/skimage-chelsea.png", QStringLiteral("chelsea.png"));
  const QString gif = Copy("gif/afl-not_kitty.gif", QStringLiteral("kitty.gif"));

  const RunSummary summary = RunOn({png, gif});

  EXPECT_EQ(summary.results, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(FilesUnder(Target()), (QStringList{QStringLiteral("chelsea.png"), QStringLiteral("kitty.png")}));
  EXPECT_EQ(Log(), (QStringList{QStringLiteral("**** Vistelle 画像コンバート ****"),
                                QStringLiteral("****      エラーログファイル      ****"), QString(),
                                QStringLiteral("*** 画像コンバート ") + png + QStringLiteral(" ***"),
                                QStringLiteral("○ 画像のコンバートに成功しました     :chelsea.png"),
                                QStringLiteral("*** 画像コンバート ") + gif + QStringLiteral(" ***"),
                                QStringLiteral("○ 画像のコンバートに成功しました     :kitty.gif")}));
  EXPECT_EQ(observer_.statuses.front(), QStringLiteral("読み込み中:chelsea.png"));
  EXPECT_EQ(observer_.statuses.back(), QStringLiteral("コンバート終了( 0 秒)"));
  EXPECT_EQ(observer_.overwriteModes.front(), kAskUser);
  EXPECT_EQ(OverwritePrompt().Mode(), kYesToAll);
  EXPECT_EQ(observer_.enabled, (std::vector<bool>{false, true}));
  EXPECT_EQ(observer_.listProgress.back(), std::make_pair(2, 2));
  EXPECT_EQ(observer_.opened, QStringList{Work("convert.log")});
  EXPECT_EQ(observer_.cleared, 1);
  EXPECT_EQ(observer_.beeps, 0);
  EXPECT_FALSE(run_.IsConverting());
}

TEST_F(Conversion, AFileNamedCvtTempInTheTargetFolderIsTheUsers) {
  // Nothing of the run's is called so: a file of that name is kept, and converts as a source.
  const QString own = Target() + QStringLiteral("/cvt_temp.bmp");
  ASSERT_TRUE(QFile::copy(Fixture("bmp/afl-not_kitty.bmp"), own));
  const QByteArray before = ReadAll(own);
  const RunSummary summary = RunOn({own, Copy("gif/afl-not_kitty.gif", QStringLiteral("kitty.gif"))});
  EXPECT_EQ(summary.results, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(ReadAll(own), before);
  EXPECT_EQ(FilesUnder(Target()), (QStringList{QStringLiteral("cvt_temp.bmp"), QStringLiteral("cvt_temp.png"),
                                               QStringLiteral("kitty.png")}));
}

TEST_F(Conversion, UnsupportedFileGivesItsFourLinesAndABeep) {
  const QString text = Work("notes.txt");
  QFile file(text);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not a picture\n");
  file.close();

  const RunSummary summary = RunOn({text});

  EXPECT_EQ(summary.results, std::vector<int32_t>{260});
  EXPECT_EQ(Body(), (QStringList{QStringLiteral("*** 画像コンバート ") + text + QStringLiteral(" ***"),
                                 QStringLiteral("ERROR:PictureFile=notes.txt"), QStringLiteral("      SaveFile   =out"),
                                 QStringLiteral("     :未対応の画像フォーマットです")}));
  EXPECT_TRUE(observer_.statuses.contains(QStringLiteral("ERROR(ConvertPicture):未対応の画像フォーマットです")));
  EXPECT_EQ(observer_.beeps, 1);
}

TEST_F(Conversion, LogIsAppendedOrRewrittenByTheSetting) {
  const QString png = Copy("png/afl-not_kitty.png", QStringLiteral("kitty.png"));
  struct Case {
    int16_t addMode;
    bool existing;
    int expectedLines;  // earlier line (when kept) + banner + two lines of the file
  };
  for (const Case c : {Case{1, true, 6}, Case{1, false, 5}, Case{0, true, 5}}) {
    QFile::remove(Work("convert.log"));
    QFile::remove(Target() + QStringLiteral("/kitty.png"));
    if (c.existing) {
      QFile old(Work("convert.log"));
      ASSERT_TRUE(old.open(QIODevice::WriteOnly));
      old.write("earlier run\r\n");
    }
    CurrentConvertSettings().OutputAddMode = c.addMode;
    observer_.statuses.clear();
    RunOn({png});
    const QStringList lines = Log();
    EXPECT_EQ(lines.size(), c.expectedLines) << "mode " << c.addMode << " existing " << c.existing;
    EXPECT_EQ(lines.contains(QStringLiteral("earlier run")), c.addMode == 1 && c.existing);
  }
}

TEST_F(Conversion, ALogNamedAloneGoesToTheUsersDataFolderAndAFullPathIsKept) {
  QTemporaryDir data;
  ASSERT_TRUE(data.isValid());
  const QByteArray savedData = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
  const struct {
    QString name, written;
  } cases[] = {
      {QStringLiteral("convert.log"), data.filePath(QStringLiteral("Vistelle/convert.log"))},
      {Work(QStringLiteral("elsewhere.log")), Work(QStringLiteral("elsewhere.log"))},
  };
  for (const auto& c : cases) {
    CurrentConvertSettings().ErrorLogFileName = c.name;
    ConversionRun run(observer_);
    run.Run({Copy("png/afl-not_kitty.png", QStringLiteral("kitty.png"))}, Target());
    EXPECT_EQ(LogLines(c.written).value(0), QStringLiteral("**** Vistelle 画像コンバート ****")) << c.name.toStdString();
  }
  qputenv("XDG_DATA_HOME", savedData);
}

TEST_F(Conversion, NoLogWhenLoggingIsOff) {
  CurrentConvertSettings().OutputErrorLog = 0;
  RunOn({Copy("png/afl-not_kitty.png", QStringLiteral("kitty.png"))});
  EXPECT_FALSE(QFile::exists(Work("convert.log")));
  EXPECT_TRUE(observer_.opened.isEmpty());
}

TEST_F(Conversion, LogThatCannotBeOpenedIsToldOnceAndTheRunGoesOn) {
  // A regular file in place of the log's folder: no user, root included, can open it. A named
  // pipe that nobody reads would hold the open for ever: the alarm ends the test instead.
  QFile blocker(Work("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const QString pipe = Work("pipe.log");
  ASSERT_EQ(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
  const QString source = Copy("png/afl-not_kitty.png", QStringLiteral("kitty.png"));
  for (const QString& log : {Work("blocker/convert.log"), pipe}) {
    QFile::remove(Target() + QStringLiteral("/kitty.png"));
    observer_.statuses.clear();
    observer_.opened.clear();
    run_.SetLogPath(log);
    alarm(20);
    const RunSummary summary = RunOn({source});
    alarm(0);

    EXPECT_FALSE(summary.logOpened);
    EXPECT_EQ(summary.results, std::vector<int32_t>{0});
    EXPECT_EQ(observer_.statuses.filter(QStringLiteral("変換ログファイルを開けませんでした:") + log).size(), 1);
    EXPECT_TRUE(observer_.opened.isEmpty());
    EXPECT_TRUE(QFile::exists(Target() + QStringLiteral("/kitty.png")));
  }
}

TEST_F(Conversion, CancelDuringAPlainFileStopsAfterIt) {
  const QString first = Copy("png/afl-not_kitty.png", QStringLiteral("first.png"));
  const QString second = Copy("gif/afl-not_kitty.gif", QStringLiteral("second.gif"));
  observer_.onStatus = [&](const QString& text) {
    if (text == QStringLiteral("読み込み中:first.png")) run_.RequestCancel();
  };
  const RunSummary summary = RunOn({first, second});
  EXPECT_EQ(summary.results, std::vector<int32_t>{0});
  EXPECT_TRUE(summary.cancelled);
  EXPECT_EQ(FilesUnder(Target()), QStringList{QStringLiteral("first.png")});
  EXPECT_TRUE(observer_.statuses.back().startsWith(QStringLiteral("コンバート処理は中断されました( ")));
  EXPECT_EQ(observer_.cleared, 1);
  EXPECT_EQ(OverwritePrompt().Mode(), kYesToAll);
}

class ArchiveConversion : public Conversion {
 protected:
  QString Zip(const QString& name, const std::vector<Entry>& entries) {
    const QString path = Work(name);
    WriteZip(path, entries);
    return path;
  }
  Entry Member(const QString& name, const char* fixture) const { return {name, ReadAll(Fixture(fixture))}; }
  QString Expansion(const QString& archive) const { return Target() + QStringLiteral("/PIC_") + archive; }
};

TEST_F(ArchiveConversion, FullyConvertedArchiveLeavesOnlyConvertedPictures) {
  // a.png converts into a file of its own name: written over the extracted copy, and kept.
  const QString zip = Zip(QStringLiteral("pics.zip"), {Member(QStringLiteral("a.png"), "png/skimage-chelsea.png"),
                                                       Member(QStringLiteral("sub/b.jpg"), "jpeg/sixel-snake-600x450.jpg"),
                                                       Member(QStringLiteral("c.gif"), "gif/afl-not_kitty.gif")});
  const RunSummary summary = RunOn({zip});

  EXPECT_EQ(summary.results, std::vector<int32_t>{0});
  EXPECT_EQ(FilesUnder(Target()), (QStringList{QStringLiteral("PIC_pics.zip/a.png"), QStringLiteral("PIC_pics.zip/c.png"),
                                               QStringLiteral("PIC_pics.zip/sub/b.png")}));
  EXPECT_TRUE(host_.overwriteQuestions.isEmpty());
  EXPECT_GT(QFile(Expansion("pics.zip") + QStringLiteral("/a.png")).size(), 0);
  EXPECT_EQ(Body().first(), QStringLiteral("*** 画像コンバート ") + zip + QStringLiteral(" ***"));
  EXPECT_EQ(Body()[1], QStringLiteral("*** 圧縮ファイルを展開します") + zip + QStringLiteral(" ***"));
  EXPECT_EQ(Body().filter(QStringLiteral("○ 画像のコンバートに成功しました")).size(), 3);
}

TEST_F(ArchiveConversion, MasksSelectMembersInBothSenses) {
  // The folder entry gives no line of its own.
  const QString zip = Zip(QStringLiteral("m.zip"), {{QStringLiteral("dir/"), QByteArray()},
                                                    Member(QStringLiteral("a.jpg"), "jpeg/sixel-snake-600x450.jpg"),
                                                    Member(QStringLiteral("b.gif"), "gif/afl-not_kitty.gif")});
  CurrentConvertSettings().ExpandFileMask = QStringLiteral("*.JPG;*.PNG");
  struct Case {
    int16_t exclude;
    const char* converted;
    const char* skipped;
  };
  for (const Case c : {Case{1, "b.png", "a.jpg"}, Case{0, "a.png", "b.gif"}}) {
    QDir(Target()).removeRecursively();
    CurrentConvertSettings().ExpandFileMaskSet = c.exclude;
    RunOn({zip});
    EXPECT_EQ(FilesUnder(Target()), QStringList{QStringLiteral("PIC_m.zip/") + QString::fromUtf8(c.converted)});
    const QString skip = QStringLiteral("圧縮ファイル m.zip 内のファイル ") + QString::fromUtf8(c.skipped) +
                         QStringLiteral(" は展開しない設定になっているのでスキップしました");
    EXPECT_TRUE(observer_.statuses.contains(skip));
    EXPECT_TRUE(Log().contains(QStringLiteral("      ") + skip));
    EXPECT_EQ(Log().filter(QStringLiteral("スキップしました")).size(), 1);
  }
}

TEST_F(ArchiveConversion, FailedMemberIsKeptOnlyWhenAsked) {
  const QString zip = Zip(QStringLiteral("u.zip"), {{QStringLiteral("readme.txt"), QByteArray("plain text\n")}});
  const QString line = QStringLiteral("圧縮ファイル u.zip 内のファイル readme.txt");
  CurrentConvertSettings().ExpandUnknownFile = 0;
  RunOn({zip});
  EXPECT_TRUE(FilesUnder(Target()).isEmpty());
  EXPECT_TRUE(Log().contains(QStringLiteral("      ") + line + QStringLiteral(" のコンバート処理は失敗しました")));

  QFile::remove(Work("convert.log"));
  CurrentConvertSettings().ExpandUnknownFile = 1;
  RunOn({zip});
  EXPECT_EQ(FilesUnder(Target()), QStringList{QStringLiteral("PIC_u.zip/readme.txt")});
  EXPECT_TRUE(observer_.statuses.contains(QStringLiteral("      ") + line + QStringLiteral(" は未知のファイルです")));
  EXPECT_TRUE(Log().contains(line + QStringLiteral(" は未知のファイルです")));
}

TEST_F(ArchiveConversion, CancelDuringAnArchiveStopsAfterTheMember) {
  const QString zip = Zip(QStringLiteral("c.zip"), {Member(QStringLiteral("one.gif"), "gif/afl-not_kitty.gif"),
                                                    Member(QStringLiteral("two.gif"), "gif/afl-not_kitty.gif")});
  const QString later = Copy("png/afl-not_kitty.png", QStringLiteral("later.png"));
  observer_.onStatus = [&](const QString& text) {
    if (text == QStringLiteral("読み込み中:one.gif")) run_.RequestCancel();
  };
  const RunSummary summary = RunOn({zip, later});

  EXPECT_EQ(summary.results, std::vector<int32_t>{kPictureCancelled});
  EXPECT_EQ(FilesUnder(Target()), QStringList{QStringLiteral("PIC_c.zip/one.png")});
  const QStringList body = Body();
  EXPECT_EQ(body.mid(body.size() - 4),
            (QStringList{QStringLiteral("ERROR:PictureFile=c.zip"), QStringLiteral("      SaveFile   =out"),
                         QStringLiteral("      PluginFile =archive.spi"),
                         QStringLiteral("     :コンバート処理がユーザーによって中断されました")}));
  EXPECT_EQ(observer_.beeps, 1);
}

TEST_F(ArchiveConversion, ArchiveInsideAnArchiveIsExpandedInPlace) {
  const QString inner = Zip(QStringLiteral("inner.zip"), {Member(QStringLiteral("deep.gif"), "gif/afl-not_kitty.gif")});
  const QString outer = Zip(QStringLiteral("outer.zip"), {{QStringLiteral("inner.zip"), ReadAll(inner)},
                                                          Member(QStringLiteral("top.gif"), "gif/afl-not_kitty.gif")});
  const RunSummary summary = RunOn({outer});
  EXPECT_EQ(summary.results, std::vector<int32_t>{0});
  EXPECT_EQ(FilesUnder(Target()), (QStringList{QStringLiteral("PIC_outer.zip/PIC_inner.zip/deep.png"),
                                               QStringLiteral("PIC_outer.zip/top.png")}));
}

TEST_F(ArchiveConversion, MembersNeverLeaveTheExpansionFolder) {
  // The archive plug-in drops the "..": the member lands inside.
  const QString zip = Zip(QStringLiteral("e.zip"), {Member(QStringLiteral("../escape.png"), "png/afl-not_kitty.png")});
  RunOn({zip});
  EXPECT_EQ(FilesUnder(Target()), QStringList{QStringLiteral("PIC_e.zip/escape.png")});

  // A plug-in that lists the name as it stands: the run skips the member.
  QDir(Target()).removeRecursively();
  const QString vtar = Work("e.vta");
  WriteVtar(vtar, {{QStringLiteral("../made/escape.png"), ReadAll(Fixture("png/afl-not_kitty.png"))}});
  RunOn({vtar});
  EXPECT_TRUE(FilesUnder(Target()).isEmpty());
  EXPECT_TRUE(FilesUnder(work_.path()).filter(QStringLiteral("escape")).isEmpty());
  EXPECT_FALSE(QFileInfo::exists(Target() + QStringLiteral("/made"))) << "no folder is made outside either";
  EXPECT_TRUE(Log().contains(QStringLiteral(
      "      圧縮ファイル e.vta 内のファイル ../made/escape.png は展開先フォルダの外を指しているのでスキップしました")));

  // A folder of the expansion folder that links elsewhere is not followed.
  QDir(Target()).removeRecursively();
  QDir().mkpath(Work("elsewhere"));
  QDir().mkpath(Expansion("l.zip"));
  ASSERT_TRUE(QFile::link(Work("elsewhere"), Expansion("l.zip") + QStringLiteral("/sub")));
  RunOn({Zip(QStringLiteral("l.zip"), {Member(QStringLiteral("sub/a.gif"), "gif/afl-not_kitty.gif")})});
  EXPECT_TRUE(FilesUnder(Work("elsewhere")).isEmpty());
  EXPECT_TRUE(Log().contains(
      QStringLiteral("      圧縮ファイル l.zip 内のファイル sub/a.gif は展開先フォルダの外を指しているのでスキップしました")));
}

TEST_F(ArchiveConversion, LinksPlantedInTheTargetFolderAreNeverFollowed) {
  QDir().mkpath(Work("elsewhere"));
  const auto elsewhere = [&] {
    return QDir(Work("elsewhere")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  };
  // The expansion folder itself is a link.
  ASSERT_TRUE(QFile::link(Work("elsewhere"), Expansion("p.zip")));
  const RunSummary summary = RunOn({Zip(QStringLiteral("p.zip"), {Member(QStringLiteral("a.gif"), "gif/afl-not_kitty.gif")})});
  EXPECT_EQ(summary.results, std::vector<int32_t>{kPictureFolderFailed});
  EXPECT_EQ(elsewhere(), QStringList());
  EXPECT_TRUE(observer_.explained.contains(Expansion("p.zip") + QStringLiteral(": is a link; not followed")));

  // A folder under it is a link: nothing is made through it, not even the member's folders.
  QDir().mkpath(Expansion("s.zip"));
  ASSERT_TRUE(QFile::link(Work("elsewhere"), Expansion("s.zip") + QStringLiteral("/sub")));
  RunOn({Zip(QStringLiteral("s.zip"), {Member(QStringLiteral("sub/deeper/a.gif"), "gif/afl-not_kitty.gif")})});
  EXPECT_EQ(elsewhere(), QStringList());
  EXPECT_TRUE(Log().contains(QStringLiteral(
      "      圧縮ファイル s.zip 内のファイル sub/deeper/a.gif は展開先フォルダの外を指しているのでスキップしました")));
}

TEST_F(ArchiveConversion, ALinkOrPipeAtAMembersNameIsReplacedNotFollowed) {
  const QString victim = Work("victim.gif");
  QFile file(victim);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("keep");
  file.close();
  QDir().mkpath(Expansion("n.zip"));
  ASSERT_TRUE(QFile::link(victim, Expansion("n.zip") + QStringLiteral("/a.gif")));
  ASSERT_EQ(mkfifo(QFile::encodeName(Expansion("n.zip") + QStringLiteral("/b.gif")).constData(), 0600), 0);

  // A pipe opened for writing waits for a reader for ever: end the test instead.
  alarm(20);
  RunOn({Zip(QStringLiteral("n.zip"), {Member(QStringLiteral("a.gif"), "gif/afl-not_kitty.gif"),
                                       Member(QStringLiteral("b.gif"), "gif/afl-not_kitty.gif")})});
  alarm(0);
  EXPECT_EQ(ReadAll(victim), QByteArray("keep"));
  EXPECT_EQ(FilesUnder(Target()), (QStringList{QStringLiteral("PIC_n.zip/a.png"), QStringLiteral("PIC_n.zip/b.png")}));
}

TEST_F(ArchiveConversion, AsidesCarryTheProcessAndThoseOfEndedProcessesGo) {
  const QString folder = Expansion("r.zip") + u'/';
  QDir().mkpath(folder);
  // One aside left by a process that has ended, one of this process that is not in hand.
  const pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) {
    const int fd = ::open(QFile::encodeName(MemberAsideName(folder, QStringLiteral("a.png"))).constData(),
                          O_WRONLY | O_CREAT | O_EXCL, 0600);
    _exit(fd >= 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(ended, &status, 0), ended);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const QString live = MemberAsideName(folder, QStringLiteral("a.png"));
  QFile file(live);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  ASSERT_EQ(FilesUnder(folder).size(), 2);

  const QString ours = QStringLiteral(".cvt_member-%1-").arg(getpid());
  QStringList during;
  observer_.onStatus = [&](const QString& text) {
    if (text == QStringLiteral("読み込み中:a.png")) during = FilesUnder(folder).filter(ours);
  };
  RunOn({Zip(QStringLiteral("r.zip"), {Member(QStringLiteral("a.png"), "png/afl-not_kitty.png")})});

  EXPECT_EQ(during.size(), 2) << "the member in hand is an aside of this process: " << during.join(u' ').toStdString();
  EXPECT_EQ(FilesUnder(folder), (QStringList{GetFileNamePart(live), QStringLiteral("a.png")}));
}

TEST_F(ArchiveConversion, AClaimThatListsNoFileIsNoSuccess) {
  // Zeros read as an empty tar; a ZIP of folders lists no file either.
  const QByteArray zeros(4096, '\0');
  const QString blank = Work("zeros.bin");
  QFile file(blank);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(zeros);
  file.close();
  const QString folders = Zip(QStringLiteral("folders.zip"), {{QStringLiteral("a/"), {}}, {QStringLiteral("b/c/"), {}}});
  const RunSummary summary = RunOn({blank, folders});
  ASSERT_EQ(summary.results.size(), 2u);
  EXPECT_NE(summary.results[0], kPictureConverted);
  EXPECT_NE(summary.results[1], kPictureConverted);
  EXPECT_EQ(QDir(Target()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

  // Inside an archive they are members that are no pictures: kept when asked, with their line.
  CurrentConvertSettings().ExpandUnknownFile = 1;
  RunOn({Zip(QStringLiteral("o.zip"), {{QStringLiteral("blank.dat"), zeros}, {QStringLiteral("folders.zip"), ReadAll(folders)}})});
  EXPECT_EQ(FilesUnder(Target()), (QStringList{QStringLiteral("PIC_o.zip/blank.dat"), QStringLiteral("PIC_o.zip/folders.zip")}));
  for (const char* name : {"blank.dat", "folders.zip"}) {
    EXPECT_TRUE(Log().contains(QStringLiteral("圧縮ファイル o.zip 内のファイル ") + QString::fromUtf8(name) +
                               QStringLiteral(" は未知のファイルです")))
        << name;
  }
}

TEST(MemberStatus, TellsWhichStatusesAreFailedMembers) {
  const QString member = QStringLiteral("圧縮ファイル a.zip 内のファイル b.gif");
  struct Case {
    QString status;
    bool failed;
  };
  for (const Case& c : {Case{member + QStringLiteral(" のコンバート処理は失敗しました"), true},
                        Case{QStringLiteral("      ") + member + QStringLiteral(" は未知のファイルです"), true},
                        Case{member + QStringLiteral(" は展開先フォルダの外を指しているのでスキップしました"), true},
                        Case{QStringLiteral("ERROR(ConvertPicture - clsSusie.DecodeArchive):圧縮ファイルの解凍に失敗しました"), true},
                        Case{QStringLiteral("画像展開用フォルダの作成に失敗しました:sub"), true},
                        Case{member + QStringLiteral(" は展開しない設定になっているのでスキップしました"), false},
                        Case{member + QStringLiteral(" は小さなサイズのファイルなので解凍処理を中止しました"), false},
                        Case{QStringLiteral("ERROR(ConvertPicture):未対応の画像フォーマットです"), false},
                        Case{QStringLiteral("画像のコンバートに成功しました:b.gif"), false}}) {
    EXPECT_EQ(TellsOfFailedMember(c.status), c.failed) << c.status.toStdString();
  }
}

TEST_F(ArchiveConversion, ArchiveIsSkippedWhenNotUnpacking) {
  const QString zip = Zip(QStringLiteral("s.zip"), {Member(QStringLiteral("a.gif"), "gif/afl-not_kitty.gif")});
  CurrentConvertSettings().UnpackArchive = 0;
  const RunSummary summary = RunOn({zip});
  EXPECT_EQ(summary.results, std::vector<int32_t>{kPictureArchiveSkipped});
  EXPECT_TRUE(FilesUnder(Target()).isEmpty());
  EXPECT_EQ(Body().mid(1), (QStringList{QStringLiteral("ERROR:PictureFile=s.zip"), QStringLiteral("      SaveFile   =out"),
                                        QStringLiteral("      PluginFile =archive.spi"),
                                        QStringLiteral("     :s.zip は圧縮ファイルのためスキップしました")}));
}

TEST_F(Conversion, TargetFolderThatCannotBeMadeGivesTheErrorReportOnly) {
  // A regular file where the target folder should be: no folder can be made there.
  QFile blocker(Work("blocked"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const QString gif = Copy("gif/afl-not_kitty.gif", QStringLiteral("a.gif"));
  const QString folderFailed = QStringLiteral("画像展開用フォルダの作成に失敗しました。");
  EXPECT_EQ(run_.Run({gif}, Work("blocked/out")).results, std::vector<int32_t>{kPictureFolderFailed});
  EXPECT_EQ(Body(), (QStringList{QStringLiteral("ERROR:PictureFile=a.gif"), QStringLiteral("      SaveFile   =out"),
                                 QStringLiteral("     :") + folderFailed}));
  EXPECT_TRUE(observer_.statuses.contains(QStringLiteral("ERROR(ConvertPicture):") + folderFailed));
}

TEST_F(ArchiveConversion, SmallMembersAreSkippedWhenAsked) {
  // 32 x 32 = 1024 pixels: below the limit of 1025, at the limit of 1024.
  const QString zip = Zip(QStringLiteral("k.zip"), {Member(QStringLiteral("small.gif"), "gif/afl-not_kitty.gif")});
  const QString plain = Copy("gif/afl-not_kitty.gif", QStringLiteral("plain.gif"));
  CurrentConvertSettings().NoExpandSmall = 1;
  CurrentConvertSettings().MinExpandSize = 1025;
  RunOn({zip, plain});
  EXPECT_EQ(FilesUnder(Target()), QStringList{QStringLiteral("plain.png")});
  EXPECT_TRUE(Log().contains(
      QStringLiteral("      圧縮ファイル k.zip 内のファイル small.gif は小さなサイズのファイルなので解凍処理を中止しました")));
  EXPECT_EQ(observer_.beeps, 0);

  QDir(Target()).removeRecursively();
  CurrentConvertSettings().MinExpandSize = 1024;
  RunOn({zip});
  EXPECT_EQ(FilesUnder(Target()), QStringList{QStringLiteral("PIC_k.zip/small.png")});
}

TEST_F(Conversion, ReductionSettingReducesConvertedPictures) {
  const QString photo = Copy("png/skimage-chelsea.png", QStringLiteral("photo.png"));
  CurrentConvertSettings().SaveType1 = kFormatBmp;
  CurrentConvertSettings().SaveType2 = kFormatBmp;
  const auto depthOf = [&] {
    BITMAPINFOHEADER header{};
    LoadBITMAPFILEHeader(QFile::encodeName(Target() + QStringLiteral("/photo.bmp")).constData(), &header);
    return header.biBitCount;
  };
  RunOn({photo});
  EXPECT_EQ(depthOf(), 24);

  QFile::remove(Target() + QStringLiteral("/photo.bmp"));
  CurrentConvertSettings().ReduceColor = 1;
  CurrentGeneralSettings().Reduce256ModeOnly = 1;
  RunOn({photo});
  EXPECT_EQ(depthOf(), 8);
  EXPECT_EQ(CurrentGeneralSettings().ReduceColor, 0) << "the viewer's own switch is left as it was";
}

}  // namespace
