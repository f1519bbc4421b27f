#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "FOpenForm.h"
#include "viewer_host.h"
#include "viewer_test_support.h"

namespace {

QString Fixture(const char* relative) { return QStringLiteral(VISTELLE_FIXTURES "/") + QString::fromUtf8(relative); }

// The folder list's entries from the top, and a click on one of them.
QStringList Folders(QTreeWidget* tree) {
  QStringList names;
  for (QTreeWidgetItemIterator it(tree); *it; ++it) names << (*it)->text(0);
  return names;
}

void ClickLastFolder(QTreeWidget* tree) {
  QTreeWidgetItem* last = nullptr;
  for (QTreeWidgetItemIterator it(tree); *it; ++it) last = *it;
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(last).center());
}

void ClickRow(QListWidget* list, int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  const QRect rect = list->visualItemRect(list->item(row));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, rect.center());
}

class FileChooser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureApplication(); }
  void SetUp() override {
    ASSERT_TRUE(folder_.isValid());
    vistelle::SetHost(&host_);
    for (const QString& name : {QStringLiteral("b.BMP"), QStringLiteral("a.bmp"), QStringLiteral("c.png"),
                                QStringLiteral("notes"), QStringLiteral(".hidden.bmp")}) {
      const char* source = name.endsWith(QStringLiteral("png")) ? "png/afl-not_kitty.png" : "bmp/afl-not_kitty.bmp";
      ASSERT_TRUE(QFile::copy(Fixture(source), Path(name)));
    }
    ASSERT_TRUE(QDir(folder_.path()).mkdir(QStringLiteral("sub")));
    ASSERT_TRUE(QFile::copy(Fixture("gif/afl-not_kitty.gif"), Path(QStringLiteral("sub/d.gif"))));
  }
  void TearDown() override { vistelle::SetHost(nullptr); }

  QString Path(const QString& name) const { return folder_.filePath(name); }
  QString Folder() const { return folder_.path() + u'/'; }
  static QStringList Entries(const QListWidget* list) {
    QStringList entries;
    for (int row = 0; row < list->count(); ++row) entries << list->item(row)->text();
    return entries;
  }

  QTemporaryDir folder_;
  FakeHost host_;
  FOpenForm form_;
};

TEST_F(FileChooser, PatternsSelectTheListedFilesInNameOrder) {
  struct Case {
    QString pattern;
    QStringList listed;
  };
  const Case cases[] = {
      {QStringLiteral("*.bmp"), {QStringLiteral("a.bmp"), QStringLiteral("b.BMP")}},
      {QStringLiteral("*.PNG; *.bmp"), {QStringLiteral("a.bmp"), QStringLiteral("b.BMP"), QStringLiteral("c.png")}},
      {QStringLiteral("*.*"), {QStringLiteral("a.bmp"), QStringLiteral("b.BMP"), QStringLiteral("c.png"),
                               QStringLiteral("notes")}},
      {QStringLiteral("?.png"), {QStringLiteral("c.png")}},
  };
  form_.Prepare(folder_.path(), QString(), QStringLiteral("t"), kSelectSeveralFiles);
  for (const Case& c : cases) {
    form_.Text1->setText(c.pattern);  // typing refills the list
    EXPECT_EQ(Entries(form_.List2), c.listed) << c.pattern.toStdString();
    EXPECT_TRUE(form_.List2->isEnabled());
    EXPECT_EQ(form_.PatternInEffect(), c.pattern);
  }
}

TEST_F(FileChooser, SeveralChosenFilesComeBackEachFollowedByABar) {
  QString pattern = QStringLiteral("*.bmp;*.png");
  WhenShown<FOpenForm>(&form_, [](FOpenForm* form) {
    EXPECT_TRUE(form->List2->isVisible());
    EXPECT_FALSE(form->List1->isVisible());
    EXPECT_FALSE(form->Command3->isVisible());
    form->Text1->setText(QStringLiteral("*.*"));
    ClickRow(form->List2, 0);
    ClickRow(form->List2, 2, Qt::ControlModifier);
    form->Command1->click();
  });
  const QString result = form_.SelectFile(folder_.path(), pattern, QStringLiteral("画像ファイル選択"), kSelectSeveralFiles);
  EXPECT_EQ(result, Folder() + QStringLiteral("a.bmp|") + Folder() + QStringLiteral("c.png|"));
  EXPECT_EQ(pattern, QStringLiteral("*.*"));
  EXPECT_EQ(form_.windowTitle(), QStringLiteral("画像ファイル選択"));
}

