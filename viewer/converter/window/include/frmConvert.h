// frmConvert.h - the converter window: a list of picture and archive files, a target folder,
// the two save formats, and the buttons that start and stop a conversion run.
//
// The run itself is ConversionRun; this window shows what it reports. While a run is going
// on, the window refuses to close and cmdCancel asks the run to stop.
#pragma once

#include <QDialog>

#include "conversion_run.h"
#include "folder_lists.h"
#include "picture_pipeline.h"
#include "viewer_host.h"

class CollectionSusie;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;

class frmConvert : public QDialog, private vistelle::ConversionObserver {
  Q_OBJECT

 public:
  // Loads the "CONVERT_PARM" settings. `plugins` takes the switches the options button may
  // change (none: nothing to switch); `host` beeps, shows messages and opens the conversion log.
  explicit frmConvert(QWidget* parent = nullptr, CollectionSusie* plugins = vistelle::Plugins(),
                      vistelle::Host& host = vistelle::CurrentHost());

  bool IsConverting() const { return run_.IsConverting(); }

  QComboBox* combSaveType2 = nullptr;
  QComboBox* combSaveType1 = nullptr;
  QPushButton* cmdOption = nullptr;
  QPushButton* cmdMKDir = nullptr;
  QFrame* picProgress = nullptr;
  QFrame* ShapeArchive = nullptr;
  QFrame* ShapeProgress = nullptr;
  QPushButton* cmdRemove = nullptr;
  QPushButton* cmdAdd = nullptr;
  FolderList* Dir1 = nullptr;
  DriveList* Drive1 = nullptr;
  QListWidget* List1 = nullptr;
  QPushButton* cmdCancel = nullptr;
  QPushButton* cmdConvert = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* labelConvertLog = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label1 = nullptr;

 public slots:
  // Closing goes through here too (the close box, Escape): refused during a run, otherwise the
  // settings are stored.
  void reject() override;

 private:
  void BuildControls();
  void BuildLayout();
  void Load();
  void SetTargetFolder(const QString& folder);
  void ShowSaveTypes();

  void DriveChanged();
  void AddFiles();
  void RemoveFiles();
  void MakeFolder();
  void OpenOptions();
  void Convert();
  void Cancel();

  // The run's reports.
  void SetConvertLog(const QString& text) override;
  void ShowListProgress() override;
  void ShowArchiveProgress() override;
  void SetListProgress(int32_t done, int32_t total) override;
  void FillListProgress() override;
  void SetArchiveProgress(int32_t done, int32_t total) override;
  void Beep() override;
  void SetControlsEnabled(bool on) override;
  void OpenConvertLog(const QString& path) override;
  void ClearFileList() override;
  void RefreshTargetFolder() override;
  void SetShape(QFrame* shape, int left, int width);

  CollectionSusie* plugins_;
  vistelle::Host& host_;
  vistelle::ConversionRun run_{*this};
};
