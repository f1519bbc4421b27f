#include "ComDlg.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>

#include "viewer_host.h"
#include "viewer_paths.h"
#include "viewer_settings.h"

namespace {

const QString kDialogSection = QStringLiteral("FileDialog");
constexpr QSize kDialogSize(900, 600);
constexpr QSize kSmallestDialog(480, 320);

// The size the user last gave the dialog, else one in which its columns fit; never larger
// than the screen.
QSize DialogSize(const QWidget* owner) {
  bool wide = false;
  bool high = false;
  const int width = GetSettingText(kDialogSection, QStringLiteral("Width")).toInt(&wide);
  const int height = GetSettingText(kDialogSection, QStringLiteral("Height")).toInt(&high);
  QSize size = wide && high && width > 0 && height > 0 ? QSize(width, height) : kDialogSize;
  const QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
  if (screen) size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
  return size.expandedTo(kSmallestDialog);
}

void RememberDialogSize(QSize size) {
  SaveSettingText(kDialogSection, QStringLiteral("Width"), QString::number(size.width()));
  SaveSettingText(kDialogSection, QStringLiteral("Height"), QString::number(size.height()));
}

// "*.*" names every file, as the dialogs of the filter string's origin read it; Qt's "*.*"
// would leave out names without a dot.
QString TranslatePattern(const QString& pattern) {
  return pattern == QLatin1String("*.*") ? QStringLiteral("*") : pattern;
}

}  // namespace

QStringList TranslateFilter(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QStringList given = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (given.isEmpty()) continue;
    QStringList patterns;
    for (const QString& pattern : given) patterns << TranslatePattern(pattern.trimmed());
    // Qt reads the patterns from the last parentheses of the text, so a description that ends
    // with its own copy of the patterns loses that copy.
    QString description = parts[i].trimmed();
    const QString ownCopy = QLatin1Char('(') + given.join(QLatin1Char(';')) + QLatin1Char(')');
    if (description.endsWith(ownCopy)) description.chop(ownCopy.size());
    filters << description.trimmed() + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return filters;
}

QString JoinChosenFiles(const QStringList& paths, bool multiSelect) {
  if (paths.isEmpty()) return {};
  if (!multiSelect || paths.size() == 1) return paths.first();
  QStringList joined{QFileInfo(paths.first()).absolutePath()};
  for (const QString& path : paths) joined << QFileInfo(path).fileName();
  return joined.join(QChar(0));
}

ChosenFiles SplitChosenFiles(const QString& text) {
  const QStringList items = text.isEmpty() ? QStringList() : text.split(QChar(0), Qt::KeepEmptyParts);
  if (items.size() == 1) return {GetFolderPart(text), items};
  if (items.size() < 3) return {GetFolderPart(text), {}};
  ChosenFiles chosen{AddPathSeparator(items.first()), {}};
  for (qsizetype i = 1; i < items.size(); ++i) chosen.paths << chosen.folder + items[i];
  return chosen;
}

void ComDlg::ShowOpen() { Show(false); }
void ComDlg::ShowSave() { Show(true); }

void ComDlg::Configure(QFileDialog& dialog, bool save) const {
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  if (save) {
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !(Flags & OFN_OVERWRITEPROMPT));
  } else if (Flags & OFN_ALLOWMULTISELECT) {
    dialog.setFileMode(QFileDialog::ExistingFiles);
  } else {
    dialog.setFileMode((Flags & OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  }
  if (!DialogTitle.isEmpty()) dialog.setWindowTitle(DialogTitle);
  if (!InitDir.isEmpty()) dialog.setDirectory(InitDir);
  if (!FileName.isEmpty()) dialog.selectFile(FileName);
  dialog.setDefaultSuffix(DefaultExt);
  const QStringList filters = TranslateFilter(Filter);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    if (FilterIndex >= 1 && FilterIndex <= filters.size()) dialog.selectNameFilter(filters[FilterIndex - 1]);
  }
}

void ComDlg::Show(bool save) {
  QFileDialog dialog(OwnerWindow);
  Configure(dialog, save);
  dialog.resize(DialogSize(OwnerWindow));
  Cancelled = false;
  const bool chosen = dialog.exec() == QDialog::Accepted;
  RememberDialogSize(dialog.size());
  const qsizetype selected = TranslateFilter(Filter).indexOf(dialog.selectedNameFilter());
  if (selected >= 0) FilterIndex = static_cast<int32_t>(selected + 1);
  if (!chosen) {
    Cancelled = true;
    return;
  }
  TakeResult(dialog);
}

void ComDlg::TakeResult(const QFileDialog& dialog) {
  const QStringList paths = dialog.selectedFiles();
  const QString text = JoinChosenFiles(paths, Flags & OFN_ALLOWMULTISELECT);
  const qint64 capacity = static_cast<qint64>(MaxFileSize) * 32 + 1;
  // The chosen names and their terminating code 0 must fit the name buffer.
  if (text.size() + 1 > capacity) {
    vistelle::CurrentHost().ShowMessage(
        QStringLiteral("コモンダイアログAPIでエラーが起きました。(CommDlgExtendedError()=%1)").arg(FNERR_BUFFERTOOSMALL),
        vistelle::MessageIcon::None);
    return;
  }
  FileName = text;
  FileTitle = paths.isEmpty() ? QString() : QFileInfo(paths.first()).fileName();
}
