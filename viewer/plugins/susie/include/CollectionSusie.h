// CollectionSusie.h - the registered plug-ins of the viewer, one clsSusie per plug-in file,
// keyed by the file name (without folder, without regard to case) and kept in search order:
// plug-ins with fewer recorded faults come first.
//
// With AutoUnload, plug-in modules are released after registration and after each search, so
// that many plug-ins can be registered without keeping them all loaded.
#ifndef VISTELLE_COLLECTIONSUSIE_H
#define VISTELLE_COLLECTIONSUSIE_H

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "clsSusie.h"
#include "viewer_binding.h"

class CollectionSusie {
 public:
  // From this many plug-ins on, a folder's registration switches AutoUnload on.
  static constexpr int kMostLoadedPlugins = 40;
  // While registering with AutoUnload, every registered module is released after each
  // multiple of this many plug-ins.
  static constexpr int kReleaseStep = 10;

  // Obtains the bridge library; throws SpiError(base + 0, "SPIBRIDGE.DLL が見つかりません") when
  // it cannot be loaded.
  explicit CollectionSusie(vistelle::binding::BindingTable& binding = vistelle::binding::Binding());
  ~CollectionSusie();
  CollectionSusie(const CollectionSusie&) = delete;
  CollectionSusie& operator=(const CollectionSusie&) = delete;

  // Registers the plug-in file at its place in the fault order; false when it is not a valid
  // plug-in or a plug-in of that file name is registered already.
  bool Add(const QString& path, const QString& tag = QString());
  // Index 1..count, or key; an unknown one is ignored.
  void Remove(int32_t index);
  void Remove(const QString& key);
  // Index 1..count, or key; nullptr when there is no such plug-in.
  clsSusie* Item(int32_t index);
  clsSusie* Item(const QString& key);
  int32_t count() const { return static_cast<int32_t>(items_.size()); }
  // The plug-ins in search order.
  std::vector<std::reference_wrapper<clsSusie>> NewEnum() const {
    std::vector<std::reference_wrapper<clsSusie>> plugins;
    plugins.reserve(items_.size());
    for (const std::unique_ptr<Entry>& entry : items_) plugins.emplace_back(*entry->plugin);
    return plugins;
  }

  bool AutoUnload() const { return autoUnload_; }
  // Switching it on releases every registered module that may be released.
  void setAutoUnload(bool unload);
  // Plug-ins added from now on never release their modules (see clsSusie::setKeepsModule).
  void setKeepModules(bool keep) { keepModules_ = keep; }
  bool ScanAllSPI() const { return scanAllSpi_; }
  void setScanAllSPI(bool scan) { scanAllSpi_ = scan; }

  // Registers every "*.spi" file of the folder (which ends in "/"). `caption`, when given,
  // receives "登録中：" and the file name before each file. The count afterwards.
  int16_t AddSPI(const QString& folder, const std::function<void(const QString&)>& caption = {},
                 const QString& tag = QString());
  // The index (1-based) of the first plug-in from firstIndex on that accepts the file, which
  // that plug-in then holds in its File; 0 when none does. The plug-in that accepted the last
  // file is asked first, provided its index is not below firstIndex, so a caller that goes on
  // from the next index after a failed decode never gets the same plug-in again.
  int16_t SetFile(const QString& name, int32_t firstIndex = 1);
  // Removes every plug-in whose DllName is empty; the count afterwards.
  int16_t Compact();
  // The number of registered plug-ins whose module is loaded in the process.
  int16_t GetInMemorySPI();
  // Releases the file of every plug-in. Always 0.
  int16_t UnloadFile();
  // The filter string of the open dialog: "description|patterns|..." ending in "|".
  QString GetCommonDialogString();

 private:
  struct Entry {
    QString key;
    std::unique_ptr<clsSusie> plugin;
  };
  int32_t IndexOfKey(const QString& key) const;
  void ReleaseAll();
  bool OfferByPattern(clsSusie& plugin, const QString& name, const QString& matchName,
                      const QString& detected);
  int16_t PatternPass(const QString& name, int32_t firstIndex);
  int16_t FullPass(const QString& name, int32_t firstIndex);

  vistelle::binding::BindingTable& binding_;
  HMODULE bridgeModule_ = nullptr;
  std::vector<std::unique_ptr<Entry>> items_;
  bool autoUnload_ = false;
  bool scanAllSpi_ = false;
  bool keepModules_ = false;
  int32_t lastAccepted_ = 0;
};

#endif
