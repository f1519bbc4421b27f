#include "CollectionSusie.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "susie_names.h"
#include "viewer_spi_support.h"

using vistelle::binding::Library;

namespace {

// The pattern that a file's signature stands for, so that a picture with a wrong extension
// is still found by the plug-ins that list its real one.
QString DetectedPattern(int32_t fileType) {
  switch (fileType) {
    case SPIBRIDGE_TYPE_BMP: return QStringLiteral("*.BMP");
    case SPIBRIDGE_TYPE_PNG: return QStringLiteral("*.PNG");
    case 2: return QStringLiteral("*.JPG");
    case SPIBRIDGE_TYPE_GIF: return QStringLiteral("*.GIF");
    case SPIBRIDGE_TYPE_LHA: return QStringLiteral("*.LZH");
    case SPIBRIDGE_TYPE_ZIP: return QStringLiteral("*.ZIP");
    default: return QString();
  }
}

// A file that can be offered to plug-ins: an existing file without wildcards, or a memory
// image named by a valid local handle.
bool IsAvailable(const QString& name) {
  if (name.isEmpty() || name.contains(QLatin1Char('*')) || name.contains(QLatin1Char('?'))) return false;
  if (vistelle::susie::IsDecimalName(name)) return IsValidLocalHandle(vistelle::susie::HandleOfName(name));
  const QFileInfo info(name);
  return info.exists() && !info.isDir();
}

bool Matches(const QString& name, const QString& pattern) {
  return !name.isEmpty() && MatchesWildcard(name, pattern, Qt::CaseSensitive);
}

}  // namespace

CollectionSusie::CollectionSusie(vistelle::binding::BindingTable& binding) : binding_(binding) {
  if (const vistelle::binding::SpiBridgeApi* bridge = binding_.SpiBridge()) {
    bridgeModule_ = bridge->SPILoadLibrary(binding_.FileName(Library::SpiBridge).c_str());
  }
  if (!bridgeModule_) throw SpiError(kSpiErrBridgeMissing, QStringLiteral("SPIBRIDGE.DLL が見つかりません"));
}

// The bridge is already loaded by the binding table when its SPILoadLibrary can be called, so
// the handle it gave carries no reference of the collection's own: releasing it here would
// unload the library under the binding table, which keeps using it. The handle is dropped.
CollectionSusie::~CollectionSusie() { items_.clear(); }

int32_t CollectionSusie::IndexOfKey(const QString& key) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->key.compare(key, Qt::CaseInsensitive) == 0) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

bool CollectionSusie::Add(const QString& path, const QString& tag) {
  const QString key = GetFileNamePart(path);
  // Refused before anything is loaded or recorded, so that a plug-in of the same name in
  // another folder neither shares the registered one's module nor resets its fault counters.
  if (key.isEmpty() || IndexOfKey(key) != 0) return false;
  auto plugin = std::make_unique<clsSusie>(binding_);
  plugin->setTag(tag);
  plugin->setKeepsModule(keepModules_);
  plugin->setDllName(path);
  if (plugin->DllStyle() == clsSusie::kNoPlugin) return false;
  if (autoUnload_) plugin->UnloadDLL();
  RecordPluginDateTime(path);
  const int32_t total = plugin->ErrorCount();
  const auto position = std::find_if(items_.begin(), items_.end(), [total](const std::unique_ptr<Entry>& entry) {
    return entry->plugin->ErrorCount() >= total;
  });
  items_.insert(position, std::make_unique<Entry>(Entry{key, std::move(plugin)}));
  return true;
}

void CollectionSusie::Remove(int32_t index) {
  if (index >= 1 && index <= count()) items_.erase(items_.begin() + (index - 1));
}

void CollectionSusie::Remove(const QString& key) { Remove(IndexOfKey(key)); }

clsSusie* CollectionSusie::Item(int32_t index) {
  return index >= 1 && index <= count() ? items_[index - 1]->plugin.get() : nullptr;
}

clsSusie* CollectionSusie::Item(const QString& key) { return Item(IndexOfKey(key)); }

void CollectionSusie::ReleaseAll() {
  for (const std::unique_ptr<Entry>& entry : items_) entry->plugin->UnloadDLL();
}

void CollectionSusie::setAutoUnload(bool unload) {
  autoUnload_ = unload;
  if (unload) ReleaseAll();
}

