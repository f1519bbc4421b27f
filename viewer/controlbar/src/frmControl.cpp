// A plain control bar: the list of pictures or archive members in a tool window above the
// main window; choosing an entry shows it.
#include <QFile>
#include <QListWidget>
#include <QVBoxLayout>

#include "CollectionSusie.h"
#include "control_bar.h"
#include "picture_pipeline.h"
#include "viewer_host.h"
#include "viewer_paths.h"
#include "viewer_settings.h"

namespace vistelle {
namespace {

class frmControl : public QWidget, public ControlBar {
 public:
  frmControl(PictureViewer& viewer, QWidget* owner)
      : QWidget(owner, Qt::Tool | Qt::WindowStaysOnTopHint), viewer_(viewer) {
    setWindowTitle(QStringLiteral("Vistelle"));
    ListPicture = new QListWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ListPicture);
    resize(240, 320);
    connect(ListPicture, &QListWidget::currentRowChanged, this, [this](int row) { ShowEntry(row); });
  }

  int32_t LoadControlBar(const QStringList& files, int32_t replace, int32_t pluginIndex) override {
    if (loaded_) {
      if (replace == 0) return -1;
      Unload();
    }
    if (files.isEmpty()) return -1;
    archivePath_.clear();
    isArchive_ = false;
    QStringList entries = files;
    if (files.size() == 1 && !ListOneFile(files.first(), pluginIndex, entries)) return -1;
    loaded_ = true;
    ListPicture->addItems(entries);
    show();
    raise();
    ListPicture->setCurrentRow(0);
    return 0;
  }

  int32_t ResetSPI() override {
    if (!loaded_ || !isArchive_) return 0;
    CollectionSusie* plugins = Plugins();
    pluginIndex_ = plugins ? plugins->SetFile(archivePath_) : 0;
    if (pluginIndex_ == 0) {
      Unload();
      return -1;
    }
    return 0;
  }

  bool IsLoaded() const override { return loaded_; }
  // Nothing here runs from a timer, so the bar is never inside a step of its own.
  bool Busy() const override { return false; }

  void Unload() override {
    if (!loaded_) return;
    loaded_ = false;
    hide();
    ListPicture->blockSignals(true);
    ListPicture->clear();
    ListPicture->blockSignals(false);
    CollectionSusie* plugins = Plugins();
    if (isArchive_ && plugins && pluginIndex_ >= 1 && pluginIndex_ <= plugins->count()) {
      plugins->Item(pluginIndex_)->setFile(QString());
    }
  }

 private:
  // One path: the members of an archive, or the path itself when a picture plug-in or the BMP
  // road reads it.
  bool ListOneFile(const QString& path, int32_t pluginIndex, QStringList& entries) {
    CollectionSusie* plugins = Plugins();
    if (!plugins) return true;
    pluginIndex_ = (pluginIndex >= 1 && pluginIndex <= plugins->count()) ? pluginIndex : plugins->SetFile(path);
    clsSusie* plugin = plugins->Item(pluginIndex_);
    if (!plugin) return true;
    if (plugin->File().compare(path, Qt::CaseInsensitive) != 0) plugin->setFile(path);
    if (plugin->DllStyle() == clsSusie::kArchivePlugin) {
      CurrentHost().SetCaption(GetFileNamePart(path) + QStringLiteral(" ( 圧縮ファイル )"));
      QStringList members;
      plugin->GetExpandFileList(members);
      entries.clear();
      for (const QString& member : members) {
        if (!member.isEmpty()) entries << member;
      }
      archivePath_ = path;
      isArchive_ = true;
      return !entries.isEmpty();
    }
    return plugin->DllStyle() == clsSusie::kPicturePlugin;
  }

  void ShowEntry(int row) {
    if (row < 0) return;
    ListPicture->setEnabled(false);
    CurrentHost().ProcessEvents();
    const QString name = ListPicture->item(row)->text();
    const QString title = isArchive_ ? GetFileNamePart(archivePath_) + QStringLiteral(" - ") + name : GetFileNamePart(name);
    const int32_t result = isArchive_ ? ConvertMember(row + 1) : Convert(name);
    if (result == 0) {
      viewer_.ViewPicture(ViewFile(), 0, 0, title);
    } else if (isArchive_) {
      CurrentHost().SetCaption(title + QStringLiteral(" は未対応のファイル、または圧縮ファイルです"));
    } else {
      CurrentHost().SetCaption(GetFileNamePart(name) +
                               (result > kConvertArchiveBase ? QStringLiteral(" は圧縮ファイルです")
                                                             : QStringLiteral(" は未対応ファイルです")));
    }
    ListPicture->setEnabled(true);
  }

  static QString ViewFile() { return GetTempFolder() + QStringLiteral("~viewtmp.bmp"); }

  static int32_t Convert(const QString& source) {
    QString target = ViewFile();
    QString errorText;
    SplitDib unused{};
    return ConvertPictureFile(source, target, 0, PluginProgress, ReduceProgress, errorText, unused, 0);
  }

  int32_t ConvertMember(int32_t member) {
    CollectionSusie* plugins = Plugins();
    clsSusie* plugin = plugins ? plugins->Item(pluginIndex_) : nullptr;
    if (!plugin || GetTempFolder().isEmpty()) return -1;
    if (plugin->File().compare(archivePath_, Qt::CaseInsensitive) != 0) plugin->setFile(archivePath_);
    QString which = QString::number(member);
    QString folder = GetTempFolder();
    intptr_t stored = 0;
    if (plugin->DecodeArchive(which, 1, false, PluginProgress, false, folder, stored) != 0) return -1;
    const QString extracted = GetTempFolder() + GetFileNamePart(plugin->Files(member));
    const int32_t result = Convert(extracted);
    QFile::remove(extracted);
    return result;
  }

  PictureViewer& viewer_;
  QListWidget* ListPicture = nullptr;
  bool loaded_ = false;
  bool isArchive_ = false;
  QString archivePath_;
  int32_t pluginIndex_ = 0;
};

}  // namespace

std::unique_ptr<ControlBar> CreateControlBar(PictureViewer& viewer, QWidget* owner, MillisecondClock) {
  return std::make_unique<frmControl>(viewer, owner);
}

}  // namespace vistelle
