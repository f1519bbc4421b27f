#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "cli_options.h"
#include "conversion_run.h"
#include "member_aside.h"
#include "terminal_ui.h"

namespace {

// A ZIP archive of (name, data) entries, written with libarchive.
void WriteZip(const QString& path, const std::vector<std::pair<const char*, QByteArray>>& entries) {
  archive* out = archive_write_new();
  archive_write_set_format_zip(out);
  ASSERT_EQ(archive_write_open_filename(out, QFile::encodeName(path).constData()), ARCHIVE_OK);
  for (const auto& [name, data] : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name);
    archive_entry_set_size(entry, data.size());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(out, data.constData(), data.size()), data.size());
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
}

QString Fixture(const char* relative) { return QStringLiteral(VISTELLE_FIXTURES "/") + QString::fromUtf8(relative); }

struct Outcome {
  int status = -1;
  QString out, err;
};

class ConvertTool : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(config_.isValid() && work_.isValid()); }

  // A run that has not ended after `waitMs` fails the test (and is killed).
  Outcome Run(const QStringList& arguments, const QString& folder = QString(), int waitMs = 120000) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_.path());
    process.setProcessEnvironment(environment);
    if (!folder.isEmpty()) process.setWorkingDirectory(folder);
    process.start(QStringLiteral(VISTELLE_CONVERT), arguments);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(waitMs));
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
  }

  // A stored setting, as the options window would leave it.
  void Store(const QString& key, const QString& value, const QString& section = QStringLiteral("CONVERT_PARM")) {
    QSettings store(config_.filePath(QStringLiteral("Vistelle/Vistelle.ini")), QSettings::IniFormat);
    store.setValue(section + u'/' + key, value);
  }

  QString Out(const QString& name = QString()) const { return work_.filePath(QStringLiteral("out/") + name); }
  QString Work(const QString& name) const { return work_.filePath(name); }

  QTemporaryDir config_, work_;
};

TEST_F(ConvertTool, HelpNamesEveryOption) {
  const Outcome outcome = Run({QStringLiteral("--help")});
  EXPECT_EQ(outcome.status, 0);
  for (const char* option : {"--to", "--full-colour", "--other", "--unpack", "--no-unpack", "--mask", "--exclude",
                             "--keep-unknown", "--log", "--append", "--reduce", "--overwrite", "--jobs", "--quiet"}) {
    EXPECT_TRUE(outcome.out.contains(QString::fromUtf8(option))) << option;
  }
}

TEST_F(ConvertTool, BadOptionExitsWithTwo) {
  const Outcome outcome = Run({QStringLiteral("--full-colour"), QStringLiteral("gif"), Fixture("png/afl-not_kitty.png")});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(outcome.err.contains(QStringLiteral("--full-colour takes one of bmp|png|jpg")));
}

