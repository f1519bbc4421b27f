// folder_lists.h - the drive, folder and file lists of the viewer's own choosers.
//
// Drives are the mounted volumes; a volume's root plays the part of a drive root. Paths are
// given and handed out without a trailing "/", except the root "/" itself.
#pragma once

#include <QComboBox>
#include <QListWidget>
#include <QTreeWidget>
#include <QString>
#include <QStringList>

// Whether the volume mounted at `root`, of file-system type `type`, is one of the user's own
// (removable media, a mounted share, a volume in their home); "/" and the home are always listed.
bool IsUserVolume(const QString& root, const QByteArray& type, const QString& home);

// "/", the user's home and their other volumes by their roots. `activated` reports a choice of
// the user.
class DriveList : public QComboBox {
  Q_OBJECT

 public:
  explicit DriveList(QWidget* parent = nullptr);
  // The root of the chosen volume.
  QString Drive() const;
  // Chooses the volume that holds `path`; false when the path does not exist.
  bool SetDrive(const QString& path);
  // Re-reads the mounted volumes, keeping the choice when it is still there.
  void Refresh();
};

// The current folder below the folders above it, and its subfolders below it. Activating an
// entry (a double click, Return, or a single click when opened by click) makes it the current
// folder; Right opens the chosen subfolder, Left the folder above.
class FolderList : public QTreeWidget {
  Q_OBJECT

 public:
  explicit FolderList(QWidget* parent = nullptr);
  QString Path() const { return path_; }
  // False, with nothing changed, when `path` is no readable folder.
  bool SetPath(const QString& path);
  // Re-reads the subfolders of the current folder.
  void Refresh();
  void SetOpenOnClick(bool on) { openOnClick_ = on; }

 signals:
  // The current folder changed, by the user or by SetPath.
  void PathChanged(const QString& path);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Open(QTreeWidgetItem* item);

  QString path_;
  bool openOnClick_ = false;
};

// The files of one folder that match a pattern: wildcards separated by ";", matched without
// regard to case ("*.*" matches every name); an empty pattern lists every file. Hidden files
// are left out. Sorted by name without regard to case.
class FileList : public QListWidget {
  Q_OBJECT

 public:
  explicit FileList(QWidget* parent = nullptr);
  QString Path() const { return path_; }
  QString Pattern() const { return pattern_; }
  void SetPath(const QString& path);
  void SetPattern(const QString& pattern);
  QStringList Names() const;

 private:
  void Fill();

  QString path_;
  QString pattern_;
};

// The names in `folder` that `pattern` selects, in FileList's order.
QStringList MatchingFiles(const QString& folder, const QString& pattern);
