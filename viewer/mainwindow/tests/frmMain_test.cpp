#include "frmMain.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QWheelEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include "CollectionSusie.h"
#include "picture_pipeline.h"
#include "viewer_settings.h"
#include "viewer_test_support.h"

namespace {

const QString kFixtures = QStringLiteral(VISTELLE_FIXTURES);
const QString kPluginDir = QStringLiteral(VISTELLE_PLUGIN_DIR);

// Records what the main window hands to the control bar.
class RecordingControlBar : public vistelle::ControlBar {
 public:
  int32_t LoadControlBar(const QStringList& files, int32_t, int32_t pluginIndex) override {
    lists << files;
    plugins << pluginIndex;
    loaded = true;
    return 0;
  }
  int32_t ResetSPI() override { ++resets; return 0; }
  bool IsLoaded() const override { return loaded; }
  bool Busy() const override { return false; }
  void Unload() override { loaded = false; }
  void StepEntry(int step) override { steps << step; }
  void DeleteChosen() override { ++deletes; }
  QList<int> steps;
  int deletes = 0;

  QList<QStringList> lists;
  QList<int32_t> plugins;
  int resets = 0;
  bool loaded = false;
};

class frmMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    ASSERT_TRUE(config.isValid() && work.isValid());
    window = std::make_unique<frmMain>([this](vistelle::PictureViewer&, QWidget*) {
      auto made = std::make_unique<RecordingControlBar>();
      bar = made.get();
      return made;
    });
    previousHost = vistelle::SetHost(window.get());
  }
  void TearDown() override {
    vistelle::SetHost(previousHost);
    window.reset();
  }

  // Writes a picture of the given size and format as a BMP file of the work folder.
  QString MakePicture(const QString& name, QSize size, QImage::Format format = QImage::Format_RGB888) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
      for (int x = 0; x < size.width(); ++x) image.setPixel(x, y, qRgb(x * 7 % 256, y * 5 % 256, (x + y) % 256));
    }
    const QString path = work.filePath(name);
    EXPECT_TRUE(image.convertToFormat(format).save(path, "BMP"));
    return path;
  }

  PictureBox* ShownBox() const { return window->Picture1[window->CurrentPicture()]; }
  QSize ShownSize() const { return ShownBox()->size() - QSize(2, 2); }
  QRect Screen() const { return window->screen()->availableGeometry(); }

  ScratchSettings config;
  QTemporaryDir work;
  std::unique_ptr<frmMain> window;
  RecordingControlBar* bar = nullptr;
  vistelle::Host* previousHost = nullptr;
};

int ShippedPluginCount() { return QDir(kPluginDir).entryList({QStringLiteral("*.spi")}, QDir::Files).size(); }

TEST_F(frmMainTest, FirstRunRegistersTheShippedPlugins) {
  ASSERT_TRUE(window->Load({}));
  ASSERT_GT(ShippedPluginCount(), 0);
  EXPECT_EQ(window->Caption(), QStringLiteral("Ready(%1個のPluginが登録されています)").arg(ShippedPluginCount()));
  EXPECT_EQ(GetSettingText(QStringLiteral("Init"), QStringLiteral("Run")), QStringLiteral("1"));
  EXPECT_EQ(QDir(CurrentGeneralSettings().SPIFolder_1).canonicalPath(), QDir(kPluginDir).canonicalPath());
  EXPECT_EQ(CurrentGeneralSettings().UseSPI, 1);
  EXPECT_TRUE(window->menuPlugin[0]->isChecked());
  EXPECT_TRUE(window->isEnabled());
}

