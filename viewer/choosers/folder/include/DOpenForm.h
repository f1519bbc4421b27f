// DOpenForm.h - the viewer's own modal window for choosing a folder, with a drive list, a
// folder list and a button that creates a folder.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>

#include "folder_lists.h"

class QPushButton;

// Option bits of SelectFolder.
inline constexpr int32_t kFolderAtPosition = 1;   // move the window to the given left and top
inline constexpr int32_t kFolderCaption = 2;      // the given caption, else the program's title
inline constexpr int32_t kFolderStartPath = 4;    // start in the given folder, else the program's
inline constexpr int32_t kFolderNoNetwork = 8;    // hide cmdNetWork
inline constexpr int32_t kFolderNoMakeDir = 16;   // hide cmdMKDir

class DOpenForm : public QDialog {
  Q_OBJECT

 public:
  explicit DOpenForm(QWidget* parent = nullptr);

  // Shows the window modally and puts the chosen folder, with a trailing "/", into `result`;
  // "" when none was chosen. A start folder that cannot be opened is ignored.
  void SelectFolder(QString& StartPath, QString& Caption, int32_t options, int32_t left, int32_t top,
                    QString& result);

  // Everything SelectFolder does before showing the window.
  void Prepare(const QString& StartPath, const QString& Caption, int32_t options, int32_t left, int32_t top);
  QString Result() const { return result_; }

  DriveList* drvSelectDrive = nullptr;
  FolderList* dirSelectFolder = nullptr;
  QPushButton* cmdOK = nullptr;
  QPushButton* cmdCancel = nullptr;
  QPushButton* cmdNetWork = nullptr;
  QPushButton* cmdMKDir = nullptr;

 private:
  void BuildLayout();
  void StartIn(const QString& folder);
  void DriveChanged();
  void Choose();
  void MakeFolder();

  QString result_;
};
