#include "ComDlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListView>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

#include "viewer_host.h"
#include "viewer_test_support.h"

namespace {

// Answers the dialog that the next call opens: types `typed` into its name field and accepts,
// or rejects it when `typed` is empty.
void AnswerNextDialog(const QString& typed) {
  QTimer::singleShot(0, [typed] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    if (typed.isEmpty()) {
      dialog->reject();
      return;
    }
    dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(typed);
    QMetaObject::invokeMethod(dialog, "accept");
  });
}

// Waits until the next dialog has listed its folder, hands it to `look`, then cancels it.
void AnswerNextDialogAfter(std::function<void(QFileDialog*)> look) {
  QTimer::singleShot(0, [look] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    auto* model = dialog->findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    auto done = std::make_shared<bool>(false);
    auto finish = [dialog, look, done] {
      if (*done) return;
      *done = true;
      look(dialog);
      dialog->reject();
    };
    if (model->rowCount(model->index(dialog->directory().absolutePath())) > 0) {
      finish();
    } else {
      QObject::connect(model, &QFileSystemModel::directoryLoaded, dialog, [finish] {
        QTimer::singleShot(50, finish);
      });
    }
  });
}

class ComDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    ASSERT_TRUE(dir.isValid());
    for (const char* name : {"a.png", "b.png", "c.BMP"}) {
      QFile file(dir.filePath(QString::fromLatin1(name)));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    previous = vistelle::SetHost(&host);
  }
  void TearDown() override { vistelle::SetHost(previous); }

  QTemporaryDir dir;
  FakeHost host;
  vistelle::Host* previous = nullptr;
};

TEST(TranslateFilter, PairsBecomeQtNameFilters) {
  EXPECT_EQ(TranslateFilter(QStringLiteral("BMPファイル(*.BMP)|*.BMP|PNGファイル(*.PNG)|*.PNG")),
            (QStringList{QStringLiteral("BMPファイル (*.BMP)"), QStringLiteral("PNGファイル (*.PNG)")}));
  EXPECT_EQ(TranslateFilter(QStringLiteral("すべてのファイル(*.*)|*.*|Pictures|*.png;*.jpg|gif(*.gif)|*.gif|")),
            (QStringList{QStringLiteral("すべてのファイル (*)"), QStringLiteral("Pictures (*.png *.jpg)"),
                         QStringLiteral("gif (*.gif)")}));
  EXPECT_TRUE(TranslateFilter(QString()).isEmpty());
  EXPECT_TRUE(TranslateFilter(QStringLiteral("lonely description")).isEmpty());
}

TEST(SplitChosenFiles, ReadsBackEveryReturnedForm) {
  const QChar nul(0);
  const struct {
    QString text;
    QString folder;
    QStringList paths;
  } cases[] = {
      {QString(), QString(), {}},
      {QStringLiteral("/pics/a.png"), QStringLiteral("/pics/"), {QStringLiteral("/pics/a.png")}},
      // The folder of several files is the first item itself, not the folder above it.
      {QStringLiteral("/pics") + nul + "b.png" + nul + "a b.png", QStringLiteral("/pics/"),
       {QStringLiteral("/pics/b.png"), QStringLiteral("/pics/a b.png")}},
      {QStringLiteral("/") + nul + "x" + nul + "y", QStringLiteral("/"), {QStringLiteral("/x"), QStringLiteral("/y")}},
      // A folder with one name is no form the dialog returns: nothing to open.
      {QStringLiteral("/pics") + nul + "a.png", QStringLiteral("/"), {}},
  };
  for (const auto& c : cases) {
    const ChosenFiles chosen = SplitChosenFiles(c.text);
    EXPECT_EQ(chosen.folder, c.folder) << c.text.toStdString();
    EXPECT_EQ(chosen.paths, c.paths) << c.text.toStdString();
  }
  const QStringList several{QStringLiteral("/pics/a.png"), QStringLiteral("/pics/b.png")};
  EXPECT_EQ(SplitChosenFiles(JoinChosenFiles(several, true)).paths, several);
}

TEST_F(ComDlgTest, OneChosenFileComesBackAsItsFullPath) {
  ComDlg dlg;
  dlg.InitDir = dir.path();
  dlg.Flags = 0x281A04;
  AnswerNextDialog(QStringLiteral("b.png"));
  dlg.ShowOpen();
  EXPECT_FALSE(dlg.Cancelled);
  EXPECT_EQ(dlg.FileName, dir.filePath(QStringLiteral("b.png")));
  EXPECT_EQ(dlg.FileTitle, QStringLiteral("b.png"));
}

