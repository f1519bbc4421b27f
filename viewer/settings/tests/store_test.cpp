#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include "viewer_settings.h"
#include "viewer_test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

using SettingValuesList = QList<std::pair<QString, QString>>;

// Runs `body` in a child process that then ends with _exit: nothing is flushed, synced or
// removed on the way out, as when a plug-in ends the process.
template <class Body>
void DieAfter(Body body) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_.path()));
    ReopenSettingsStore();
  }
  void TearDown() override { ReopenSettingsStore(); }

  // Replaces the settings file, as a user editing it by hand would.
  void WriteIni(const QByteArray& text) {
    ReopenSettingsStore();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(SettingsFilePath()).path()));
    QFile file(SettingsFilePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    ReopenSettingsStore();
  }

  static bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
  }

  QTemporaryDir config_;
};

TEST_F(Store, LivesInTheConfigurationFolder) {
  EXPECT_EQ(SettingsFilePath(), config_.path() + QStringLiteral("/Vistelle/Vistelle.ini"));
  SaveSettingText(QStringLiteral("Init"), QStringLiteral("Run"), QStringLiteral("1"));
  ASSERT_TRUE(SyncSettings());
  QSettings same(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Vistelle"),
                 QStringLiteral("Vistelle"));
  EXPECT_EQ(same.fileName(), SettingsFilePath());
  EXPECT_EQ(same.value(QStringLiteral("Init/Run")).toString(), QStringLiteral("1"));
}

TEST_F(Store, MissingSectionsAndKeysGiveTheCallersDefault) {
  EXPECT_EQ(GetSettingText(QStringLiteral("Nowhere"), QStringLiteral("Key"), QStringLiteral("d")),
            QStringLiteral("d"));
  SaveSettingText(QStringLiteral("Init"), QStringLiteral("Run"), QString());
  EXPECT_EQ(GetSettingText(QStringLiteral("Init"), QStringLiteral("Run"), QStringLiteral("d")),
            QString());  // an empty stored text is a text
  EXPECT_EQ(GetSettingText(QStringLiteral("Init"), QStringLiteral("Other"), QStringLiteral("d")),
            QStringLiteral("d"));
}

TEST_F(Store, NamesAreFoundWithoutRegardToCaseAndWrittenBackAsStored) {
  WriteIni("[%General]\nslideshowtime=1500\n[convert_parm]\nUnPackArchive=0\n");
  EXPECT_EQ(GetSettingInt16(QStringLiteral("General"), QStringLiteral("SlideShowTime")), 1500);
  EXPECT_EQ(GetSettingInt16(QStringLiteral("CONVERT_PARM"), QStringLiteral("UnpackArchive")), 0);
  SaveSettingText(QStringLiteral("GENERAL"), QStringLiteral("SLIDESHOWTIME"), QStringLiteral("700"));
  SaveSettingText(QStringLiteral("CONVERT_PARM"), QStringLiteral("UnpackArchive"), QStringLiteral("1"));
  ASSERT_TRUE(SyncSettings());
  QSettings raw(SettingsFilePath(), QSettings::IniFormat);
  EXPECT_EQ(raw.childGroups(), QStringList({QStringLiteral("General"), QStringLiteral("convert_parm")}));
  EXPECT_EQ(raw.value(QStringLiteral("General/slideshowtime")).toString(), QStringLiteral("700"));
  EXPECT_EQ(raw.value(QStringLiteral("convert_parm/UnPackArchive")).toString(), QStringLiteral("1"));
  raw.beginGroup(QStringLiteral("General"));
  EXPECT_EQ(raw.childKeys(), QStringList{QStringLiteral("slideshowtime")});
}