TEST_F(ConvertTool, ConvertsAndSummarisesAndFailsOnAnyFailure) {
  QFile text(Work("notes.txt"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("not a picture");
  text.close();
  Store(QStringLiteral("SaveType1"), QStringLiteral("2"));

  const Outcome outcome = Run({QStringLiteral("--to"), Out(), QStringLiteral("--log"), Work("run.log"),
                               Fixture("png/skimage-chelsea.png"), Fixture("gif/afl-not_kitty.gif"), text.fileName()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.out.contains(QStringLiteral("converted: 2, failed: 1, skipped: 0, failed members: 0, seconds: ")));
  EXPECT_TRUE(outcome.out.contains(QStringLiteral("画像のコンバートに成功しました:skimage-chelsea.png")));
  EXPECT_TRUE(outcome.out.contains(QStringLiteral("ERROR(ConvertPicture):未対応の画像フォーマットです")));
  // The stored format stands for full colour (JPEG); the palette picture goes by the default (BMP).
  EXPECT_TRUE(QFile::exists(Out(QStringLiteral("skimage-chelsea.jpg"))));
  EXPECT_TRUE(QFile::exists(Out(QStringLiteral("afl-not_kitty.bmp"))));
  EXPECT_TRUE(QFile(Work("run.log")).size() > 0);

  EXPECT_EQ(Run({QStringLiteral("--quiet"), QStringLiteral("--to"), Out(), Fixture("gif/afl-not_kitty.gif"),
                 QStringLiteral("--overwrite"), QStringLiteral("yes")})
                .status,
            0);
  const Outcome refused = Run({QStringLiteral("--to"), Out(), Fixture("gif/afl-not_kitty.gif"),
                               QStringLiteral("--overwrite"), QStringLiteral("no")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.contains(QStringLiteral("ファイルはすでに存在します")));
  // "ask" on a closed terminal counts as no, and the question's line ends before the error.
  const Outcome asked = Run({QStringLiteral("--to"), Out(), Fixture("gif/afl-not_kitty.gif")});
  EXPECT_EQ(asked.status, 1);
  EXPECT_TRUE(asked.err.endsWith(QStringLiteral("[N]one: \n"))) << asked.err.toStdString();
  EXPECT_TRUE(asked.out.contains(Out(QStringLiteral("afl-not_kitty.bmp")) + QStringLiteral(": exists; not overwritten")));
}

TEST_F(ConvertTool, SourcesThatAreNoPicturesFailQuicklyWithTheirCause) {
  const QString fifo = Work("pipe.jpg"), folder = Work("folder.jpg"), text = Work("text.jpg");
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  ASSERT_TRUE(QDir().mkpath(folder));
  QFile file(text);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not a picture");
  file.close();
  const std::pair<QString, const char*> cases[] = {
      {fifo, "is not a regular file"},      {QStringLiteral("/dev/zero"), "is not a regular file"},
      {QStringLiteral("/proc/self/mem"), "is empty"}, {folder, "is a folder"},
      {Work("missing.jpg"), "file not found"}, {text, "no plug-in reads this file"}};
  QStringList files;
  for (const auto& [path, cause] : cases) files << path;

  // Workers hand the causes back with the statuses.
  for (const char* jobs : {"1", "3"}) {
    const QStringList options = {QStringLiteral("--jobs"), QString::fromUtf8(jobs), QStringLiteral("--overwrite"),
                                 QStringLiteral("yes"), QStringLiteral("--to"), Out(), QStringLiteral("--log"), Work("run.log")};
    const Outcome outcome = Run(options + files, QString(), 30000);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.out.contains(QStringLiteral("converted: 0, failed: 6, skipped: 0"))) << outcome.out.toStdString();
    for (const auto& [path, cause] : cases) {
      EXPECT_TRUE(outcome.out.contains(path + QStringLiteral(": ") + QString::fromUtf8(cause) + u'\n')) << jobs << cause;
    }
    // The log keeps the text of the routine alone.
    QFile log(Work("run.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString lines = QString::fromUtf8(log.readAll());
    EXPECT_EQ(lines.count(QStringLiteral("     :未対応の画像フォーマットです\r\n")), 6);
    EXPECT_FALSE(lines.contains(QStringLiteral("file not found")));
  }
}

TEST_F(ConvertTool, QuietPrintsTheErrorsAlone) {
  const Outcome outcome =
      Run({QStringLiteral("--quiet"), QStringLiteral("--to"), Out(), Fixture("gif/afl-not_kitty.gif"), Work("missing.gif")});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, QStringLiteral("ERROR(ConvertPicture):未対応の画像フォーマットです\n") + Work("missing.gif") +
                             QStringLiteral(": file not found\n"));
}

TEST_F(ConvertTool, AWriteFailureNamesTheFileAndTheReason) {
  // A folder where the converted picture should go.
  const QString blocked = Out(QStringLiteral("afl-not_kitty.png"));
  ASSERT_TRUE(QDir().mkpath(blocked));
  const Outcome outcome =
      Run({QStringLiteral("--to"), Out(), QStringLiteral("--other"), QStringLiteral("png"), Fixture("gif/afl-not_kitty.gif")});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.out.contains(QStringLiteral("ERROR(ConvertPicture):画像ファイルの保存に失敗しました。")));
  EXPECT_TRUE(outcome.out.contains(blocked + QStringLiteral(": cannot write: ") + QString::fromLocal8Bit(std::strerror(EISDIR))))
      << outcome.out.toStdString();
}

TEST_F(ConvertTool, WithoutToTheStoredFolderOrElseTheCurrentOne) {
  QDir().mkpath(Work("here"));
  EXPECT_EQ(Run({Fixture("gif/afl-not_kitty.gif")}, Work("here")).status, 0);
  EXPECT_TRUE(QFile::exists(Work("here/afl-not_kitty.bmp")));

  Store(QStringLiteral("SavePath"), Work("stored"));
  EXPECT_EQ(Run({Fixture("gif/afl-not_kitty.gif")}, Work("here")).status, 0);
  EXPECT_TRUE(QFile::exists(Work("stored/afl-not_kitty.bmp")));
  EXPECT_TRUE(Run({QStringLiteral("--help")}).out.contains(QStringLiteral("else the current folder")));
}

TEST_F(ConvertTool, FailedMembersFailTheArchiveAndTheExitStatus) {
  // One member converts, one is no picture; the same with workers, which hand back statuses.
  const QString zip = Work("mixed.zip");
  QFile gif(Fixture("gif/afl-not_kitty.gif"));
  ASSERT_TRUE(gif.open(QIODevice::ReadOnly));
  WriteZip(zip, {{"a.gif", gif.readAll()}, {"notes.txt", "not a picture"}});
  for (const char* jobs : {"1", "2"}) {
    QDir(Out()).removeRecursively();
    const Outcome outcome = Run({QStringLiteral("--jobs"), QString::fromUtf8(jobs), QStringLiteral("--overwrite"),
                                 QStringLiteral("yes"), QStringLiteral("--to"), Out(), zip,
                                 Fixture("gif/afl-not_kitty.gif")});
    EXPECT_EQ(outcome.status, 1) << jobs;
    EXPECT_TRUE(outcome.out.contains(QStringLiteral("converted: 1, failed: 1, skipped: 0, failed members: 1")))
        << jobs << outcome.out.toStdString();
  }
}

TEST(StopSignals, RemoveTheAsideInHandAndEndTheProgram) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString aside = folder.filePath(QStringLiteral(".cvt_member_1_0_a.png"));
  for (const int signal : {SIGTERM, SIGINT}) {
    QFile file(aside);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EXIT(
        {
          vistelle::ConversionObserver observer;
          vistelle::ConversionRun run(observer);
          vistelle::cli::CatchStopSignals(run);
          vistelle::HoldAside(aside);
          // The first Ctrl+C only asks the run to stop after the file in hand.
          if (signal == SIGINT && (raise(SIGINT) != 0 || !run.CancelRequested() || !QFile::exists(aside))) _exit(3);
          raise(signal);
          _exit(4);
        },
        ::testing::KilledBySignal(signal), "");
    EXPECT_FALSE(QFile::exists(aside)) << signal;
  }
}

TEST_F(ConvertTool, WorkersKeepTheLogInListOrder) {
  const QStringList files = {Fixture("archives/fixtures.zip"), Fixture("png/skimage-chelsea.png"),
                             Fixture("jpeg/sixel-snake-600x450.jpg"), Fixture("gif/afl-not_kitty.gif"),
                             Fixture("png/afl-not_kitty.png"), Fixture("jpeg/sixel-egret-600x450.jpg")};
  const auto runWith = [&](const char* jobs, const QString& folder) {
    QStringList arguments = {QStringLiteral("--jobs"), QString::fromUtf8(jobs), QStringLiteral("--overwrite"),
                             QStringLiteral("yes"), QStringLiteral("--full-colour"), QStringLiteral("png"),
                             QStringLiteral("--to"), Work(folder), QStringLiteral("--log"), Work(folder + ".log")};
    return Run(arguments + files);
  };
  const Outcome single = runWith("1", QStringLiteral("one"));
  const Outcome parallel = runWith("3", QStringLiteral("three"));
  // The archive's readme.txt is no picture: its archive counts as failed in either way.
  for (const Outcome* outcome : {&single, &parallel}) {
    EXPECT_EQ(outcome->status, 1) << outcome->err.toStdString();
    EXPECT_TRUE(outcome->out.contains(QStringLiteral("converted: 5, failed: 1, skipped: 0, failed members: 1")))
        << outcome->out.toStdString();
  }

  QFile one(Work("one.log")), three(Work("three.log"));
  ASSERT_TRUE(one.open(QIODevice::ReadOnly) && three.open(QIODevice::ReadOnly));
  const QString expected = QString::fromUtf8(one.readAll()).replace(Work("one"), Work("three"));
  EXPECT_EQ(QString::fromUtf8(three.readAll()), expected);
  EXPECT_EQ(QDir(Work("three")).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
            QDir(Work("one")).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot));
}

TEST_F(ConvertTool, AWorkerThatDiesFailsOnlyItsFile) {
  // The shipped plug-ins first, then one that ends its process on every picture it is given.
  QDir().mkpath(Work("plugins"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(SPI_TEST_PLUGIN_DIR "/test_exit.spi"), Work("plugins/test_exit.spi")));
  const QString general = QStringLiteral("General");
  Store(QStringLiteral("UseSPI"), QStringLiteral("1"), general);
  Store(QStringLiteral("SPIFolder_1"), QStringLiteral(VISTELLE_PLUGIN_DIR), general);
  Store(QStringLiteral("SPIFolder_2"), Work("plugins"), general);
  Store(QStringLiteral("LoadSPI_2"), QStringLiteral("True"), general);
  QFile crash(Work("crash.exit"));
  ASSERT_TRUE(crash.open(QIODevice::WriteOnly));
  crash.write("x");
  crash.close();

  const Outcome outcome = Run({QStringLiteral("--jobs"), QStringLiteral("2"), QStringLiteral("--overwrite"),
                               QStringLiteral("yes"), QStringLiteral("--other"), QStringLiteral("png"),
                               QStringLiteral("--full-colour"), QStringLiteral("png"), QStringLiteral("--to"), Out(),
                               Fixture("gif/afl-not_kitty.gif"), crash.fileName(), Fixture("png/skimage-chelsea.png")});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.out.contains(QStringLiteral("converted: 2, failed: 1, skipped: 0"))) << outcome.out.toStdString();
  EXPECT_TRUE(outcome.out.contains(QStringLiteral("ERROR(ConvertPicture):変換処理のプロセスが途中で終了しました")));
  EXPECT_EQ(QDir(Out()).entryList(QDir::Files),
            (QStringList{QStringLiteral("afl-not_kitty.png"), QStringLiteral("skimage-chelsea.png")}));
}