TEST_F(frmMainTest, ManyPluginsSwitchOnAutomaticUnloadAndAFolderNotToLoadIsSkipped) {
  // 60 plug-ins in three folders; folder 2 is recorded but not to be loaded.
  const std::array<QString, 3> folders{work.filePath("one"), work.filePath("two"), work.filePath("three")};
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(QDir().mkpath(folders[k]));
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(QFile::copy(kPluginDir + "/png.spi", folders[k] + QStringLiteral("/p%1_%2.spi").arg(k).arg(i)));
    }
  }
  SaveSettingText("Init", "Run", "1");
  GeneralSettings general;
  general.UseSPI = 1;
  general.SPIFolder_1 = folders[0];
  general.SPIFolder_2 = folders[1];
  general.SPIFolder_3 = folders[2];
  general.LoadSPI_1 = true;
  general.LoadSPI_2 = false;
  general.LoadSPI_3 = true;
  SaveGeneralSettings(general);

  ASSERT_TRUE(window->Load({}));
  EXPECT_EQ(window->Caption(), QStringLiteral("Ready(60個のPluginが登録されています)"));
  EXPECT_EQ(CurrentGeneralSettings().DynamicSPILoad, 1);
  EXPECT_TRUE(vistelle::Plugins()->AutoUnload());
  EXPECT_TRUE(window->menuPlugin[0]->isChecked());
  EXPECT_FALSE(window->menuPlugin[1]->isChecked());
  EXPECT_TRUE(window->menuPlugin[2]->isChecked());

  // Unchecking folder 3 removes exactly its plug-ins; checking folder 2 adds its own.
  window->menuPlugin[2]->trigger();
  EXPECT_EQ(vistelle::Plugins()->count(), 30);
  window->menuPlugin[1]->trigger();
  EXPECT_EQ(vistelle::Plugins()->count(), 60);
  for (clsSusie& plugin : vistelle::Plugins()->NewEnum()) EXPECT_NE(plugin.Tag(), QStringLiteral("2"));
  EXPECT_EQ(window->Caption(), QStringLiteral("Ready(60個のPluginが登録されています)"));
}

TEST_F(frmMainTest, OneArgumentIsShownAndSeveralGoToTheControlBar) {
  const QString small = MakePicture("small.bmp", {40, 30});
  ASSERT_TRUE(window->Load({small}));
  EXPECT_EQ(window->Caption(), QStringLiteral("small.bmp ( 40×30 )"));
  EXPECT_EQ(bar, nullptr);

  const QString jpeg = kFixtures + "/jpeg/sixel-egret-600x450.jpg";
  window->ViewPicture(jpeg, 0, 0, QStringLiteral("the egret"));
  EXPECT_EQ(window->Caption(), QStringLiteral("the egret ( 600×450 )"));
}

TEST_F(frmMainTest, SeveralArgumentsGoToTheControlBarInTheirOrder) {
  const QStringList items{MakePicture("b.bmp", {8, 8}), MakePicture("a.bmp", {8, 8}), work.filePath("missing.png")};
  ASSERT_TRUE(window->Load(items));
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(bar->lists.size(), 1);
  EXPECT_EQ(bar->lists[0], items);
  EXPECT_EQ(window->CurrentPicture(), -1);
}

TEST_F(frmMainTest, TheWindowFitsThePicture) {
  ASSERT_TRUE(window->Load({}));
  const QRect screen = Screen();

  window->ViewPicture(MakePicture("tiny.bmp", {10, 10}), 0, 0, {});
  QCoreApplication::processEvents();
  EXPECT_EQ(window->frameGeometry().width(), 275);
  EXPECT_GE(window->frameGeometry().height(), 100);
  const QRect tiny = ShownBox()->geometry();
  EXPECT_EQ(tiny.center().x() / 2, window->ClientArea()->rect().center().x() / 2) << "centred";

  window->ViewPicture(MakePicture("mid.bmp", {300, 200}), 0, 0, {});
  QCoreApplication::processEvents();
  EXPECT_EQ(window->ClientArea()->size(), QSize(302, 202));

  // Near the right edge the window moves left so that it ends at the screen's edge.
  window->move(screen.right() - 100, screen.top() + 10);
  QCoreApplication::processEvents();
  window->ViewPicture(MakePicture("wide.bmp", {400, 100}), 0, 0, {});
  QCoreApplication::processEvents();
  EXPECT_EQ(window->frameGeometry().right(), screen.right());
  EXPECT_EQ(window->frameGeometry().top(), screen.top() + 10);

  // Larger than the screen: as large as the screen, the picture at the top-left once resized.
  window->ViewPicture(MakePicture("huge.bmp", screen.size() + QSize(300, 200)), 0, 0, {});
  QCoreApplication::processEvents();
  EXPECT_EQ(window->frameGeometry(), screen);
  EXPECT_EQ(ShownBox()->pos(), QPoint(0, 0));
}

