#include <gtest/gtest.h>

#include "qstring_printer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include "viewer_settings.h"

namespace {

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

TEST_F(Store, TheCallLogFileReadsBackExactlyItsLatestWholeContents) {
  const QString log = QStringLiteral("SPI_CALLLOG");
  SaveSettingTexts(log, {{QStringLiteral("Function"), QStringLiteral("GetArchiveInfo")},
                         {QStringLiteral("SPI"), QStringLiteral("a-long-plugin-name.spi")},
                         {QStringLiteral("File"), QString(300, u'x')}});
  SaveSettingTexts(QStringLiteral("spi_calllog"), {{QStringLiteral("function"), QStringLiteral("X")},
                                                   {QStringLiteral("FILE"), QStringLiteral("f")}});
  DeleteSetting(log, QStringLiteral("spi"));
  ReopenSettingsStore();  // a shorter rewrite leaves no trace of the longer one before it
  EXPECT_EQ(GetSettingKeys(log), QStringList({QStringLiteral("Function"), QStringLiteral("File")}));
  EXPECT_EQ(GetSettingText(log, QStringLiteral("Function")), QStringLiteral("X"));
  EXPECT_EQ(GetSettingText(log, QStringLiteral("File")), QStringLiteral("f"));
  DeleteSetting(log);
  ReopenSettingsStore();
  EXPECT_TRUE(GetSettingKeys(log).isEmpty());

  ReopenSettingsStore();
  QFile torn(CallLogFilePath());  // cut off before its closing line
  ASSERT_TRUE(torn.open(QIODevice::WriteOnly | QIODevice::Truncate));
  torn.write("+\nFunction=GetPicture\nSPI=a.spi\n");
  torn.close();
  EXPECT_TRUE(GetSettingKeys(log).isEmpty());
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