TEST_F(Store, ReadsFollowWritesAndDeletes) {
  const QString section = QStringLiteral("SPI_ERRORLOG_a.spi");
  const auto read = [&](const char* key) {
    return GetSettingText(section, QString::fromLatin1(key), QStringLiteral("none"));
  };
  EXPECT_EQ(read("Total"), QStringLiteral("none"));
  SaveSettingTexts(section, {{QStringLiteral("Total"), QStringLiteral("2")},
                             {QStringLiteral("GetPicture"), QStringLiteral("2")}});
  EXPECT_EQ(read("total"), QStringLiteral("2"));
  DeleteSetting(QStringLiteral("spi_errorlog_A.SPI"), QStringLiteral("getpicture"));
  EXPECT_EQ(GetSettingKeys(section), QStringList{QStringLiteral("Total")});
  EXPECT_EQ(read("GetPicture"), QStringLiteral("none"));
  DeleteSetting(QStringLiteral("SPI_ERRORLOG_A.spi"));
  EXPECT_TRUE(GetSettingKeys(section).isEmpty());
  EXPECT_EQ(read("Total"), QStringLiteral("none"));
}

TEST_F(Store, TextsSurviveTheFileAsTheyStand) {
  const QString texts[] = {QStringLiteral("a,b"), QStringLiteral("@Variant(x)"),
                           QString::fromUtf8("日本語 ; \"quoted\""), QStringLiteral(" padded ")};
  for (const QString& text : texts) {
    SaveSettingText(QStringLiteral("General"), QStringLiteral("SPIFolder_1"), text);
    ReopenSettingsStore();
    EXPECT_EQ(GetSettingText(QStringLiteral("General"), QStringLiteral("SPIFolder_1")), text);
  }
  // Plug-in file names become keys.
  const QString names[] = {QStringLiteral("a=b;c [x] %41.spi"), QString::fromUtf8("日本語.spi"),
                           QStringLiteral("#hash.spi")};
  for (const QString& name : names) {
    SaveSettingText(QStringLiteral("SPI_DATETIME"), name, QStringLiteral("stamp"));
  }
  ReopenSettingsStore();
  for (const QString& name : names) {
    EXPECT_EQ(GetSettingText(QStringLiteral("SPI_DATETIME"), name), QStringLiteral("stamp")) << name.toStdString();
  }
  WriteIni("[Other]\nList=a,b\n");  // unquoted commas in a hand-edited file
  EXPECT_EQ(GetSettingText(QStringLiteral("Other"), QStringLiteral("List")), QStringLiteral("a,b"));
}

// The call-log values of the records of ended processes, as TakeEndedCallLogs hands them over.
QList<SettingValuesList> TakeEnded() {
  QList<SettingValuesList> taken;
  TakeEndedCallLogs([&](const SettingValuesList& values) { taken.append(values); });
  return taken;
}

TEST_F(Store, AnEndedProcessLeavesExactlyItsLatestCallLog) {
  const QString log = QStringLiteral("SPI_CALLLOG");
  SaveSettingTexts(log, {{QStringLiteral("Function"), QStringLiteral("IsSupported")}});
  EXPECT_EQ(GetSettingText(log, QStringLiteral("function")), QStringLiteral("IsSupported"));
  EXPECT_TRUE(TakeEnded().isEmpty());  // this process's own record is never taken
  DieAfter([&] {
    SaveSettingTexts(log, {{QStringLiteral("Function"), QStringLiteral("GetArchiveInfo")},
                           {QStringLiteral("SPI"), QStringLiteral("a-long-plugin-name.spi")},
                           {QStringLiteral("File"), QString(300, u'x')}});
    SaveSettingTexts(QStringLiteral("spi_calllog"), {{QStringLiteral("function"), QStringLiteral("X")},
                                                     {QStringLiteral("FILE"), QStringLiteral("f\n=")}});
    DeleteSetting(log, QStringLiteral("spi"));  // a shorter rewrite leaves no trace of the longer one
  });
  // The child's record was its own: the parent's log is as the parent left it.
  EXPECT_EQ(GetSettingKeys(log), QStringList{QStringLiteral("Function")});
  const SettingValuesList expected = {{QStringLiteral("Function"), QStringLiteral("X")},
                                      {QStringLiteral("File"), QStringLiteral("f\n=")}};
  EXPECT_EQ(TakeEnded(), QList<SettingValuesList>{expected});
  EXPECT_TRUE(TakeEnded().isEmpty());  // taken once

  // A record that claims this process's id but is not held (a reused id) is an ended one; one
  // cut off before its closing line holds nothing; a FIFO among the records is left alone.
  const QString folder = CallLogFolder();
  ASSERT_TRUE(QDir().mkpath(folder));
  QFile reused(folder + QStringLiteral("/%1-0000000000000001").arg(getpid()));
  ASSERT_TRUE(reused.open(QIODevice::WriteOnly));
  reused.write("SPI=a.spi\n.\n.\n");
  reused.close();
  QFile torn(folder + QStringLiteral("/1-torn"));
  ASSERT_TRUE(torn.open(QIODevice::WriteOnly));
  torn.write("Function=GetPicture\nSPI=a.spi\n");
  torn.close();
  const QByteArray fifo = QFile::encodeName(folder + QStringLiteral("/2-fifo"));
  ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
  QList<SettingValuesList> taken = TakeEnded();
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  EXPECT_EQ(taken, (QList<SettingValuesList>{{}, {{QStringLiteral("SPI"), QStringLiteral("a.spi")}}}));
  EXPECT_FALSE(QFile::exists(reused.fileName()));
  EXPECT_TRUE(QFileInfo::exists(QFile::decodeName(fifo)));
}

