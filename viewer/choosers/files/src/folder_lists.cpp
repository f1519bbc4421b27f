#include "folder_lists.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QSet>
#include <QStorageInfo>
#include <QStyle>

#include <algorithm>

#include "viewer_paths.h"

namespace {

constexpr int kPathRole = Qt::UserRole;

QString CleanFolder(const QString& path) { return QDir::cleanPath(QDir(path).absolutePath()); }

bool IsReadableFolder(const QString& path) {
  const QFileInfo info(path);
  return info.isDir() && info.isReadable() && info.isExecutable();
}

bool IsInside(const QString& folder, const QString& root) {
  return folder == root || folder.startsWith(AddPathSeparator(root));
}

QStringList VolumeRoots() {
  const QString home = CleanFolder(QDir::homePath());
  QStringList roots{QStringLiteral("/")};
  if (IsReadableFolder(home)) roots << home;
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
    if (volume.isValid() && IsUserVolume(CleanFolder(volume.rootPath()), volume.fileSystemType(), home))
      roots << CleanFolder(volume.rootPath());
  }
  roots.removeDuplicates();
  std::sort(roots.begin(), roots.end());
  return roots;
}

// The deepest volume root that `folder` lies in.
QString RootOf(const QString& folder, const QStringList& roots) {
  QString best = QStringLiteral("/");
  for (const QString& root : roots) {
    if (IsInside(folder, root) && root.size() > best.size()) best = root;
  }
  return best;
}

// "/a/b" as "/", "/a", "/a/b".
QStringList FoldersAbove(const QString& folder) {
  QStringList chain{QStringLiteral("/")};
  QString walked;
  for (const QString& part : folder.split(u'/', Qt::SkipEmptyParts)) {
    walked += u'/' + part;
    chain << walked;
  }
  return chain;
}

}  // namespace

// ---- DriveList ----------------------------------------------------------------------------

// The volumes a file manager shows: those mounted where removable media and shares go, or in
// the user's home, and not a file system of the kernel's own, a memory disk or a package image.
// Bind mounts of sandboxes and /dev/shm lie elsewhere and stay out.
bool IsUserVolume(const QString& root, const QByteArray& type, const QString& home) {
  static const QSet<QByteArray> kSystemTypes{
      "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "ramfs", "cgroup", "cgroup2", "securityfs", "debugfs",
      "tracefs", "pstore", "bpf", "hugetlbfs", "mqueue", "fusectl", "configfs", "binfmt_misc", "nsfs",
      "efivarfs", "autofs", "squashfs", "overlay", "rpc_pipefs", "selinuxfs", "fuse.portal", "fuse.gvfsd-fuse"};
  if (root == QStringLiteral("/") || kSystemTypes.contains(type)) return false;
  const QStringList parts = root.split(u'/', Qt::SkipEmptyParts);
  if (std::any_of(parts.begin(), parts.end(), [](const QString& part) { return part.startsWith(u'.'); })) return false;
  for (const QString& place : {QStringLiteral("/media"), QStringLiteral("/run/media"), QStringLiteral("/mnt")}) {
    if (root != place && IsInside(root, place)) return true;
  }
  return !home.isEmpty() && home != QStringLiteral("/") && root != home && IsInside(root, home);
}

DriveList::DriveList(QWidget* parent) : QComboBox(parent) { Refresh(); }

QString DriveList::Drive() const { return currentText(); }

bool DriveList::SetDrive(const QString& path) {
  if (path.isEmpty() || !QFileInfo::exists(path)) return false;
  const int index = findText(RootOf(CleanFolder(path), VolumeRoots()));
  if (index < 0) return false;
  setCurrentIndex(index);
  return true;
}

void DriveList::Refresh() {
  const QString chosen = Drive();
  clear();
  const QIcon icon = style()->standardIcon(QStyle::SP_DriveHDIcon);
  for (const QString& root : VolumeRoots()) addItem(icon, root);
  const int index = findText(chosen);
  setCurrentIndex(index < 0 ? 0 : index);
}

