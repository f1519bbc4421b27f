#include <gtest/gtest.h>

#include <QDir>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include "DOpenForm.h"
#include "folder_lists.h"
#include "viewer_host.h"
#include "viewer_paths.h"
#include "viewer_settings.h"
#include "viewer_test_support.h"

namespace {

// Runs the chooser in `start` with the options, acting through `act` once it shows.
QString Choose(DOpenForm& form, const QString& start, int32_t options, std::function<void(DOpenForm*)> act) {
  WhenShown<DOpenForm>(&form, std::move(act));
  QString path = start;
  QString caption = QStringLiteral("Pluginのフォルダ");
  QString result = QStringLiteral("stale");
  form.SelectFolder(path, caption, options, 0, 0, result);
  return result;
}

class FolderChooser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureApplication(); }
  void SetUp() override {
    ASSERT_TRUE(folder_.isValid());
    // The chooser's messages are warnings under the product's name.
    host_.onMessage = [](const QString&, vistelle::MessageIcon icon, const QString& title) {
      EXPECT_EQ(icon, vistelle::MessageIcon::Exclamation);
      EXPECT_TRUE(title.isEmpty());
    };
    ASSERT_TRUE(QDir(folder_.path()).mkpath(QStringLiteral("inner/sub")));
    vistelle::SetHost(&host_);
  }
  void TearDown() override { vistelle::SetHost(nullptr); }

  QString Inner() const { return folder_.filePath(QStringLiteral("inner")); }

  QTemporaryDir folder_;
  FakeHost host_;
  DOpenForm form_;
};

TEST_F(FolderChooser, OkGivesTheFolderWithOneTrailingSeparator) {
  const struct {
    QString start;
    QString result;
  } cases[] = {
      {QStringLiteral("/"), QStringLiteral("/")},
      {Inner(), Inner() + u'/'},
      {Inner() + u'/', Inner() + u'/'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Choose(form_, c.start, kFolderStartPath, [](DOpenForm* form) { form->cmdOK->click(); }), c.result);
  }
}

TEST_F(FolderChooser, TheKeyboardStartsInTheFoldersWhichOpenAndCloseWithTheArrowKeys) {
  const QString result = Choose(form_, Inner(), kFolderStartPath, [this](DOpenForm* form) {
    FolderList* folders = form->dirSelectFolder;
    EXPECT_EQ(form->focusWidget(), folders);
    QTest::keyClick(folders, Qt::Key_Down);  // to the subfolder "sub"
    QTest::keyClick(folders, Qt::Key_Right);
    EXPECT_EQ(folders->Path(), Inner() + "/sub");
    QTest::keyClick(folders, Qt::Key_Left);
    EXPECT_EQ(folders->Path(), Inner());
    QTest::keyClick(folders, Qt::Key_Left);
    EXPECT_EQ(folders->Path(), folder_.path());
    // Return enters the chosen folder and leaves the window open.
    QTest::keyClick(folders, Qt::Key_Down);
    QTest::keyClick(folders, Qt::Key_Return);
    EXPECT_EQ(folders->Path(), Inner());
    EXPECT_TRUE(form->isVisible());
    form->cmdOK->click();
  });
  EXPECT_EQ(result, Inner() + u'/');
}

TEST(UserVolumes, AreThoseAFileManagerShows) {
  const QString home = QStringLiteral("/home/ann");
  const struct {
    const char* root;
    const char* type;
    bool shown;
  } cases[] = {
      {"/media/ann/STICK", "vfat", true},      {"/run/media/ann/DISK", "ext4", true},
      {"/mnt/share", "cifs", true},             {"/home/ann/nas", "nfs4", true},
      {"/dev/shm", "tmpfs", false},             {"/proc", "proc", false},
      {"/sys/fs/cgroup", "cgroup2", false},     {"/etc/hosts", "ext4", false},
      {"/var/lib/sandbox/root", "ext4", false}, {"/snap/core/1", "squashfs", false},
      {"/media", "ext4", false},                {"/home/ann/.cache/doc", "fuse.portal", false},
      {"/home/ann/.hidden", "ext4", false},     {"/run/user/1000", "tmpfs", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUserVolume(QString::fromLatin1(c.root), c.type, home), c.shown) << c.root;
  }
}

TEST_F(FolderChooser, CancelAndTheCloseBoxGiveNothing) {
  EXPECT_EQ(Choose(form_, Inner(), kFolderStartPath, [](DOpenForm* form) { form->cmdCancel->click(); }), QString());
  EXPECT_EQ(Choose(form_, Inner(), kFolderStartPath, [](DOpenForm* form) { form->close(); }), QString());
}