TEST_F(frmMainTest, AMaximisedWindowKeepsItsSize) {
  ASSERT_TRUE(window->Load({}));
  window->showMaximized();
  QCoreApplication::processEvents();
  const QRect before = window->geometry();
  window->ViewPicture(MakePicture("tiny.bmp", {10, 10}), 0, 0, {});
  QCoreApplication::processEvents();
  EXPECT_EQ(window->geometry(), before);
  const QRect box = ShownBox()->geometry();
  EXPECT_LE(std::abs(box.center().x() - window->ClientArea()->rect().center().x()), 1);
  EXPECT_LE(std::abs(box.center().y() - window->ClientArea()->rect().center().y()), 1);
}

TEST_F(frmMainTest, ArrowKeysAndDraggingStayWithinTheWindow) {
  ASSERT_TRUE(window->Load({}));
  window->ViewPicture(MakePicture("big.bmp", Screen().size() + QSize(300, 200)), 0, 0, {});
  QCoreApplication::processEvents();
  PictureBox* box = ShownBox();
  const int client = window->ClientArea()->width();
  const int inner = box->width() - 2;
  ASSERT_EQ(box->pos(), QPoint(0, 0));

  struct Press {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QPoint expected;
  };
  const Press presses[] = {
      {Qt::Key_Left, Qt::ShiftModifier, {0, 0}},      // already at the left edge
      {Qt::Key_Right, Qt::NoModifier, {-25, 0}},
      {Qt::Key_Right, Qt::ControlModifier, {-100, 0}},
      {Qt::Key_Down, Qt::AltModifier, {-100, -75}},
      {Qt::Key_Up, Qt::NoModifier, {-100, -50}},
      {Qt::Key_Left, Qt::NoModifier, {-75, -50}},
  };
  for (const Press& press : presses) {
    QTest::keyClick(window.get(), press.key, press.modifiers);
    EXPECT_EQ(box->pos(), press.expected) << press.key;
  }
  for (int i = 0; i < 40; ++i) QTest::keyClick(window.get(), Qt::Key_Right);
  EXPECT_EQ(box->x(), client - inner) << "the far edge stays at the window's far edge";

  // The picture follows the cursor, within the same limits.
  const QPoint start = box->pos();
  QTest::mousePress(box, Qt::LeftButton, {}, QPoint(400, 300));
  QTest::mouseMove(box, QPoint(430, 290));
  EXPECT_EQ(box->pos(), QPoint(start.x() + 30, start.y() - 10));
  QTest::mouseMove(box, QPoint(5000, 5000));
  EXPECT_EQ(box->pos(), QPoint(0, 0));
  QTest::mouseRelease(box, Qt::LeftButton, {}, box->mapFromGlobal(QCursor::pos()));
  const QPoint released = box->pos();
  QTest::mouseMove(box, QPoint(10, 10));
  EXPECT_EQ(box->pos(), released) << "no drag without the button";
}

TEST_F(frmMainTest, DroppedFilesAreShownOrHandedToTheControlBar) {
  ASSERT_TRUE(window->Load({}));
  const QStringList files{MakePicture("3.bmp", {20, 10}), MakePicture("1.bmp", {8, 8}), MakePicture("2.bmp", {8, 8})};
  auto drop = [&](const QStringList& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
    data.setUrls(urls);
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    static_cast<QObject*>(window.get())->event(&event);
  };
  drop({files[0]});
  EXPECT_EQ(window->Caption(), QStringLiteral("3.bmp ( 20×10 )"));
  EXPECT_TRUE(window->menuTitle1->isEnabled());
  drop(files);
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(bar->lists.size(), 1);
  EXPECT_EQ(bar->lists[0], files);
}