// ---- FolderList ---------------------------------------------------------------------------

FolderList::FolderList(QWidget* parent) : QTreeWidget(parent) {
  setHeaderHidden(true);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setIndentation(12);
  setSelectionMode(QAbstractItemView::SingleSelection);
  connect(this, &QTreeWidget::itemActivated, this, &FolderList::Open);
  connect(this, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
    if (openOnClick_) Open(item);
  });
}

bool FolderList::SetPath(const QString& path) {
  if (path.isEmpty() || !IsReadableFolder(path)) return false;
  const QString folder = CleanFolder(path);
  const bool changed = folder != path_;
  path_ = folder;
  Refresh();
  if (changed) emit PathChanged(path_);
  return true;
}

void FolderList::Refresh() {
  clear();
  if (path_.isEmpty()) return;
  const QIcon open = style()->standardIcon(QStyle::SP_DirOpenIcon);
  const QIcon closed = style()->standardIcon(QStyle::SP_DirClosedIcon);
  QTreeWidgetItem* current = nullptr;
  for (const QString& folder : FoldersAbove(path_)) {
    auto* item = current ? new QTreeWidgetItem(current) : new QTreeWidgetItem(this);
    item->setIcon(0, open);
    item->setText(0, current ? GetFileNamePart(folder) : folder);
    item->setData(0, kPathRole, folder);
    item->setExpanded(true);
    current = item;
  }
  setCurrentItem(current);
  const QStringList subfolders =
      QDir(path_).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
  for (const QString& name : subfolders) {
    auto* item = new QTreeWidgetItem(current);
    item->setIcon(0, closed);
    item->setText(0, name);
    item->setData(0, kPathRole, AddPathSeparator(path_) + name);
  }
}

// Right opens the chosen subfolder and Left closes the current folder, as in a folder tree;
// Return enters the chosen folder and is not passed on to the window's default button.
void FolderList::keyPressEvent(QKeyEvent* event) {
  QTreeWidgetItem* item = currentItem();
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      Open(item);
      return event->accept();
    case Qt::Key_Right:
      if (item && item->data(0, kPathRole).toString() != path_) Open(item);
      return event->accept();
    case Qt::Key_Left:
      if (path_ != QStringLiteral("/")) SetPath(QFileInfo(path_).path());
      return event->accept();
    default:
      QTreeWidget::keyPressEvent(event);
  }
}

void FolderList::Open(QTreeWidgetItem* item) {
  if (!item) return;
  // A folder that cannot be entered leaves the list as it was, ready for the next choice.
  if (!SetPath(item->data(0, kPathRole).toString())) QApplication::beep();
}

// ---- FileList -----------------------------------------------------------------------------

QStringList MatchingFiles(const QString& folder, const QString& pattern) {
  QStringList masks = pattern.split(u';', Qt::SkipEmptyParts);
  for (QString& mask : masks) mask = mask.trimmed();
  masks.removeAll(QString());
  if (masks.isEmpty()) masks << QStringLiteral("*");
  QStringList names;
  const QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name | QDir::IgnoreCase);
  for (const QString& name : files) {
    const bool matches =
        std::any_of(masks.cbegin(), masks.cend(), [&name](const QString& mask) { return MatchesFilePattern(name, mask); });
    if (matches) names << name;
  }
  return names;
}

FileList::FileList(QWidget* parent) : QListWidget(parent) {}

void FileList::SetPath(const QString& path) {
  path_ = path;
  Fill();
}

void FileList::SetPattern(const QString& pattern) {
  pattern_ = pattern;
  Fill();
}

QStringList FileList::Names() const {
  QStringList names;
  for (int row = 0; row < count(); ++row) names << item(row)->text();
  return names;
}

void FileList::Fill() {
  clear();
  if (!path_.isEmpty()) addItems(MatchingFiles(path_, pattern_));
}
