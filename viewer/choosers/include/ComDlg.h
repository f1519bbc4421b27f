// ComDlg.h - the file-open and file-save dialogs of the viewer, on QFileDialog.
//
// The caller sets the properties, calls ShowOpen or ShowSave and reads them back. One chosen
// file comes back as its full path; several (OFN_ALLOWMULTISELECT) as the folder followed by
// the file names, each separated by the character code 0.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

class QFileDialog;
class QWidget;

// The flags of the dialogs that mean something here.
inline constexpr int32_t OFN_OVERWRITEPROMPT = 0x2;
inline constexpr int32_t OFN_ALLOWMULTISELECT = 0x200;
inline constexpr int32_t OFN_FILEMUSTEXIST = 0x1000;
// Flags the callers pass that ask for what these dialogs always do: no read-only box, an
// existing folder, the explorer style with long names.
inline constexpr int32_t OFN_HIDEREADONLY = 0x4;
inline constexpr int32_t OFN_PATHMUSTEXIST = 0x800;
inline constexpr int32_t OFN_EXPLORER = 0x80000;
inline constexpr int32_t OFN_LONGNAMES = 0x200000;
// The extended error of a result longer than the name buffer.
inline constexpr int32_t FNERR_BUFFERTOOSMALL = 0x3003;

class ComDlg {
 public:
  QWidget* OwnerWindow = nullptr;
  // True after a call the user closed without choosing, when no error occurred.
  bool Cancelled = false;
  // Appended when the user types a name without extension.
  QString DefaultExt;
  QString DialogTitle;
  // In: the initial file name; out: the chosen file or files.
  QString FileName;
  // Out: the first chosen file's name without folder.
  QString FileTitle;
  // Pairs of description and pattern ("*.bmp;*.dib"), all separated by "|".
  QString Filter;
  // In and out: the 1-based index of the selected pair.
  int32_t FilterIndex = 0;
  int32_t Flags = 0;
  QString InitDir;
  // The name buffer holds MaxFileSize * 32 + 1 characters.
  int32_t MaxFileSize = 256;

  void ShowOpen();
  void ShowSave();

 private:
  void Show(bool save);
  void Configure(QFileDialog& dialog, bool save) const;
  void TakeResult(const QFileDialog& dialog);
};

// The filter string as the name filters of QFileDialog: "description (patterns)".
QStringList TranslateFilter(const QString& filter);
// The chosen files in the returned form: one full path, or the folder, code 0, the names.
QString JoinChosenFiles(const QStringList& paths, bool multiSelect);

// The returned form read back: the full paths of the chosen files (none for an empty text or a
// folder without names), and the folder to start in next time — the folder of several files
// (with a trailing "/"), else the folder part of the text.
struct ChosenFiles {
  QString folder;
  QStringList paths;
};
ChosenFiles SplitChosenFiles(const QString& text);
