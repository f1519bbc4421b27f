// FOpenForm.h - the viewer's own modal window for choosing one or several files of one
// folder, with a drive list, a folder list, a pattern box and the list of matching files.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>

#include "folder_lists.h"

class QLineEdit;
class QPushButton;

// Flag bits of SelectFile.
inline constexpr int32_t kSelectSeveralFiles = 1;  // List2 (several choices) in place of List1
inline constexpr int32_t kOpenFolderOnClick = 2;   // a single click on a folder opens it
inline constexpr int32_t kLockPattern = 4;         // Text1 cannot be changed

class FOpenForm : public QDialog {
  Q_OBJECT

 public:
  explicit FOpenForm(QWidget* parent = nullptr);

  // Shows the window modally in `strOpenPath` with the pattern `strFilePattern`. Returns ""
  // when cancelled; with kSelectSeveralFiles the full path of every chosen file, each followed
  // by "|"; otherwise the chosen file's full path. `strFilePattern` receives the pattern in
  // effect when the window closed.
  QString SelectFile(const QString& strOpenPath, QString& strFilePattern, const QString& FormCaption, int32_t flag);

  // Everything SelectFile does before showing the window.
  void Prepare(const QString& strOpenPath, const QString& strFilePattern, const QString& FormCaption, int32_t flag);
  QString Result() const { return result_; }
  QString PatternInEffect() const { return File1->Pattern(); }
  // The folder of Dir1 with a trailing "/".
  QString CurrentFolder() const { return currentFolder_; }

  DriveList* Drive1 = nullptr;
  FolderList* Dir1 = nullptr;
  QLineEdit* Text1 = nullptr;
  FileList* File1 = nullptr;
  QListWidget* List1 = nullptr;
  QListWidget* List2 = nullptr;
  QPushButton* Command1 = nullptr;
  QPushButton* Command2 = nullptr;
  QPushButton* Command3 = nullptr;

 private:
  void BuildLayout();
  void FillFileList();
  QListWidget* VisibleList() const;
  void DriveChanged();
  void Choose();

  int32_t flag_ = 0;
  QString currentFolder_;
  QString result_;
};
