// frmOption.h - the options window: the settings of "General" and "CONVERT_PARM" on four
// panels that a combo box switches between. It reads the settings from the store when it
// opens and, on "OK", checks the entries and writes them straight to the store.
#pragma once

#include <QDialog>

#include <array>

#include "viewer_host.h"
#include "viewer_settings.h"

class CollectionSusie;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollBar;
class QStackedWidget;

class frmOption : public QDialog {
  Q_OBJECT

 public:
  // `host` shows the refusals of entries.
  explicit frmOption(QWidget* parent = nullptr, vistelle::Host& host = vistelle::CurrentHost());

  // Switches to panel `index` of combModeSelect.
  void SelectPanel(int index);

  QComboBox* combModeSelect = nullptr;
  std::array<QWidget*, 4> picPanel{};

  // Panel 0, general settings.
  QCheckBox* checkReduceColor = nullptr;
  QCheckBox* checkReduce256Only = nullptr;
  QGroupBox* Frame4 = nullptr;
  std::array<QRadioButton*, 3> optQuantixType{};
  QLabel* labelColorNum = nullptr;
  QLineEdit* textUseColorNum = nullptr;
  QLabel* labelColorNum2 = nullptr;
  QLabel* labelReduceQuality2 = nullptr;
  QScrollBar* HSReduceQuality = nullptr;
  QLabel* labelReduceQuality = nullptr;
  QLabel* Label12 = nullptr;
  QScrollBar* HSSlideShowTime = nullptr;
  QLabel* lblSlideShowTime = nullptr;

  // Panel 1, conversion settings.
  QCheckBox* checkUnpack = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* textExpandFileMask = nullptr;
  QComboBox* combExpandType = nullptr;
  QCheckBox* checkNoExpandSmall = nullptr;
  QLabel* Label8 = nullptr;
  QLineEdit* textMinExpandSize = nullptr;
  QLabel* Label9 = nullptr;
  QLabel* Label10 = nullptr;
  QLabel* Label11 = nullptr;
  QCheckBox* checkExpandUnknownFile = nullptr;
  QCheckBox* checkColorReduce = nullptr;
  QGroupBox* Frame1 = nullptr;
  QLabel* Label1 = nullptr;
  QComboBox* combSaveType1 = nullptr;
  QLabel* Label2 = nullptr;
  QComboBox* combSaveType2 = nullptr;
  QCheckBox* checkWriteErrorLog = nullptr;
  QLineEdit* textErrorLogFile = nullptr;
  QCheckBox* checkWriteAddMode = nullptr;

  // Panel 2, file-saving settings.
  QGroupBox* Frame2 = nullptr;
  QLabel* Label4 = nullptr;
  QScrollBar* HSQuality = nullptr;
  QLabel* labelQuality = nullptr;
  QCheckBox* checkProgressive = nullptr;
  QCheckBox* checkOptimizeHC = nullptr;
  QLabel* Label6 = nullptr;
  QGroupBox* Frame3 = nullptr;
  QRadioButton* checkPNGMin = nullptr;
  QRadioButton* checkPNGNormal = nullptr;
  QRadioButton* checkPNGMax = nullptr;
  QCheckBox* checkpngSaveInterless = nullptr;
  QLabel* Label7 = nullptr;

  // Panel 3, plug-in settings.
  QCheckBox* checkUseSPI = nullptr;
  std::array<QLabel*, 3> labelSusieFolder{};
  std::array<QLineEdit*, 3> textSPIFolder{};
  std::array<QPushButton*, 3> Command3{};
  QCheckBox* checkDynamicSPILoad = nullptr;
  QCheckBox* checkSPIExt = nullptr;

  QPushButton* cmdOK = nullptr;
  QPushButton* Command1 = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* BuildGeneralPanel();
  QWidget* BuildConvertPanel();
  QWidget* BuildSavePanel();
  QWidget* BuildPluginPanel();
  void BuildWindow();
  void ConnectHandlers();

  void FillGeneral(const GeneralSettings& general);
  void FillConvert(const ConvertSettings& convert);
  void FollowFilledValues();

  void ReduceColorClicked();
  void QuantixTypeClicked();
  void ReduceQualityChanged();
  void SlideShowTimeChanged();
  void QualityChanged();
  void UseSPIClicked();
  void UnpackClicked();
  void ChoosePluginFolder(int index);

  void Confirm();
  bool CheckEntries();
  void Refuse(int panel, QWidget* field, const QString& text);
  void WriteGeneral();
  void WriteConvert();

  vistelle::Host& host_;
  QStackedWidget* panels_ = nullptr;
  QButtonGroup* quantixTypes_ = nullptr;
};

// Opens the options window modally the way its callers do: both setting groups in memory are
// saved first and loaded again once the window has closed, and then `plugins` (when given)
// takes the unloading and scanning switches as they now are. Returns the dialog's result.
int ShowOptionsWindow(QWidget* parent, CollectionSusie* plugins, vistelle::Host& host = vistelle::CurrentHost());