TEST_F(ConvertTool, IsolatedRunConvertsTheSameAndSurvivesAPluginThatEndsItsProcess) {
  QDir().mkpath(Work("plugins"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(SPI_TEST_PLUGIN_DIR "/test_exit.spi"), Work("plugins/test_exit.spi")));
  const QString general = QStringLiteral("General");
  Store(QStringLiteral("UseSPI"), QStringLiteral("1"), general);
  Store(QStringLiteral("SPIFolder_1"), QStringLiteral(VISTELLE_PLUGIN_DIR), general);
  Store(QStringLiteral("SPIFolder_2"), Work("plugins"), general);
  Store(QStringLiteral("LoadSPI_2"), QStringLiteral("True"), general);
  QFile crash(Work("crash.exit"));
  ASSERT_TRUE(crash.open(QIODevice::WriteOnly));
  crash.write("x");
  crash.close();
  const QStringList pictures = {Fixture("gif/afl-not_kitty.gif"), Fixture("jpeg/sixel-snake-600x450.jpg"),
                                Fixture("png/skimage-chelsea.png")};
  const QStringList formats = {QStringLiteral("--other"), QStringLiteral("png"), QStringLiteral("--full-colour"),
                               QStringLiteral("bmp")};

  const Outcome local = Run(formats + QStringList{QStringLiteral("--to"), Work("local")} + pictures);
  EXPECT_TRUE(local.out.contains(QStringLiteral("converted: 3, failed: 0, skipped: 0"))) << local.out.toStdString();
  const Outcome isolated = Run(formats + QStringList{QStringLiteral("--isolate"), QStringLiteral("--to"), Out(),
                                                     crash.fileName()} + pictures);
  EXPECT_EQ(isolated.status, 1);
  EXPECT_TRUE(isolated.out.contains(QStringLiteral("converted: 3, failed: 1, skipped: 0"))) << isolated.out.toStdString();
  const QStringList written = QDir(Work("local")).entryList(QDir::Files);
  EXPECT_EQ(written.size(), 3);
  EXPECT_EQ(QDir(Out()).entryList(QDir::Files), written);
  for (const QString& name : written) {
    QFile a(Work("local/") + name), b(Out(name));
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_TRUE(a.readAll() == b.readAll()) << name.toStdString();
  }
  QSettings store(config_.filePath(QStringLiteral("Vistelle/Vistelle.ini")), QSettings::IniFormat);
  EXPECT_EQ(store.value(QStringLiteral("SPI_ERRORLOG_test_exit.spi/GetPicture")).toString(), QStringLiteral("1"));
}

}  // namespace
