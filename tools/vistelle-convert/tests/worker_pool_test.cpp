// --jobs with real processes of the tool: the workers share one settings file and one call-log
// folder, and the machine's cores and memory.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

QString Fixture(const char* relative) { return QStringLiteral(VISTELLE_FIXTURES "/") + QString::fromUtf8(relative); }

class WorkerPoolTool : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(config_.isValid() && work_.isValid()); }

  void Start(QProcess& process, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_.path());
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(VISTELLE_CONVERT), arguments);
    process.closeWriteChannel();
  }

  // Runs the tool to its end (a minute at most: a run that blocks fails) and gives its status.
  int Run(const QStringList& arguments) {
    QProcess process;
    Start(process, arguments);
    if (!process.waitForFinished(60000)) {
      process.kill();
      process.waitForFinished();
      ADD_FAILURE() << "the run did not end";
      return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }

  QStringList Copies(const char* fixture, const QString& suffix, int count) {
    QStringList files;
    for (int i = 0; i < count; ++i) {
      const QString file = work_.filePath(QStringLiteral("in/%1%2").arg(i, 3, 10, QLatin1Char('0')).arg(suffix));
      QDir().mkpath(QFileInfo(file).path());
      EXPECT_TRUE(QFile::copy(Fixture(fixture), file));
      files << file;
    }
    return files;
  }

  QStringList Options(const QString& out) const {
    return {QStringLiteral("--quiet"), QStringLiteral("--overwrite"), QStringLiteral("yes"),
            QStringLiteral("--full-colour"), QStringLiteral("png"), QStringLiteral("--other"),
            QStringLiteral("png"), QStringLiteral("--to"), work_.filePath(out)};
  }

  QString Ini() const { return config_.filePath(QStringLiteral("Vistelle/Vistelle.ini")); }
  QString CallLogs() const { return config_.filePath(QStringLiteral("Vistelle/calllog")); }

  QTemporaryDir config_, work_;
};

// Each worker's plug-in calls are logged while they run; another worker starting meanwhile
// must not take them for crashes, and every worker's log is gone when it is done.
TEST_F(WorkerPoolTool, WorkersRecordNoFaultsThatDidNotHappen) {
  const QStringList files = Copies("png/skimage-chelsea.png", QStringLiteral(".png"), 32);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(Run(QStringList{QStringLiteral("--jobs"), QStringLiteral("8")} + Options(QStringLiteral("out")) + files),
              0);
    QSettings ini(Ini(), QSettings::IniFormat);
    for (const QString& group : ini.childGroups()) EXPECT_FALSE(group.startsWith(QStringLiteral("SPI_ERRORLOG")));
    EXPECT_TRUE(QDir(CallLogs()).entryList(QDir::Files | QDir::System).isEmpty());
  }
}

// Faults counted by workers side by side all reach the settings file, as a single process
// counts them.
TEST_F(WorkerPoolTool, FaultsCountedInWorkersAllReachTheSettingsFile) {
  QDir().mkpath(work_.filePath(QStringLiteral("plugins")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(SPI_TEST_PLUGIN_DIR "/test_throw.spi"),
                          work_.filePath(QStringLiteral("plugins/test_throw.spi"))));
  {
    QSettings store(Ini(), QSettings::IniFormat);
    store.setValue(QStringLiteral("General/UseSPI"), QStringLiteral("1"));
    store.setValue(QStringLiteral("General/SPIFolder_1"), work_.filePath(QStringLiteral("plugins")));
  }
  const QStringList files = Copies("png/skimage-chelsea.png", QStringLiteral(".throw"), 24);
  const auto count = [&](const char* key) {
    QSettings ini(Ini(), QSettings::IniFormat);
    return ini.value(QStringLiteral("SPI_ERRORLOG_test_throw.spi/") + QLatin1String(key)).toString();
  };
  EXPECT_EQ(Run(QStringList{QStringLiteral("--jobs"), QStringLiteral("1")} + Options(QStringLiteral("one")) + files), 1);
  const int picture = count("GetPicture").toInt(), total = count("Total").toInt();
  ASSERT_GE(picture, files.size());
  EXPECT_EQ(Run(QStringList{QStringLiteral("--jobs"), QStringLiteral("6")} + Options(QStringLiteral("six")) + files), 1);
  EXPECT_EQ(count("GetPicture"), QString::number(2 * picture));
  EXPECT_EQ(count("Total"), QString::number(2 * total));
}

int CoresOfThisProcess() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : QThread::idealThreadCount();
}

QStringList ChildrenOf(qint64 pid) {
  QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
  if (!children.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(children.readAll()).split(u' ', Qt::SkipEmptyParts);
}

// --jobs above the core count starts no more workers than there are cores, and each worker's
// memory is limited to its share.
TEST_F(WorkerPoolTool, JobsAreCappedAtTheCoresAndShareTheMemory) {
  const int cores = CoresOfThisProcess();
  const QStringList files = Copies("png/skimage-chelsea.png", QStringLiteral(".png"), cores * 3);
  QProcess process;
  Start(process, QStringList{QStringLiteral("--jobs"), QStringLiteral("256")} + Options(QStringLiteral("out")) + files);
  ASSERT_TRUE(process.waitForStarted());
  qsizetype most = 0;
  QStringList limits;  // the data limits seen that are set
  while (!process.waitForFinished(20)) {
    const QStringList workers = ChildrenOf(process.processId());
    most = std::max(most, workers.size());
    for (const QString& worker : workers) {
      QFile file(QStringLiteral("/proc/%1/limits").arg(worker));
      if (!file.open(QIODevice::ReadOnly)) continue;
      for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("Max data size") && !line.contains("unlimited")) limits << QString::fromLatin1(line);
      }
    }
  }
  EXPECT_EQ(process.exitCode(), 0);
  EXPECT_GE(most, 1);
  EXPECT_LE(most, cores);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_FALSE(limits.isEmpty());  // a worker sets its limit once it has started
#endif
}

// A FIFO where the settings file or the call logs live does not hold up a run.
TEST_F(WorkerPoolTool, AFifoAsTheSettingsFileOrTheCallLogHoldsNothingUp) {
  const QStringList files = Copies("gif/afl-not_kitty.gif", QStringLiteral(".gif"), 3);
  ASSERT_TRUE(QDir().mkpath(config_.filePath(QStringLiteral("Vistelle"))));
  const QString inLogs = CallLogs() + QStringLiteral("/1-fifo");
  const QString places[] = {Ini(), CallLogs(), inLogs};
  for (const QString& place : places) {
    SCOPED_TRACE(place.toStdString());
    QDir(place).removeRecursively();  // the call-log folder of the runs before
    QDir().mkpath(QFileInfo(place).path());
    ASSERT_EQ(mkfifo(QFile::encodeName(place).constData(), 0600), 0);
    for (const char* jobs : {"1", "2"}) {
      EXPECT_EQ(Run(QStringList{QStringLiteral("--jobs"), QString::fromLatin1(jobs)} + Options(QStringLiteral("out")) +
                    files),
                0);
    }
    QFile::remove(place);
  }
}

}  // namespace
