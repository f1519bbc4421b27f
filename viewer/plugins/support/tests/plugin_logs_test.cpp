#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include "viewer_settings.h"
#include "viewer_spi_support.h"
#include "viewer_test_support.h"

namespace {

// Runs `body` in a child process that then ends with _exit: nothing is flushed or synced on
// the way out, as when a plug-in ends the process.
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

class PluginLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_.isValid() && plugins_.isValid());
  }

  QString MakePlugin(const QString& name) {
    const QString path = plugins_.path() + u'/' + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("plug-in");
    return path;
  }
  static void SetModified(const QString& path, const QDateTime& when) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
  }
  static QString CallLog(const char* key) {
    return GetSettingText(QStringLiteral("SPI_CALLLOG"), QString::fromLatin1(key));
  }

  ScratchSettings config_;
  QTemporaryDir plugins_;
};

TEST_F(PluginLogs, FaultsAreCountedPerEntryPointAndInTotal) {
  const QString a = QStringLiteral("/plugins/a.spi");
  SpiSEHError(a, QStringLiteral("GetPicture"));
  SpiSEHError(QStringLiteral("a.spi"), QStringLiteral("GetPicture"));
  SpiSEHError(a, QStringLiteral("GetPrevew"));
  EXPECT_EQ(ErrorCount(a, QStringLiteral("GetPicture")), 2);
  EXPECT_EQ(ErrorCount(a, QStringLiteral("getpicture")), 2);
  EXPECT_EQ(ErrorCount(a, QStringLiteral("GetPrevew")), 1);
  EXPECT_EQ(ErrorCount(a), 3);
  EXPECT_EQ(ErrorCount(QStringLiteral("b.spi")), 0);
  EXPECT_EQ(GetSettingText(QStringLiteral("SPI_ERRORLOG_a.spi"), QStringLiteral("Total")),
            QStringLiteral("3"));
}

TEST_F(PluginLogs, AnUnreadableCounterStartsAgainFromZero) {
  SaveSettingText(ErrorLogSection(QStringLiteral("a.spi")), QStringLiteral("Total"),
                  QStringLiteral("lots"));
  EXPECT_EQ(ErrorCount(QStringLiteral("a.spi")), 0);
  SpiSEHError(QStringLiteral("a.spi"), QStringLiteral("IsSupported"));
  EXPECT_EQ(ErrorCount(QStringLiteral("a.spi")), 1);
}

TEST_F(PluginLogs, AReplacedPluginStartsWithCleanCounters) {
  const QString path = MakePlugin(QStringLiteral("ifpng.spi"));
  SetModified(path, QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC));
  EXPECT_TRUE(RecordPluginDateTime(path));  // first registration
  SpiSEHError(path, QStringLiteral("GetPicture"));
  EXPECT_FALSE(RecordPluginDateTime(path));  // unchanged: counters stay
  EXPECT_EQ(ErrorCount(path), 1);
  SetModified(path, QDateTime(QDate(2021, 1, 2), QTime(3, 4, 5), Qt::UTC));
  EXPECT_TRUE(RecordPluginDateTime(path));
  EXPECT_EQ(ErrorCount(path), 0);
  EXPECT_EQ(ErrorCount(path, QStringLiteral("GetPicture")), 0);
  EXPECT_FALSE(RecordPluginDateTime(plugins_.path() + QStringLiteral("/missing.spi")));
}

TEST_F(PluginLogs, ACallThatReturnsLeavesNoLog) {
  WriteCallLog(QStringLiteral("GetPicture"), QStringLiteral("/p/a.spi"), QStringLiteral("/x.png"));
  EXPECT_EQ(CallLog("Function"), QStringLiteral("GetPicture"));
  EXPECT_EQ(CallLog("SPI"), QStringLiteral("a.spi"));
  EXPECT_EQ(CallLog("File"), QStringLiteral("/x.png"));
  DeleteCallLog();
  EXPECT_TRUE(GetSettingKeys(QStringLiteral("SPI_CALLLOG")).isEmpty());
  EXPECT_FALSE(CountInterruptedCall());
  ReopenSettingsStore();
  EXPECT_FALSE(CountInterruptedCall());
}

TEST_F(PluginLogs, ADeathInsideAPluginCallIsCountedOnceAtTheNextStart) {
  // A file name with a line break and "=" must not break the log's lines.
  const QString file = QStringLiteral("/pics/odd\nname=1.png");
  DieAfter([&] { WriteCallLog(QStringLiteral("GetPicture"), QStringLiteral("/p/dies.spi"), file); });
  ReopenSettingsStore();  // the next start
  EXPECT_TRUE(CountInterruptedCall());
  for (const char* key : {"Function", "SPI", "File"}) EXPECT_EQ(CallLog(key), QString()) << key;
  EXPECT_FALSE(CountInterruptedCall());
  ReopenSettingsStore();  // and again: the count is on disk and the dead process's log is gone
  EXPECT_FALSE(CountInterruptedCall());
  EXPECT_EQ(ErrorCount(QStringLiteral("dies.spi"), QStringLiteral("GetPicture")), 1);
  EXPECT_EQ(ErrorCount(QStringLiteral("dies.spi")), 1);
}

// Several processes run side by side (the converter's workers): a call in progress in one of
// them is no crash to another that starts meanwhile; once that process is killed, it is one.
TEST_F(PluginLogs, ACallInProgressInALiveProcessIsNoCrash) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t busy = fork();
  ASSERT_GE(busy, 0);
  if (busy == 0) {
    WriteCallLog(QStringLiteral("GetPicture"), QStringLiteral("/p/slow.spi"), QStringLiteral("/x.jpg"));
    (void)!write(ready[1], "r", 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ReopenSettingsStore();
  EXPECT_FALSE(CountInterruptedCall());
  EXPECT_EQ(ErrorCount(QStringLiteral("slow.spi")), 0);

  kill(busy, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(busy, &status, 0), busy);
  EXPECT_TRUE(CountInterruptedCall());
  EXPECT_FALSE(CountInterruptedCall());
  EXPECT_EQ(ErrorCount(QStringLiteral("slow.spi"), QStringLiteral("GetPicture")), 1);
}

TEST_F(PluginLogs, CountersAndDatesAreOnDiskBeforeTheNextPluginCall) {
  const QString path = MakePlugin(QStringLiteral("ifgif.spi"));
  DieAfter([&] {
    RecordPluginDateTime(path);
    SpiSEHError(path, QStringLiteral("IsSupported"));
  });
  ReopenSettingsStore();
  EXPECT_EQ(ErrorCount(path, QStringLiteral("IsSupported")), 1);
  EXPECT_FALSE(RecordPluginDateTime(path));  // the date was kept, so the count survives
  EXPECT_EQ(ErrorCount(path), 1);
}

TEST_F(PluginLogs, TheCallLogStaysOutOfTheSettingsFile) {
  SaveSettingText(QStringLiteral("Init"), QStringLiteral("Run"), QStringLiteral("1"));
  WriteCallLog(QStringLiteral("IsSupported"), QStringLiteral("a.spi"), QStringLiteral("f"));
  ASSERT_TRUE(SyncSettings());
  QFile ini(SettingsFilePath());
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  const QByteArray text = ini.readAll();
  EXPECT_TRUE(text.contains("Run=1"));
  EXPECT_FALSE(text.contains("SPI_CALLLOG"));
  EXPECT_TRUE(QFile::exists(CallLogFilePath()));
}

}  // namespace