// Processes that share the settings file count into it side by side, each under the lock on
// what the file holds at that moment: no count is lost. Also run in a memory file system when
// there is one, where saves follow each other within one tick of the file clock.
TEST_F(Store, CountersOfProcessesSharingTheFileAddUp) {
  constexpr int kProcesses = 8, kCounts = 25;
  const QString section = QStringLiteral("SPI_ERRORLOG_shared.spi");
  QTemporaryDir inMemory(QStringLiteral("/dev/shm/vistelle-settings-XXXXXX"));
  QStringList folders = {config_.path()};
  if (inMemory.isValid()) folders << inMemory.path();
  for (const QString& folder : folders) {
    SCOPED_TRACE(folder.toStdString());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder));
    ReopenSettingsStore();
    SaveSettingText(QStringLiteral("Init"), QStringLiteral("Run"), QStringLiteral("1"));
    ASSERT_TRUE(SyncSettings());
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (int i = 0; i < kCounts; ++i) {
          IncrementSettingCounters(section, {QStringLiteral("GetPicture"), QStringLiteral("Total")});
          // Other keys change too, as the viewer's windows save theirs.
          SaveSettingText(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cx"), QString::number(p * 100 + i));
          SyncSettings();
        }
        _exit(0);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ReopenSettingsStore();
    EXPECT_EQ(GetSettingText(section, QStringLiteral("Total")), QString::number(kProcesses * kCounts));
    EXPECT_EQ(GetSettingText(section, QStringLiteral("GetPicture")), QString::number(kProcesses * kCounts));
    EXPECT_EQ(GetSettingText(QStringLiteral("Init"), QStringLiteral("Run")), QStringLiteral("1"));
    ReopenSettingsStore();  // closed while its folder is still there
  }
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_.path()));
}

