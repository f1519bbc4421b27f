#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <type_traits>
#include <variant>

#include "viewer_paths.h"
#include "viewer_settings.h"
#include "viewer_test_support.h"

namespace {

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_.path()));
    ReopenSettingsStore();
  }
  void TearDown() override { ReopenSettingsStore(); }
  QTemporaryDir config_;
};

TEST_F(Records, AFirstRunLoadsEveryDefault) {
  const QString startFolder = GetUserStartFolder();
  const GeneralSettings g = LoadGeneralSettings();
  EXPECT_EQ(g.UseSPI, 0);
  EXPECT_TRUE(g.SPIFolder_1.isEmpty() && g.SPIFolder_2.isEmpty() && g.SPIFolder_3.isEmpty());
  EXPECT_TRUE(g.LoadSPI_1);
  EXPECT_FALSE(g.LoadSPI_2 || g.LoadSPI_3);
  EXPECT_EQ(g.SlideShowTime, 500);
  EXPECT_EQ(g.ReduceColor, 0);
  EXPECT_EQ(g.ReduceType, 0);
  EXPECT_EQ(g.ReduceColorNum, 256);
  EXPECT_EQ(g.ReduceQuality, 0);
  EXPECT_EQ(g.OpenPath, startFolder);
  EXPECT_EQ(g.SavePath, startFolder);
  EXPECT_FALSE(startFolder.endsWith(u'/'));
  const ConvertSettings c = LoadConvertSettings();
  EXPECT_EQ(c.OpenPath, startFolder);
  EXPECT_EQ(c.FileMask, QStringLiteral("*.*"));
  EXPECT_EQ(c.UnpackArchive, 1);
  EXPECT_EQ(c.ExpandFileMask, QStringLiteral("*.*"));
  EXPECT_EQ(c.jpgSaveQuality, 80);
  EXPECT_EQ(c.pngSaveMode, 1);
  EXPECT_FALSE(QFile::exists(SettingsFilePath()));  // loading writes nothing

  // The records' own initial values agree with the table.
  GeneralSettings general;
  general.OpenPath = general.SavePath = startFolder;
  EXPECT_TRUE(g == general);
  ConvertSettings convert;
  convert.OpenPath = convert.SavePath = startFolder;
  EXPECT_TRUE(c == convert);
}

// Every field away from its default, each to a value of its own, so that two fields that
// shared a key, or a field stored under another field's key, would not load back.
GeneralSettings EveryGeneralFieldChanged() {
  GeneralSettings g;
  g.UseSPI = 1;
  g.SPIFolder_1 = QStringLiteral("/opt/spi one/");
  g.SPIFolder_2 = QStringLiteral("/opt/plug ins/");
  g.SPIFolder_3 = QStringLiteral("/opt/a,b/");
  g.LoadSPI_1 = false;
  g.LoadSPI_2 = true;
  g.LoadSPI_3 = true;
  g.SlideShowTime = 1500;
  g.ReduceColor = 1;
  g.Reduce256ModeOnly = 1;
  g.SaveReducedPicture = 7;
  g.ReduceType = 2;
  g.ReduceColorNum = 16;
  g.ReduceQuality = 1;
  g.OpenPath = QStringLiteral("/home/u/pics");
  g.SavePath = QStringLiteral("/home/u/saved");
  g.DynamicSPILoad = 1;
  g.SPIExt = 1;
  return g;
}

ConvertSettings EveryConvertFieldChanged() {
  ConvertSettings c;
  c.OpenPath = QStringLiteral("/srv/in");
  c.SavePath = QStringLiteral("/srv/out");
  c.FileMask = QStringLiteral("*.png");
  c.SaveType1 = 2;
  c.SaveType2 = 1;
  c.UnpackArchive = 0;
  c.NoExpandSmall = 1;
  c.MinExpandSize = 250000;
  c.ExpandFileMask = QStringLiteral("*.jpg;*.gif");
  c.ExpandFileMaskSet = 1;
  c.ExpandUnknownFile = 3;
  c.ReduceColor = 1;
  c.OutputErrorLog = 1;
  c.ErrorLogFileName = QStringLiteral("変換.log");
  c.OutputAddMode = 1;
  c.jpgSaveProgressiveJPEG = 1;
  c.jpgSaveQuality = 95;
  c.jpgOptimizeHC = 1;
  c.pngSaveMode = 2;
  c.pngSaveInterless = 1;
  return c;
}

template <typename Record, typename Member>
constexpr bool kIsFieldOf = false;
template <typename Record, typename T>
constexpr bool kIsFieldOf<Record, T Record::*> = true;