TEST_F(frmMainTest, ArchivesGoToTheControlBarOrShowOneMember) {
  ASSERT_TRUE(window->Load({}));
  const QString zip = kFixtures + "/archives/fixtures.zip";
  EXPECT_EQ(window->ViewPicture(zip, 0, 0, {}), 0);
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(bar->lists.size(), 1);
  EXPECT_EQ(bar->lists[0], QStringList{zip});
  EXPECT_GE(bar->plugins[0], 1);
  clsSusie* archive = vistelle::Plugins()->Item(bar->plugins[0]);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->DllStyle(), clsSusie::kArchivePlugin);

  archive->setFile(zip);
  const QString member = archive->Files(2).section('/', -1);
  EXPECT_EQ(window->ViewPicture(zip, 2, 0, {}), 0);
  EXPECT_TRUE(window->Caption().startsWith(member + " ( ")) << window->Caption().toStdString();
  EXPECT_FALSE(QFile::exists(GetTempFolder() + member)) << "the extracted copy is deleted";
  EXPECT_TRUE(window->isEnabled());
}

TEST_F(frmMainTest, AFailedLoadSaysWhyAndEmptiesTheWindow) {
  ASSERT_TRUE(window->Load({MakePicture("shown.bmp", Screen().size())}));
  QFile junk(work.filePath("junk.xyz"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a picture at all");
  junk.close();
  EXPECT_EQ(window->ViewPicture(junk.fileName(), 0, 0, {}), -1);
  EXPECT_EQ(window->Caption(), QStringLiteral("ERROR:未対応の画像フォーマットです"));
  EXPECT_FALSE(window->Picture1[0]->isVisible());
  EXPECT_FALSE(window->Picture1[1]->isVisible());
  EXPECT_LE(window->frameGeometry().width(), Screen().width() / 2);
  EXPECT_LE(window->frameGeometry().height(), Screen().height() / 2);
  EXPECT_TRUE(window->isEnabled());
}

TEST_F(frmMainTest, TheWindowNamesTheFileThatCouldNotBeShownAndWhy) {
  ASSERT_TRUE(window->Load({}));
  QFile junk(work.filePath("junk.xyz"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a picture at all");
  junk.close();
  auto* status = window->findChild<QLabel*>(QStringLiteral("statusText"));
  ASSERT_NE(status, nullptr);
  const struct {
    QString file;
    QString said;
  } cases[] = {
      {junk.fileName(), QStringLiteral("junk.xyz\n未対応の画像フォーマットです")},
      {work.filePath("missing.png"), QStringLiteral("missing.png\nファイルが見つかりません")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window->ViewPicture(c.file, 0, 0, {}), -1);
    EXPECT_EQ(window->Caption(), QStringLiteral("ERROR:未対応の画像フォーマットです"));
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->text(), c.said);
    EXPECT_TRUE(window->ClientArea()->rect().contains(status->geometry()));
  }
  ASSERT_EQ(window->ViewPicture(MakePicture("shown.bmp", {40, 30}), 0, 0, {}), 0);
  EXPECT_FALSE(status->isVisible());
}

TEST_F(frmMainTest, ATextFileThatNothingOpensIsNamedInAMessage) {
  ASSERT_TRUE(window->Load({}));
  const QString log = work.filePath("convert.log");
  window->OpenTextFile(log);  // the offscreen desktop has no program for it
  auto* message = window->findChild<QMessageBox*>(QStringLiteral("openTextFileFailed"));
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->isVisible());
  EXPECT_TRUE(message->text().endsWith(log));
  message->close();
}

TEST_F(frmMainTest, TheViewMenuFitsZoomsAndRemembersAndOneToOneStaysTheDefault) {
  const QSize big = Screen().size() * 2;
  ASSERT_TRUE(window->Load({MakePicture("big.bmp", big)}));
  const QString oneToOne = QStringLiteral("big.bmp ( %1×%2 )").arg(big.width()).arg(big.height());
  EXPECT_EQ(window->Caption(), oneToOne);
  EXPECT_EQ(ShownSize(), big);
  EXPECT_EQ(window->menuBar()->actions().last()->text(), QStringLiteral("表示(&V)"));

  window->menuFitWindow->trigger();
  EXPECT_TRUE(Screen().contains(window->frameGeometry()));
  EXPECT_LE(ShownBox()->width(), window->ClientArea()->width());
  EXPECT_LE(ShownBox()->height(), window->ClientArea()->height());
  const int percent = qRound(100.0 * ShownSize().width() / big.width());
  EXPECT_LT(percent, 50);
  EXPECT_EQ(window->Caption(), oneToOne + QStringLiteral(" %1%").arg(percent));
  EXPECT_EQ(GetSettingText(QStringLiteral("View"), QStringLiteral("Fit")), QStringLiteral("1"));
  // A small picture is not enlarged to fit.
  window->ViewPicture(MakePicture("small.bmp", {40, 30}), 0, 0, {});
  EXPECT_EQ(window->Caption(), QStringLiteral("small.bmp ( 40×30 )"));

  window->menuActualSize->trigger();
  window->menuZoomIn->trigger();
  EXPECT_EQ(ShownSize(), QSize(60, 45));
  EXPECT_EQ(window->Caption(), QStringLiteral("small.bmp ( 40×30 ) 150%"));
  window->menuZoomOut->trigger();
  window->menuZoomOut->trigger();
  EXPECT_EQ(window->Caption(), QStringLiteral("small.bmp ( 40×30 ) 67%"));
  EXPECT_EQ(GetSettingText(QStringLiteral("View"), QStringLiteral("Zoom")), QStringLiteral("67"));
  window->menuActualSize->trigger();
  EXPECT_EQ(ShownSize(), QSize(40, 30));
  EXPECT_EQ(window->Caption(), QStringLiteral("small.bmp ( 40×30 )"));
}

TEST_F(frmMainTest, TheWheelMovesAPictureLargerThanTheWindowAndCtrlWheelZooms) {
  ASSERT_TRUE(window->Load({MakePicture("big.bmp", Screen().size() * 2)}));
  auto wheel = [this](QPoint delta, Qt::KeyboardModifiers modifiers) {
    QWheelEvent event(QPointF(10, 10), QPointF(10, 10), QPoint(), delta, Qt::NoButton, modifiers, Qt::NoScrollPhase,
                      false);
    QApplication::sendEvent(window.get(), &event);
  };
  const QPoint start = ShownBox()->pos();
  wheel({0, -120}, Qt::NoModifier);
  EXPECT_EQ(ShownBox()->pos(), start - QPoint(0, 50));
  wheel({0, -120}, Qt::ShiftModifier);
  EXPECT_EQ(ShownBox()->pos(), start - QPoint(50, 50));
  wheel({0, 120}, Qt::ControlModifier);
  EXPECT_TRUE(window->Caption().endsWith(QStringLiteral(" 150%")));
}

TEST_F(frmMainTest, ThinBarsShowWhichPartOfALargePictureIsInSight) {
  ASSERT_TRUE(window->Load({MakePicture("big.bmp", Screen().size() * 2)}));
  auto* indicator = window->findChild<ViewIndicator*>(QStringLiteral("viewIndicator"));
  ASSERT_NE(indicator, nullptr);
  EXPECT_TRUE(indicator->isVisible());
  const QRect across = indicator->HorizontalBar();
  const QRect down = indicator->VerticalBar();
  ASSERT_FALSE(across.isEmpty() || down.isEmpty());
  EXPECT_LT(across.width(), window->ClientArea()->width() / 2 + ViewIndicator::kThickness);
  EXPECT_TRUE(window->ClientArea()->rect().contains(across) && window->ClientArea()->rect().contains(down));
  QTest::keyClick(window.get(), Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_GT(indicator->HorizontalBar().x(), across.x());
  EXPECT_EQ(indicator->VerticalBar(), down);

  window->ViewPicture(MakePicture("small.bmp", {40, 30}), 0, 0, {});
  EXPECT_FALSE(indicator->isVisible());
}

TEST_F(frmMainTest, FullScreenShowsThePictureOnBlackUntilEscape) {
  ASSERT_TRUE(window->Load({MakePicture("small.bmp", {40, 30})}));
  window->menuFullScreen->trigger();
  EXPECT_TRUE(window->isFullScreen());
  EXPECT_EQ(window->ClientArea()->palette().color(QPalette::Window), QColor(Qt::black));
  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_FALSE(window->isFullScreen());
  EXPECT_FALSE(window->menuFullScreen->isChecked());
}

TEST_F(frmMainTest, SpaceBackspaceAndDeleteWorkTheOpenControlBar) {
  ASSERT_TRUE(window->Load({MakePicture("a.bmp", {8, 8}), MakePicture("b.bmp", {8, 8})}));
  ASSERT_NE(bar, nullptr);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QTest::keyClick(window.get(), Qt::Key_Space);
  QTest::keyClick(window.get(), Qt::Key_Backspace);
  QTest::keyClick(window.get(), Qt::Key_Delete);
  EXPECT_EQ(bar->steps, (QList<int>{1, -1}));
  EXPECT_EQ(bar->deletes, 1);
  bar->Unload();
  QTest::keyClick(window.get(), Qt::Key_Space);
  EXPECT_EQ(bar->steps.size(), 2);
}

TEST_F(frmMainTest, CopyAndPasteGoThroughTheClipboard) {
  ASSERT_TRUE(window->Load({}));
  QApplication::clipboard()->clear();
  emit window->menuEdit->aboutToShow();
  EXPECT_FALSE(window->menuCopyPicture->isEnabled());
  EXPECT_FALSE(window->menuVastePicture->isEnabled());

  window->ViewPicture(MakePicture("copied.bmp", {64, 48}), 0, 0, {});
  emit window->menuEdit->aboutToShow();
  EXPECT_TRUE(window->menuCopyPicture->isEnabled());
  window->menuCopyPicture->trigger();
  EXPECT_EQ(QApplication::clipboard()->image().size(), QSize(64, 48));

  QImage pasted(320, 200, QImage::Format_RGB32);
  pasted.fill(Qt::darkCyan);
  QApplication::clipboard()->setImage(pasted);
  emit window->menuEdit->aboutToShow();
  EXPECT_TRUE(window->menuVastePicture->isEnabled());
  window->menuVastePicture->trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(window->Caption(), QStringLiteral("クリップボード (320 × 200)"));
  EXPECT_EQ(ShownSize(), QSize(320, 200));
  EXPECT_EQ(window->ClientArea()->size(), QSize(322, 202));
}

TEST_F(frmMainTest, APasteAfterAFailedLoadIsCentredInTheWindow) {
  ASSERT_TRUE(window->Load({MakePicture("first.bmp", {40, 30})}));
  window->ViewPicture(MakePicture("second.bmp", {40, 30}), 0, 0, {});
  QCoreApplication::processEvents();
  const QPoint centred = ShownBox()->pos();
  EXPECT_EQ(window->ViewPicture(work.filePath("missing.bmp"), 0, 0, {}), -1);

  QImage pasted(40, 30, QImage::Format_RGB32);
  pasted.fill(Qt::darkCyan);
  QApplication::clipboard()->setImage(pasted);
  window->menuVastePicture->trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(window->Caption(), QStringLiteral("クリップボード (40 × 30)"));
  EXPECT_EQ(ShownBox()->pos(), centred);
}

// Answers the open dialog with `typed` in its name field, or cancels it when `typed` is empty.
void AnswerOpenDialog(QObject* owner, const QString& folder, const QString& typed) {
  WhenShown<QFileDialog>(owner, [folder, typed](QFileDialog* dialog) {
    if (typed.isEmpty()) return dialog->reject();
    dialog->setDirectory(folder);
    dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(typed);
    QMetaObject::invokeMethod(dialog, "accept");
  });
}

TEST_F(frmMainTest, OpenShowsOneFileHandsSeveralToTheControlBarAndACancelForgetsTheFolder) {
  ASSERT_TRUE(window->Load({}));
  const QString one = MakePicture("one.bmp", {30, 20});
  MakePicture("two.bmp", {30, 20});
  const QString folder = QDir(work.path()).absolutePath() + QLatin1Char('/');

  AnswerOpenDialog(window.get(), work.path(), QStringLiteral("one.bmp"));
  window->menuOpenFIle->trigger();
  EXPECT_EQ(window->Caption(), QStringLiteral("one.bmp ( 30×20 )"));
  EXPECT_EQ(CurrentGeneralSettings().OpenPath, folder);

  AnswerOpenDialog(window.get(), work.path(), QStringLiteral("\"two.bmp\" \"one.bmp\""));
  window->menuOpenFIle->trigger();
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(bar->lists.size(), 1);
  EXPECT_EQ(QSet<QString>(bar->lists[0].begin(), bar->lists[0].end()), (QSet<QString>{folder + "two.bmp", one}));
  EXPECT_EQ(CurrentGeneralSettings().OpenPath, folder);

  AnswerOpenDialog(window.get(), work.path(), {});
  window->menuOpenFIle->trigger();
  EXPECT_EQ(CurrentGeneralSettings().OpenPath, QString());
  EXPECT_EQ(bar->lists.size(), 1);
  EXPECT_EQ(window->Caption(), QStringLiteral("one.bmp ( 30×20 )"));
}

class SaveAsTest : public frmMainTest {
 protected:
  // Saves the shown picture under `typed`; the messages shown on the way go to `messages`.
  void SaveAs(const QString& typed) {
    WhenShown<QFileDialog>(window.get(), [this, typed](QFileDialog* dialog) {
      dialog->setDirectory(work.path());
      dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(typed);
      QMetaObject::invokeMethod(dialog, "accept");
    });
    WhenShown<QMessageBox>(window.get(), [this](QMessageBox* box) {
      messages << box->text();
      box->accept();
    });
    window->menuSaveAs->trigger();
  }
  static QByteArray Head(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(4) : QByteArray();
  }
  QStringList messages;
};

TEST_F(SaveAsTest, TheExtensionChoosesTheFormat) {
  ASSERT_TRUE(window->Load({MakePicture("photo.bmp", {50, 40})}));
  struct Case {
    const char* typed;
    const char* written;
    QByteArray signature;
  };
  const Case cases[] = {
      {"a.jpg", "a.jpg", QByteArray("\xFF\xD8\xFF", 3)},
      {"b.PNG", "b.PNG", QByteArray("\x89PNG", 4)},
      {"c", "c.BMP", QByteArray("BM")},
      {"d.gif", "d.gif.bmp", QByteArray("BM")},
  };
  for (const Case& c : cases) {
    SaveAs(QString::fromLatin1(c.typed));
    EXPECT_TRUE(Head(work.filePath(c.written)).startsWith(c.signature)) << c.typed;
  }
  EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
  EXPECT_FALSE(QFile::exists(GetTempFolder() + "~savetmp.bmp"));
  EXPECT_EQ(window->Caption(), QStringLiteral("photo.bmp ( 50×40 )"));
}

TEST_F(SaveAsTest, AReducedPictureIsSavedReducedAndNotAsJpeg) {
  ASSERT_TRUE(window->Load({}));
  CurrentGeneralSettings().ReduceColor = 1;
  CurrentGeneralSettings().Reduce256ModeOnly = 0;
  window->ViewPicture(MakePicture("photo.bmp", {50, 40}), 0, 0, {});
  ASSERT_EQ(window->ShownPicture(window->CurrentPicture()).format(), QImage::Format_Indexed8);

  SaveAs(QStringLiteral("r.jpg"));
  EXPECT_EQ(messages, QStringList{QStringLiteral(
                          "フルカラー画像でないのでJPEG形式で保存できません。BMP形式かPNG形式で保存してください。")});
  EXPECT_FALSE(QFile::exists(work.filePath("r.jpg")));
  EXPECT_FALSE(QFile::exists(work.filePath("r.jpg.bmp")));

  messages.clear();
  SaveAs(QStringLiteral("r.bmp"));
  EXPECT_TRUE(messages.isEmpty());
  EXPECT_EQ(QImage(work.filePath("r.bmp")).format(), QImage::Format_Indexed8);
}

TEST_F(SaveAsTest, NothingShownIsSaid) {
  ASSERT_TRUE(window->Load({}));
  WhenShown<QMessageBox>(window.get(), [this](QMessageBox* box) {
    messages << box->text();
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Vistelle"));
    box->accept();
  });
  window->menuSaveAs->trigger();
  EXPECT_EQ(messages, QStringList{QStringLiteral("ファイルが開かれていません")});
}

// A picture of the test plug-in, which reports progress once per row: a tall one keeps it busy.
class SlowDecodeTest : public frmMainTest {
 protected:
  void SetUp() override {
    frmMainTest::SetUp();
    RegisterTestPlugin();
  }
  void RegisterTestPlugin() {
    const QString folder = work.filePath("slow");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VISTELLE_BUILD_DIR "/lib/testplugins/test_picture.spi"),
                            folder + "/test_picture.spi"));
    QFile picture(work.filePath("tall.vtp"));
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    const uint16_t width = 64, height = 4000;
    picture.write("VTPX");
    picture.write(reinterpret_cast<const char*>(&width), 2);
    picture.write(reinterpret_cast<const char*>(&height), 2);
    picture.write(QByteArray(width * height * 3, '\x40'));
    picture.close();
    SaveSettingText("Init", "Run", "1");
    GeneralSettings general;
    general.UseSPI = 1;
    general.SPIFolder_1 = folder;
    SaveGeneralSettings(general);
    ASSERT_TRUE(window->Load({}));
    ASSERT_EQ(vistelle::Plugins()->count(), 1);
    tall = picture.fileName();
  }
  // Runs `step` once, at the first moment the picture routine is busy.
  void WhileBusy(std::function<void()> step) {
    auto* poll = new QTimer(window.get());
    poll->setInterval(0);
    QObject::connect(poll, &QTimer::timeout, [poll, step] {
      if (!vistelle::PictureBusy()) return;
      poll->stop();
      poll->deleteLater();
      step();
    });
    poll->start();
  }
  QString tall;
};