TEST_F(Store, DeferredCountersReachTheFileOnceOrWithTheEndedRecord) {
  const QString section = QStringLiteral("SPI_ERRORLOG_d.spi");
  const auto count = [&] { return GetSettingText(section, QStringLiteral("Total"), QStringLiteral("0")); };
  const auto countThree = [&] {
    DeferSettingCounters(true);
    for (int i = 0; i < 3; ++i) IncrementSettingCounters(section, {QStringLiteral("Total")});
  };
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    countThree();
    const bool wroteEarly = QFileInfo::exists(SettingsFilePath());
    _exit(!wroteEarly && MergeDeferredCounters() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the counts were saved one by one";
  ReopenSettingsStore();
  EXPECT_EQ(count(), QStringLiteral("3"));

  DieAfter(countThree);  // and dies without merging: the counts wait in its record
  ReopenSettingsStore();
  EXPECT_EQ(count(), QStringLiteral("3"));
  // Both children left their records (_exit removes nothing); the first one's counts were
  // merged already and are not counted again.
  EXPECT_EQ(TakeEnded(), QList<SettingValuesList>(2));
  ReopenSettingsStore();
  EXPECT_EQ(count(), QStringLiteral("6"));
}

// A FIFO (or anything but a file) at the settings file's name must not hold up the start: it is
// not read, the defaults stand and nothing is saved over it. alarm() ends a test that blocks.
TEST_F(Store, ANameThatIsNoFileGivesTheDefaultsWithoutWaiting) {
  ReopenSettingsStore();
  ASSERT_TRUE(QDir().mkpath(QFileInfo(SettingsFilePath()).path()));
  const QByteArray ini = QFile::encodeName(SettingsFilePath());
  const std::function<bool()> makers[] = {
      [&] { return mkfifo(ini.constData(), 0600) == 0; },
      [&] { return QDir().mkdir(SettingsFilePath()); },
  };
  for (const auto& make : makers) {
    ReopenSettingsStore();
    ASSERT_TRUE(make());
    alarm(20);
    ReopenSettingsStore();
    EXPECT_EQ(GetSettingInt16(QStringLiteral("General"), QStringLiteral("SlideShowTime")), 500);
    SaveSettingText(QStringLiteral("General"), QStringLiteral("SlideShowTime"), QStringLiteral("700"));
    EXPECT_FALSE(SyncSettings());
    EXPECT_EQ(GetSettingInt16(QStringLiteral("General"), QStringLiteral("SlideShowTime")), 700);  // for this run
    ReopenSettingsStore();
    alarm(0);
    struct stat st {};
    ASSERT_EQ(lstat(ini.constData(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    QFile::remove(SettingsFilePath());
    QDir().rmdir(SettingsFilePath());
  }
}

// Nor does a FIFO where QSettings keeps its lock while it saves.
TEST_F(Store, AFifoAtTheLockOfASaveHoldsNothingUp) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(SettingsFilePath()).path()));
  ASSERT_EQ(mkfifo(QFile::encodeName(SettingsFilePath() + QStringLiteral(".lock")).constData(), 0600), 0);
  SaveSettingText(QStringLiteral("Init"), QStringLiteral("Run"), QStringLiteral("1"));
  alarm(20);
  EXPECT_TRUE(SyncSettings());
  alarm(0);
  ReopenSettingsStore();
  EXPECT_EQ(GetSettingText(QStringLiteral("Init"), QStringLiteral("Run")), QStringLiteral("1"));
}

// A link at the settings file's name is replaced by a file of our own that starts with what the
// link's target held; the target is never written, whatever it is.
TEST_F(Store, ALinkAtTheFilesNameIsReplacedNeverWrittenThrough) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(SettingsFilePath()).path()));
  const QString target = config_.filePath(QStringLiteral("target"));
  struct Case {
    const char* kind;
    std::function<bool()> make;
    const char* run;  // what "Init"/"Run" reads through the link
  };
  const Case cases[] = {
      {"file", [&] { return WriteFile(target, "[Init]\nRun=7\n"); }, "7"},
      {"dangling", [] { return true; }, ""},
      {"fifo", [&] { return mkfifo(QFile::encodeName(target).constData(), 0600) == 0; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ReopenSettingsStore();
    QFile::remove(SettingsFilePath());
    QFile::remove(target);
    ASSERT_TRUE(c.make());
    ASSERT_TRUE(QFile::link(target, SettingsFilePath()));
    alarm(20);
    ReopenSettingsStore();
    EXPECT_EQ(GetSettingText(QStringLiteral("Init"), QStringLiteral("Run")), QString::fromLatin1(c.run));
    SaveSettingText(QStringLiteral("General"), QStringLiteral("UseSPI"), QStringLiteral("1"));
    EXPECT_TRUE(SyncSettings());
    alarm(0);
    EXPECT_FALSE(QFileInfo(SettingsFilePath()).isSymLink());
    QSettings saved(SettingsFilePath(), QSettings::IniFormat);
    EXPECT_EQ(saved.value(QStringLiteral("General/UseSPI")).toString(), QStringLiteral("1"));
    EXPECT_EQ(saved.value(QStringLiteral("Init/Run")).toString(), QString::fromLatin1(c.run));
    if (std::string(c.kind) == "file") {
      QFile kept(target);
      ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
      EXPECT_EQ(kept.readAll(), QByteArray("[Init]\nRun=7\n"));
    } else if (std::string(c.kind) == "dangling") {
      EXPECT_FALSE(QFileInfo::exists(target));
    } else {
      struct stat st {};
      ASSERT_EQ(lstat(QFile::encodeName(target).constData(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
  }
}

TEST_F(Store, ConversionsAcceptOnlyWhatTheTypeHolds) {
  EXPECT_EQ(ParseInt16(QStringLiteral("1500")), int16_t{1500});
  EXPECT_EQ(ParseInt16(QStringLiteral(" -32768 ")), int16_t{-32768});
  EXPECT_EQ(ParseInt16(QStringLiteral("+7")), int16_t{7});
  for (const char* bad : {"32768", "True", "1.5", "0x10", "", "12abc", "99999999999999999999"}) {
    EXPECT_EQ(ParseInt16(QString::fromLatin1(bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseInt32(QStringLiteral("2147483647")), INT32_MAX);
  EXPECT_EQ(ParseInt32(QStringLiteral("2147483648")), std::nullopt);
  const std::pair<const char*, std::optional<bool>> flags[] = {
      {"True", true}, {"false", false}, {"1", true}, {"-1", true}, {"0", false},
      {"yes", std::nullopt}, {"", std::nullopt}};
  for (const auto& [text, value] : flags) EXPECT_EQ(ParseBool(QString(text)), value) << text;
  EXPECT_EQ(BoolText(true), QStringLiteral("True"));
  EXPECT_EQ(BoolText(false), QStringLiteral("False"));
}

TEST_F(Store, TypedReadsFallBackToTheKeysDefaultForUnfitTexts) {
  struct Case {
    const char* key;
    const char* stored;
    int32_t expected;
  };
  const Case cases[] = {
      {"SlideShowTime", "1500", 1500}, {"SlideShowTime", "True", 500},
      {"SlideShowTime", "70000", 500}, {"ReduceColorNum", "16", 16},
      {"ReduceColorNum", "0", 256},    {"ReduceColorNum", "257", 256},
      {"ReduceType", "2", 2},          {"ReduceType", "3", 0},
      {"ReduceQuality", "-1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
    SaveSettingText(QStringLiteral("General"), c.key, c.stored);
    EXPECT_EQ(GetSettingInt16(QStringLiteral("General"), c.key), c.expected);
  }
  SaveSettingText(QStringLiteral("General"), QStringLiteral("LoadSPI_2"), QStringLiteral("1"));
  EXPECT_TRUE(GetSettingBool(QStringLiteral("General"), QStringLiteral("LoadSPI_2")));
  SaveSettingText(QStringLiteral("General"), QStringLiteral("LoadSPI_1"), QStringLiteral("maybe"));
  EXPECT_TRUE(GetSettingBool(QStringLiteral("General"), QStringLiteral("LoadSPI_1")));
  SaveSettingText(QStringLiteral("CONVERT_PARM"), QStringLiteral("SaveType1"), QStringLiteral("5"));
  EXPECT_EQ(GetSettingInt32(QStringLiteral("CONVERT_PARM"), QStringLiteral("SaveType1")), 0);
}

// A number outside what it means (a hand-edited file, another program) reads as the default, so
// that no caller is handed a mode no writer takes; a key for which every value means something
// reads as stored.
TEST_F(Store, NumbersOutsideTheirRangeReadAsTheDefault) {
  struct Case {
    const char* section;
    const char* key;
    const char* stored;
    int32_t expected;
  };
  const Case cases[] = {
      {"CONVERT_PARM", "pngSaveMode", "7", 1},          {"CONVERT_PARM", "pngSaveMode", "-1", 1},
      {"CONVERT_PARM", "pngSaveMode", "0", 0},          {"CONVERT_PARM", "pngSaveMode", "2", 2},
      {"CONVERT_PARM", "pngSaveInterless", "2", 0},     {"CONVERT_PARM", "jpgSaveQuality", "0", 80},
      {"CONVERT_PARM", "jpgSaveQuality", "101", 80},    {"CONVERT_PARM", "jpgSaveQuality", "1", 1},
      {"CONVERT_PARM", "jpgSaveProgressiveJPEG", "2", 0}, {"CONVERT_PARM", "jpgOptimizeHC", "-1", 0},
      {"CONVERT_PARM", "MinExpandSize", "100000000", 100000000},
      {"CONVERT_PARM", "MinExpandSize", "100000001", 0}, {"CONVERT_PARM", "MinExpandSize", "-5", 0},
      {"CONVERT_PARM", "OutputErrorLog", "2", 0},       {"CONVERT_PARM", "UnpackArchive", "2", 2},
      {"CONVERT_PARM", "ExpandUnknownFile", "5", 5},    {"General", "UseSPI", "2", 0},
      {"General", "SlideShowTime", "-1", 500},          {"General", "SaveReducedPicture", "-3", -3},
      {"WindowPos", "ControlBar_Cx", "1000", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + "=" + c.stored);
    const QString section = QString::fromLatin1(c.section), key = QString::fromLatin1(c.key);
    SaveSettingText(section, key, QString::fromLatin1(c.stored));
    const SettingKey* row = FindSettingKey(section, key);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->type == SettingType::Int16 ? GetSettingInt16(section, key) : GetSettingInt32(section, key),
              c.expected);
  }
  WriteIni("[CONVERT_PARM]\npngSaveMode=9\njpgSaveQuality=300\n");
  const ConvertSettings loaded = LoadConvertSettings();
  EXPECT_EQ(loaded.pngSaveMode, 1);
  EXPECT_EQ(loaded.jpgSaveQuality, 80);
}

QStringList warnings;

TEST_F(Store, ReadingAKeyOutsideTheTableOrWithTheWrongTypeComplains) {
  warnings.clear();
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& text) { warnings.append(text); });
  SaveSettingText(QStringLiteral("General"), QStringLiteral("NoSuchKey"), QStringLiteral("7"));
  EXPECT_EQ(GetSettingInt16(QStringLiteral("General"), QStringLiteral("NoSuchKey")), 0);
  EXPECT_EQ(GetSettingInt32(QStringLiteral("General"), QStringLiteral("SlideShowTime")), 0);
  EXPECT_FALSE(GetSettingBool(QStringLiteral("General"), QStringLiteral("UseSPI")));
  qInstallMessageHandler(previous);
  EXPECT_EQ(warnings.size(), 3);
}

TEST_F(Store, EveryTableDefaultFitsItsOwnType) {
  for (const SettingKey& row : SettingsTable()) {
    SCOPED_TRACE(std::string(row.section) + "/" + row.key);
    EXPECT_EQ(FindSettingKey(QString::fromLatin1(row.section).toLower(),
                             QString::fromLatin1(row.key).toUpper()),
              &row);
    const QString text = SettingDefaultText(row);
    switch (row.type) {
      case SettingType::Int16:
      case SettingType::Int32: {
        const std::optional<int32_t> value = ParseInt32(text);
        ASSERT_TRUE(value.has_value());
        EXPECT_GE(*value, row.minimum);
        EXPECT_LE(*value, row.maximum);
        break;
      }
      case SettingType::Bool:
        EXPECT_TRUE(ParseBool(text).has_value());
        break;
      case SettingType::Text:
        break;
    }
  }
  EXPECT_EQ(FindSettingKey(QStringLiteral("General"), QStringLiteral("NoSuchKey")), nullptr);
}

}  // namespace
