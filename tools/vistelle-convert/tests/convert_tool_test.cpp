#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include "cli_options.h"

namespace {

QString Fixture(const char* relative) { return QStringLiteral(VISTELLE_FIXTURES "/") + QString::fromUtf8(relative); }

struct Outcome {
  int status = -1;
  QString out, err;
};

class ConvertTool : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(config_.isValid() && work_.isValid()); }

  Outcome Run(const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_.path());
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(VISTELLE_CONVERT), arguments);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(120000));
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
  EXPECT_TRUE(outcome.out.contains(QStringLiteral("converted: 2, failed: 1, skipped: 0, seconds: ")));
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
  // "ask" on a closed terminal counts as no.
  EXPECT_EQ(Run({QStringLiteral("--to"), Out(), Fixture("gif/afl-not_kitty.gif")}).status, 1);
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
  EXPECT_EQ(single.status, 0) << single.out.toStdString() << single.err.toStdString();
  EXPECT_EQ(parallel.status, 0) << parallel.out.toStdString() << parallel.err.toStdString();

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

}  // namespace