TEST_F(FolderChooser, NoOptionsStartInTheUsersStartFolderUnderTheProgramsTitle) {
  const QString start = AddPathSeparator(GetUserStartFolder());
  EXPECT_EQ(Choose(form_, Inner(), 0,
                   [](DOpenForm* form) {
                     EXPECT_EQ(form->windowTitle(), QStringLiteral("Vistelle"));
                     EXPECT_FALSE(form->cmdMKDir->isHidden());
                     EXPECT_TRUE(form->cmdNetWork->isHidden()) << "no network on this platform";
                     form->cmdOK->click();
                   }),
            start);
}

TEST_F(FolderChooser, OptionsSetPositionCaptionStartAndHideTheButtons) {
  form_.Prepare(Inner(), QStringLiteral("Pluginのフォルダ"),
                kFolderAtPosition | kFolderCaption | kFolderStartPath | kFolderNoNetwork | kFolderNoMakeDir, 37, 41);
  EXPECT_EQ(form_.pos(), QPoint(37, 41));
  EXPECT_EQ(form_.windowTitle(), QStringLiteral("Pluginのフォルダ"));
  EXPECT_EQ(form_.dirSelectFolder->Path(), Inner());
  EXPECT_TRUE(Inner().startsWith(form_.drvSelectDrive->Drive()));
  EXPECT_TRUE(form_.cmdMKDir->isHidden());
  EXPECT_TRUE(form_.cmdNetWork->isHidden());
}

TEST_F(FolderChooser, AMissingStartFolderIsIgnored) {
  form_.Prepare(folder_.filePath(QStringLiteral("missing")), {}, kFolderStartPath, 0, 0);
  EXPECT_EQ(form_.dirSelectFolder->Path(), GetUserStartFolder());
  EXPECT_TRUE(host_.messages.isEmpty());
}

TEST_F(FolderChooser, ANewFolderIsMadeInTheCurrentOneAndBecomesCurrent) {
  const QString result = Choose(form_, Inner(), kFolderStartPath, [](DOpenForm* form) {
    WhenShown<QInputDialog>(form, [](QInputDialog* input) {
      EXPECT_EQ(input->labelText(), QStringLiteral("作成するフォルダ名を入力してください。"));
      input->setTextValue(QStringLiteral("新しい"));
      input->accept();
    });
    form->cmdMKDir->click();
    form->cmdOK->click();
  });
  EXPECT_EQ(result, Inner() + QStringLiteral("/新しい/"));
  EXPECT_TRUE(QDir(Inner() + QStringLiteral("/新しい")).exists());
  EXPECT_TRUE(host_.messages.isEmpty());
}

TEST_F(FolderChooser, ANameThatExistsOrLeavesTheFolderIsRefusedWithTheMessage) {
  const QString refused[] = {QStringLiteral("sub"), QStringLiteral("../outside"), QStringLiteral("a/b"),
                             QStringLiteral("..")};
  for (const QString& name : refused) {
    form_.Prepare(Inner(), {}, kFolderStartPath, 0, 0);
    form_.show();
    WhenShown<QInputDialog>(&form_, [name](QInputDialog* input) {
      input->setTextValue(name);
      input->accept();
    });
    form_.cmdMKDir->click();
    EXPECT_EQ(form_.dirSelectFolder->Path(), Inner()) << name.toStdString();
  }
  EXPECT_FALSE(QDir(folder_.filePath(QStringLiteral("outside"))).exists());
  EXPECT_FALSE(QDir(Inner() + QStringLiteral("/a")).exists());
  ASSERT_EQ(host_.messages.size(), 4);
  EXPECT_EQ(host_.messages[0], QStringLiteral("フォルダが作成できません。\n名前が不適切か、アクセスできません。"
                                              "または指定されたフォルダがすでに存在します。"));
}

TEST_F(FolderChooser, AnEmptyOrCancelledNameMakesNothing) {
  for (const bool cancel : {false, true}) {
    form_.Prepare(Inner(), {}, kFolderStartPath, 0, 0);
    form_.show();
    WhenShown<QInputDialog>(&form_, [cancel](QInputDialog* input) {
      input->setTextValue(cancel ? QStringLiteral("x") : QString());
      cancel ? input->reject() : input->accept();
    });
    form_.cmdMKDir->click();
  }
  EXPECT_EQ(QDir(Inner()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{QStringLiteral("sub")});
  EXPECT_TRUE(host_.messages.isEmpty());
}

}  // namespace