TEST_F(ComDlgTest, SeveralChosenFilesComeBackAsFolderAndNames) {
  ComDlg dlg;
  dlg.InitDir = dir.path();
  dlg.Flags = 0x281A04;
  AnswerNextDialog(QStringLiteral("\"b.png\" \"a.png\""));
  dlg.ShowOpen();
  const QStringList parts = dlg.FileName.split(QChar(0));
  ASSERT_EQ(parts.size(), 3) << dlg.FileName.toStdString();
  EXPECT_EQ(parts[0], QDir(dir.path()).absolutePath());
  EXPECT_EQ(QSet<QString>(parts.begin() + 1, parts.end()), (QSet<QString>{"a.png", "b.png"}));
}

TEST_F(ComDlgTest, PatternsMatchWithoutRegardToCaseAndStarDotStarMatchesEveryFile) {
  QFile plain(dir.filePath("README"));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  struct Case {
    int filterIndex;
    QStringList listed;
  };
  const Case cases[] = {{1, {"a.png", "b.png"}}, {2, {"c.BMP"}}, {3, {"README", "a.png", "b.png", "c.BMP"}}};
  for (const Case& c : cases) {
    ComDlg dlg;
    dlg.InitDir = dir.path();
    dlg.Filter = QStringLiteral("PNG|*.PNG|BMP|*.bmp|すべてのファイル(*.*)|*.*");
    dlg.FilterIndex = c.filterIndex;
    QStringList listed;
    AnswerNextDialogAfter([&listed](QFileDialog* dialog) {
      auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
      auto* model = view->model();
      const QModelIndex root = view->rootIndex();
      for (int row = 0; row < model->rowCount(root); ++row) listed << model->index(row, 0, root).data().toString();
      listed.sort();
    });
    dlg.ShowOpen();
    EXPECT_EQ(listed, c.listed) << c.filterIndex;
  }
}

TEST_F(ComDlgTest, CancelKeepsTheFileNameAndSaysSo) {
  ComDlg dlg;
  dlg.InitDir = dir.path();
  dlg.FileName = QStringLiteral("before");
  AnswerNextDialog(QString());
  dlg.ShowOpen();
  EXPECT_TRUE(dlg.Cancelled);
  EXPECT_EQ(dlg.FileName, QStringLiteral("before"));
  EXPECT_TRUE(host.messages.isEmpty());
}

TEST_F(ComDlgTest, TheDialogOpensLargeEnoughAndRemembersTheUsersSize) {
  const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
  ComDlg dlg;
  dlg.InitDir = dir.path();
  QSize first;
  AnswerNextDialogAfter([&](QFileDialog* dialog) {
    first = dialog->size();
    dialog->resize(520, 410);
  });
  dlg.ShowOpen();
  EXPECT_EQ(first, QSize(900, 600).boundedTo(screen * 9 / 10).expandedTo(QSize(480, 320)));
  QSize second;
  AnswerNextDialogAfter([&](QFileDialog* dialog) { second = dialog->size(); });
  dlg.ShowOpen();
  EXPECT_EQ(second, QSize(520, 410));
}

TEST_F(ComDlgTest, SaveAppendsTheDefaultExtensionOnlyWhenNoneIsTyped) {
  for (const auto& [typed, expected] : {std::pair{"pic", "pic.BMP"}, std::pair{"pic.png", "pic.png"}}) {
    ComDlg dlg;
    dlg.InitDir = dir.path();
    dlg.Flags = 0x280806;
    dlg.DefaultExt = QStringLiteral("BMP");
    dlg.Filter = QStringLiteral("BMPファイル(*.BMP)|*.BMP|PNGファイル(*.PNG)|*.PNG");
    dlg.FilterIndex = 1;
    AnswerNextDialog(QString::fromLatin1(typed));
    dlg.ShowSave();
    EXPECT_EQ(dlg.FileName, dir.filePath(QString::fromLatin1(expected)));
    EXPECT_EQ(dlg.FilterIndex, 1);
  }
}

TEST_F(ComDlgTest, AResultLongerThanTheBufferIsReportedAndNotTaken) {
  // A name buffer of 33 characters and a path longer than that.
  const QString deep = dir.filePath(QString(40, QLatin1Char('d')));
  ASSERT_TRUE(QDir().mkpath(deep));
  QFile file(deep + "/a.png");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ComDlg dlg;
  dlg.InitDir = deep;
  dlg.FileName = QStringLiteral("before");
  dlg.MaxFileSize = 1;
  AnswerNextDialog(QStringLiteral("a.png"));
  dlg.ShowOpen();
  EXPECT_FALSE(dlg.Cancelled);
  EXPECT_EQ(dlg.FileName, QStringLiteral("before"));
  ASSERT_EQ(host.messages.size(), 1);
  EXPECT_EQ(host.messages[0], QStringLiteral("コモンダイアログAPIでエラーが起きました。(CommDlgExtendedError()=12291)"));
}

}  // namespace
