#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "viewer_paths.h"
#include "viewer_settings.h"
#include "viewer_test_support.h"

namespace {

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_.isValid() && tmp_.isValid() && program_.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_.path()));
    qputenv("TMPDIR", QFile::encodeName(tmp_.path()));
    ReopenSettingsStore();
  }
  void TearDown() override {
    ReopenSettingsStore();
    if (savedTmp_.isNull()) {
      qunsetenv("TMPDIR");
    } else {
      qputenv("TMPDIR", savedTmp_);
    }
  }
  // A file of that name leaves no way to make the folder, as a read-only program folder does
  // (and root can write into read-only folders).
  void BlockProgramTempFolder() {
    QFile blocker(program_.path() + QStringLiteral("/~Temp"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  void WriteSusieKey(const QByteArray& body) {
    ASSERT_TRUE(QDir(config_.path()).mkpath(QStringLiteral("mirevo")));
    QFile file(config_.path() + QStringLiteral("/mirevo/susie.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(body);
  }
  static mode_t Mode(const QString& path) {
    struct stat st {};
    EXPECT_EQ(lstat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    return st.st_mode & 07777;
  }

  const QByteArray savedTmp_ = qgetenv("TMPDIR");
  QTemporaryDir config_, tmp_, program_;
};

TEST_F(Folders, TheProgramFolderIsThatOfTheRunningProgram) {
  const QString folder = GetProgramFolder();
  EXPECT_TRUE(folder.endsWith(u'/'));
  EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("viewer-settings-tests")));
}

TEST_F(Folders, TheTempFolderIsMadeInTheProgramFolder) {
  const QString expected = program_.path() + QStringLiteral("/~Temp/");
  EXPECT_EQ(GetTempFolderIn(program_.path() + u'/'), expected);
  EXPECT_TRUE(QFileInfo(expected).isDir());
  EXPECT_EQ(GetTempFolderIn(program_.path()), expected);  // exists already
}

TEST_F(Folders, WhenTheProgramFolderHasNoRoomTheUsersPrivateFolderIsUsed) {
  BlockProgramTempFolder();
  const QString folder = GetTempFolderIn(program_.path());
  EXPECT_NE(folder, GetSystemTempFolder());
  EXPECT_TRUE(folder.startsWith(GetSystemTempFolder()));
  EXPECT_TRUE(folder.endsWith(u'/'));
  EXPECT_EQ(Mode(RemovePathSeparator(folder)), mode_t{0700});
  EXPECT_EQ(GetTempFolderIn(program_.path()), folder);  // the same folder each time
}

TEST_F(Folders, AnOpenFolderIsClosedAndALinkIsNotTakenForThePrivateFolder) {
  BlockProgramTempFolder();
  const QString fixed = GetSystemTempFolder() + QStringLiteral("vistelle-%1").arg(getuid());
  ASSERT_TRUE(QDir().mkdir(fixed));
  ASSERT_EQ(chmod(QFile::encodeName(fixed).constData(), 0777), 0);
  EXPECT_EQ(GetTempFolderIn(program_.path()), fixed + u'/');
  EXPECT_EQ(Mode(fixed), mode_t{0700});  // our own folder, left open, is closed again

  ASSERT_TRUE(QDir().rmdir(fixed));
  QTemporaryDir elsewhere;
  ASSERT_TRUE(QFile::link(elsewhere.path(), fixed));
  const QString folder = GetTempFolderIn(program_.path());
  EXPECT_FALSE(folder.isEmpty());
  EXPECT_NE(RemovePathSeparator(folder), fixed);
  EXPECT_TRUE(folder.startsWith(GetSystemTempFolder()));
  EXPECT_EQ(Mode(RemovePathSeparator(folder)), mode_t{0700});
  EXPECT_EQ(GetTempFolderIn(program_.path()), folder);  // kept for the rest of the run
}

TEST_F(Folders, TheUsersStartFolderIsTheirPicturesFolderElseHome) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QByteArray savedHome = qgetenv("HOME");
  qputenv("HOME", QFile::encodeName(home.path()));
  EXPECT_EQ(GetUserStartFolder(), home.path()) << "no pictures folder yet";
  ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("Pictures")));
  EXPECT_EQ(GetUserStartFolder(), home.path() + QStringLiteral("/Pictures"));
  // The desktop's own name for it wins.
  QFile dirs(config_.path() + QStringLiteral("/user-dirs.dirs"));
  ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
  dirs.write("XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  dirs.close();
  ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("Bilder")));
  EXPECT_EQ(GetUserStartFolder(), home.path() + QStringLiteral("/Bilder"));
  qputenv("HOME", savedHome);
}