TEST_F(SlowDecodeTest, DropsAndASecondLoadWaitForTheRunningDecode) {
  const QString other = MakePicture("other.bmp", {8, 8});
  bool dropRefused = false;
  int32_t secondLoad = 1;
  QStringList messages;
  WhileBusy([&] {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(other)});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    static_cast<QObject*>(window.get())->event(&enter);
    dropRefused = !enter.isAccepted();
    WhenShown<QMessageBox>(window.get(), [&](QMessageBox* box) {
      messages << box->text();
      box->accept();
    });
    secondLoad = window->ViewPicture(other, 0, 0, {});
  });
  EXPECT_EQ(window->ViewPicture(tall, 0, 0, {}), 0);
  EXPECT_TRUE(dropRefused);
  EXPECT_EQ(secondLoad, 0);
  EXPECT_EQ(messages.size(), 1);
  EXPECT_EQ(window->Caption(), QStringLiteral("tall.vtp ( 64×4000 )"));
  EXPECT_TRUE(window->isEnabled());
}

TEST_F(SlowDecodeTest, ShutdownDuringTheDecodeEndsWithinAFewTicks) {
  QSignalSpy ended(window.get(), &frmMain::Ended);
  int closedInDecode = 0;
  WhileBusy([&] {
    ++closedInDecode;
    window->close();
  });
  window->ViewPicture(tall, 0, 0, {});
  EXPECT_EQ(closedInDecode, 1);
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->AppRunning());
  EXPECT_TRUE(ended.wait(1000));
  EXPECT_EQ(vistelle::Plugins(), nullptr);
  EXPECT_EQ(GetSettingText("General", "SPIFolder_1"), work.filePath("slow"));
}

}  // namespace