// The fixture leaves no field of the table at its default (a field it forgot would round-trip
// unseen).
TEST_F(Records, TheChangedRecordsLeaveNoFieldAtItsDefault) {
  const GeneralSettings general = EveryGeneralFieldChanged();
  const ConvertSettings convert = EveryConvertFieldChanged();
  for (const SettingKey& row : SettingsTable()) {
    std::visit(
        [&]<typename Member>(Member member) {
          if constexpr (kIsFieldOf<GeneralSettings, Member>) {
            EXPECT_NE(general.*member, GeneralSettings{}.*member) << row.key;
          }
          if constexpr (kIsFieldOf<ConvertSettings, Member>) {
            EXPECT_NE(convert.*member, ConvertSettings{}.*member) << row.key;
          }
        },
        row.member);
  }
}

TEST_F(Records, SavedGroupsLoadBackWholeAndUseTheStoredForms) {
  const GeneralSettings g = EveryGeneralFieldChanged();
  SaveGeneralSettings(g);
  const ConvertSettings c = EveryConvertFieldChanged();
  SaveConvertSettings(c);

  // Both saves reached the disk without an explicit sync, each key under its own name.
  QSettings raw(SettingsFilePath(), QSettings::IniFormat);
  EXPECT_EQ(raw.value(QStringLiteral("General/LoadSPI_1")).toString(), QStringLiteral("False"));
  EXPECT_EQ(raw.value(QStringLiteral("General/LoadSPI_3")).toString(), QStringLiteral("True"));
  EXPECT_EQ(raw.value(QStringLiteral("General/SlideShowTime")).toString(), QStringLiteral("1500"));
  EXPECT_EQ(raw.value(QStringLiteral("General/SPIFolder_3")).toString(), QStringLiteral("/opt/a,b/"));
  EXPECT_EQ(raw.value(QStringLiteral("CONVERT_PARM/MinExpandSize")).toString(), QStringLiteral("250000"));
  EXPECT_EQ(raw.value(QStringLiteral("CONVERT_PARM/UnpackArchive")).toString(), QStringLiteral("0"));
  raw.beginGroup(QStringLiteral("General"));
  EXPECT_EQ(raw.childKeys().size(), 18);
  raw.endGroup();
  raw.beginGroup(QStringLiteral("CONVERT_PARM"));
  EXPECT_EQ(raw.childKeys().size(), 20);
  raw.endGroup();

  ReopenSettingsStore();
  const GeneralSettings loaded = LoadGeneralSettings();
  EXPECT_EQ(loaded, g);
  EXPECT_EQ(LoadConvertSettings(), c);
  // The folders by index are the numbered fields.
  for (int k = 0; k < GeneralSettings::kPluginFolderCount; ++k) {
    EXPECT_EQ(loaded.SPIFolder(k), (std::array{g.SPIFolder_1, g.SPIFolder_2, g.SPIFolder_3}[k]));
    EXPECT_EQ(loaded.LoadSPI(k), (std::array{g.LoadSPI_1, g.LoadSPI_2, g.LoadSPI_3}[k]));
  }

  // An empty path is stored, not replaced by the default.
  ConvertSettings emptied = c;
  emptied.OpenPath.clear();
  SaveConvertSettings(emptied);
  ReopenSettingsStore();
  EXPECT_EQ(LoadConvertSettings().OpenPath, QString());
}

// A writer saves the "General" group over and over, every save marking all its text fields
// with one generation number; it is killed at arbitrary moments. Whatever moment the kill
// hits, the file must parse and hold one whole generation.
TEST_F(Records, AKilledWriterNeverLeavesAHalfWrittenFile) {
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ReopenSettingsStore();
      GeneralSettings g;
      for (int generation = 0;; ++generation) {
        const QString mark = QStringLiteral("gen-%1-").arg(generation) + QString(400, u'x');
        g.SPIFolder_1 = g.SPIFolder_2 = g.SPIFolder_3 = g.OpenPath = g.SavePath = mark;
        SaveGeneralSettings(g);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    if (!QFile::exists(SettingsFilePath())) continue;  // killed before the first save
    QSettings raw(SettingsFilePath(), QSettings::IniFormat);
    ASSERT_EQ(raw.status(), QSettings::NoError);
    raw.beginGroup(QStringLiteral("General"));
    ASSERT_EQ(raw.childKeys().size(), 18) << "round " << round;
    const QString mark = raw.value(QStringLiteral("SPIFolder_1")).toString();
    EXPECT_TRUE(mark.startsWith(QStringLiteral("gen-")));
    for (const char* key : {"SPIFolder_2", "SPIFolder_3", "OpenPath", "SavePath"}) {
      EXPECT_EQ(raw.value(QString::fromLatin1(key)).toString(), mark) << key;
    }
  }
  // The writer's lock and temporary files do not stop the next save.
  ReopenSettingsStore();
  GeneralSettings g;
  g.SlideShowTime = 1234;
  SaveGeneralSettings(g);
  EXPECT_TRUE(SyncSettings());
  ReopenSettingsStore();
  EXPECT_EQ(LoadGeneralSettings().SlideShowTime, 1234);
}

}  // namespace