int16_t CollectionSusie::AddSPI(const QString& folder, const std::function<void(const QString&)>& caption,
                                const QString& tag) {
  CountInterruptedCall();
  int32_t n = count();
  const QDir dir(folder);
  if (!folder.isEmpty() && dir.exists()) {
    const QStringList files = dir.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    int32_t listed = 0;
    for (const QString& file : files) {
      if (!MatchesFilePattern(file, u"*.spi")) continue;
      try {
        if (caption) caption(QStringLiteral("登録中：") + file);
        Add(AddPathSeparator(folder) + file, tag);
      } catch (const std::exception&) {
        // A plug-in that cannot be registered is skipped.
      }
      ++n;
      if (++listed < 2) continue;
      if (!autoUnload_ && n > kMostLoadedPlugins) setAutoUnload(true);
      if (autoUnload_ && n % kReleaseStep == 0) ReleaseAll();
    }
  }
  if (autoUnload_) ReleaseAll();
  return static_cast<int16_t>(count());
}

bool CollectionSusie::OfferByPattern(clsSusie& plugin, const QString& name, const QString& matchName,
                                     const QString& detected) {
  for (int16_t n = 1; n <= clsSusie::kPatternSlots; ++n) {
    const QString pattern = plugin.FileType(n).toUpper();
    if (pattern.isEmpty()) break;
    if ((Matches(matchName, pattern) || Matches(detected, pattern)) && plugin.FileSupported(name) == 1) {
      plugin.setFile(name);
      if (plugin.File() == name) return true;
    }
    if (autoUnload_) plugin.UnloadDLL();
  }
  return false;
}

int16_t CollectionSusie::PatternPass(const QString& name, int32_t firstIndex) {
  QString detected;
  if (!vistelle::susie::IsDecimalName(name)) {
    if (const vistelle::binding::SpiBridgeApi* bridge = binding_.SpiBridge()) {
      detected = DetectedPattern(bridge->GetFileInformation(QFile::encodeName(name).constData()));
    }
  }
  const QString matchName = GetFileNamePart(name).toUpper();
  for (int32_t index = std::max(firstIndex, 1); index <= count(); ++index) {
    if (OfferByPattern(*items_[index - 1]->plugin, name, matchName, detected)) return static_cast<int16_t>(index);
  }
  return 0;
}

int16_t CollectionSusie::FullPass(const QString& name, int32_t firstIndex) {
  int16_t answer = 0;
  int32_t refused = 0;
  for (int32_t index = std::max(firstIndex, 1); index <= count(); ++index) {
    clsSusie& plugin = *items_[index - 1]->plugin;
    plugin.setFile(name);
    if (plugin.File() == name) {
      answer = static_cast<int16_t>(index);
      break;
    }
    if (autoUnload_) {
      plugin.UnloadDLL();
      if (++refused % kReleaseStep == 0) ReleaseAll();
    }
  }
  if (autoUnload_) ReleaseAll();
  return answer;
}

int16_t CollectionSusie::SetFile(const QString& name, int32_t firstIndex) {
  if (!IsAvailable(name) || items_.empty()) return 0;
  if (lastAccepted_ >= 1 && lastAccepted_ <= count() && lastAccepted_ >= firstIndex) {
    clsSusie& remembered = *items_[lastAccepted_ - 1]->plugin;
    remembered.setFile(name);
    if (remembered.File() == name) return static_cast<int16_t>(lastAccepted_);
  }
  int16_t answer = PatternPass(name, firstIndex);
  ReleaseAll();
  if (answer == 0 && scanAllSpi_) answer = FullPass(name, firstIndex);
  lastAccepted_ = answer;
  return answer;
}

int16_t CollectionSusie::Compact() {
  for (int32_t index = count(); index >= 1; --index) {
    if (items_[index - 1]->plugin->DllName().isEmpty()) Remove(index);
  }
  return static_cast<int16_t>(count());
}

int16_t CollectionSusie::GetInMemorySPI() {
  return static_cast<int16_t>(std::count_if(items_.begin(), items_.end(), [](const std::unique_ptr<Entry>& entry) {
    return entry->plugin->IsLoaded();
  }));
}

int16_t CollectionSusie::UnloadFile() {
  for (const std::unique_ptr<Entry>& entry : items_) entry->plugin->setFile(QString());
  return 0;
}

QString CollectionSusie::GetCommonDialogString() {
  QString allPatterns;
  QString entries;
  for (const std::unique_ptr<Entry>& entry : items_) {
    clsSusie& plugin = *entry->plugin;
    const QString list = plugin.FileType(0);
    if (list.isEmpty()) continue;
    allPatterns += QLatin1Char(';') + list;
    entries += GetBaseName(plugin.DllName()) + QLatin1Char('(') + list + QStringLiteral(")|") + list +
               QLatin1Char('|');
  }
  return QStringLiteral("すべてのファイル(*.*)|*.*|すべての対応ファイル|*.BMP;") + allPatterns.mid(1) +
         QStringLiteral("|BMPファイル(*.BMP)|*.BMP|") + entries;
}