TEST_F(FileChooser, OneClickInTheSingleListChoosesThatFile) {
  QString pattern = QStringLiteral("*.png");
  WhenShown<FOpenForm>(&form_, [](FOpenForm* form) {
    EXPECT_FALSE(form->List2->isVisible());
    ClickRow(form->List1, 0);
  });
  EXPECT_EQ(form_.SelectFile(folder_.path(), pattern, QStringLiteral("t"), 0), Folder() + QStringLiteral("c.png"));
}

TEST_F(FileChooser, CancelAndAnEmptyFolderGiveNothing) {
  QString pattern = QStringLiteral("*.jpg");
  WhenShown<FOpenForm>(&form_, [](FOpenForm* form) {
    EXPECT_EQ(Entries(form->List2), QStringList{QStringLiteral("ファイルはありません")});
    EXPECT_FALSE(form->List2->isEnabled());
    form->Command1->click();
  });
  EXPECT_EQ(form_.SelectFile(folder_.path(), pattern, QStringLiteral("t"), kSelectSeveralFiles), QString());

  pattern = QStringLiteral("*.*");
  WhenShown<FOpenForm>(&form_, [](FOpenForm* form) {
    ClickRow(form->List2, 0);
    form->Command2->click();
  });
  EXPECT_EQ(form_.SelectFile(folder_.path(), pattern, QStringLiteral("t"), kSelectSeveralFiles), QString());
}

TEST_F(FileChooser, AnotherFolderRefillsTheListAndTheChosenPaths) {
  form_.Prepare(folder_.path(), QStringLiteral("*.*"), QStringLiteral("t"), kSelectSeveralFiles | kOpenFolderOnClick);
  const QStringList folders = Folders(form_.Dir1);
  QStringList expected{QStringLiteral("/")};
  expected << form_.Dir1->Path().split(u'/', Qt::SkipEmptyParts) << QStringLiteral("sub");
  EXPECT_EQ(folders, expected) << "the folders above, then sub";

  form_.show();
  ClickLastFolder(form_.Dir1);
  EXPECT_EQ(form_.Dir1->Path(), Path(QStringLiteral("sub")));
  EXPECT_EQ(form_.CurrentFolder(), Path(QStringLiteral("sub/")));
  EXPECT_EQ(Entries(form_.List2), QStringList{QStringLiteral("d.gif")});
  ClickRow(form_.List2, 0);
  EXPECT_TRUE(form_.isVisible()) << "one click only chooses";
  QTest::mouseDClick(form_.List2->viewport(), Qt::LeftButton, {},
                     form_.List2->visualItemRect(form_.List2->item(0)).center());
  EXPECT_EQ(form_.Result(), Path(QStringLiteral("sub/d.gif|")));
}

TEST_F(FileChooser, AStartFolderThatIsGoneOpensTheNearestFolderAbove) {
  form_.Prepare(Path(QStringLiteral("gone/deeper")), QStringLiteral("*.png"), QStringLiteral("t"), 0);
  EXPECT_EQ(form_.Dir1->Path(), folder_.path());
  EXPECT_EQ(Entries(form_.List1), QStringList{QStringLiteral("c.png")});
}

TEST_F(FileChooser, ADriveThatCannotBeReadBeepsAndKeepsTheFolder) {
  form_.Prepare(folder_.path(), QStringLiteral("*.*"), QStringLiteral("t"), 0);
  const QString drive = form_.Drive1->Drive();
  form_.Drive1->addItem(Path(QStringLiteral("unmounted")));
  form_.Drive1->setCurrentIndex(form_.Drive1->count() - 1);
  emit form_.Drive1->activated(form_.Drive1->count() - 1);
  EXPECT_EQ(host_.beeps, 1);
  EXPECT_EQ(form_.Drive1->Drive(), drive);
  EXPECT_EQ(form_.Dir1->Path(), folder_.path());
}

TEST_F(FileChooser, LockedPatternAndAFolderThatCannotBeReadKeepTheWindowAsItWas) {
  form_.Prepare(folder_.path(), QStringLiteral("*.bmp"), QStringLiteral("t"), kLockPattern);
  EXPECT_TRUE(form_.Text1->isReadOnly());
  EXPECT_FALSE(form_.Dir1->SetPath(Path(QStringLiteral("missing"))));
  EXPECT_EQ(form_.Dir1->Path(), folder_.path());
  EXPECT_EQ(Entries(form_.List1), (QStringList{QStringLiteral("a.bmp"), QStringLiteral("b.BMP")}));
  EXPECT_TRUE(folder_.path().startsWith(form_.Drive1->Drive()));
}

}  // namespace