TEST_F(Folders, TheUsersDataFolderIsMadeInTheirDataHome) {
  QTemporaryDir data;
  ASSERT_TRUE(data.isValid());
  const QByteArray savedData = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
  EXPECT_EQ(GetUserDataFolder(), data.path() + QStringLiteral("/Vistelle/"));
  EXPECT_TRUE(QFileInfo(data.path() + QStringLiteral("/Vistelle")).isDir());
  qputenv("XDG_DATA_HOME", savedData);
}

TEST_F(Folders, TheSystemTempFolderComesFromTheEnvironment) {
  EXPECT_EQ(GetSystemTempFolder(), tmp_.path() + u'/');
  qputenv("TMPDIR", "/var/tmp/");
  EXPECT_EQ(GetSystemTempFolder(), QStringLiteral("/var/tmp/"));
  qunsetenv("TMPDIR");
  EXPECT_EQ(GetSystemTempFolder(), QStringLiteral("/tmp/"));
}

TEST_F(Folders, TheSusiePluginFolderIsReadFromItsOwnSettings) {
  WriteSusieKey("[plug-in]\nPath=/opt/susie\n");
  EXPECT_EQ(GetSusiePluginFolder(), QStringLiteral("/opt/susie/"));
  EXPECT_EQ(ReadRegistryText(RegistryRoot::CurrentUser,
                             QStringLiteral("Software\\Mirevo\\Susie\\Plug-in"),
                             QStringLiteral("path")),
            QStringLiteral("/opt/susie"));
  for (const char* subkey : {"software\\mirevo\\susie", "software\\mirevo\\susie\\plug-in\\x",
                             "hardware\\mirevo\\susie\\plug-in", "software\\mirevo\\other\\plug-in"}) {
    EXPECT_EQ(ReadRegistryText(RegistryRoot::CurrentUser, QString::fromLatin1(subkey),
                               QStringLiteral("path")),
              QString())
        << subkey;
  }
}

// Another program's settings file that is a FIFO, or a link to one, is never opened.
TEST_F(Folders, ASusieKeyThatIsNoFileReadsAsEmptyWithoutWaiting) {
  ASSERT_TRUE(QDir(config_.path()).mkpath(QStringLiteral("mirevo")));
  const QString ini = config_.path() + QStringLiteral("/mirevo/susie.ini");
  const QString fifo = config_.path() + QStringLiteral("/fifo");
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  for (bool link : {false, true}) {
    QFile::remove(ini);
    ASSERT_TRUE(link ? QFile::link(fifo, ini) : mkfifo(QFile::encodeName(ini).constData(), 0600) == 0);
    alarm(20);
    EXPECT_EQ(ReadRegistryText(RegistryRoot::CurrentUser, QStringLiteral("software\\mirevo\\susie\\plug-in"),
                               QStringLiteral("path")),
              QString());
    alarm(0);
  }
}

TEST_F(Folders, WithoutARecordedFolderTheShippedPluginsAreUsed) {
  WriteSusieKey("[plug-in]\nother=1\n");
  ASSERT_TRUE(QDir().mkpath(QStringLiteral(VISTELLE_PLUGIN_DIR)));
  EXPECT_EQ(QFileInfo(GetSusiePluginFolder()).canonicalFilePath(),
            QFileInfo(QStringLiteral(VISTELLE_PLUGIN_DIR)).canonicalFilePath());
  EXPECT_TRUE(GetSusiePluginFolder().endsWith(u'/'));
}

}  // namespace
