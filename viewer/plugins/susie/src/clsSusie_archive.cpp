#include "clsSusie.h"

#include <QFile>

#include <cstring>

#include "viewer_settings.h"

#include "clsSusie_frame.h"
#include "susie_names.h"

using vistelle::susie::AddressText;
using vistelle::susie::HandleOfName;
using vistelle::susie::IsDecimalName;
using vistelle::susie::Label;
using vistelle::susie::NumberFromBase;

namespace {

constexpr int32_t kRecordSize = static_cast<int32_t>(sizeof(SpiFileInfo));

// A folder path inside the archive reduced to plain components, so that it can never lead
// above the folder it is appended to: "", "." and ".." components and leading separators
// are dropped. "" or a path ending in "/".
QString ContainedFolder(const QString& archivePath) {
  QString folder;
  const QStringList parts = QString(archivePath).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
  for (const QString& part : parts) {
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) continue;
    folder += part + QLatin1Char('/');
  }
  return folder;
}

// The last component of an entry's file name; "" when it names no file.
QString ContainedFileName(const QString& entryName) {
  const QString name = GetFileNamePart(QString(entryName).replace(QLatin1Char('\\'), QLatin1Char('/')));
  return (name == QLatin1String(".") || name == QLatin1String("..")) ? QString() : name;
}

}  // namespace

struct clsSusie::ArchiveEntry {
  SpiFileInfo record{};
  QString path;
  QString name;
};

const SpiFileInfo& clsSusie::ListRecord(int32_t index) {
  if (!IsValidLocalHandle(archiveList_) || !archiveBlock_) throw SpiError(kSpiErrBadHandle);
  if (index < 1) throw SpiError(kSpiErrBadIndex);
  if (GetLocalHandleSize(archiveList_) < int64_t{index} * kRecordSize) throw SpiError(kSpiErrBadSize);
  return *reinterpret_cast<const SpiFileInfo*>(archiveBlock_ + int64_t{index - 1} * kRecordSize);
}

QString clsSusie::EntryText(int32_t index) {
  if (file_.isEmpty()) throw SpiError(kSpiErrNoFile);
  if (dllStyle_ != kArchivePlugin) throw SpiError(kSpiErrMethodUnsupported);
  const SpiFileInfo& record = ListRecord(index);
  return AddPathSeparator(TrimAtNull(record.path, sizeof record.path)) +
         TrimAtNull(record.filename, sizeof record.filename);
}

QString clsSusie::Files(int32_t index) {
  return Handled(Label("Property Get Files(", index), [&] { return EntryText(index); }).value_or(QString());
}

int32_t clsSusie::GetExpandFileList(QStringList& list) {
  return Handled(QStringLiteral("GetExpandFileList"), [&] {
           const int32_t count = dllStyle_ == kArchivePlugin ? entryCount_ : FileNumber();
           if (count <= 0) return 0;
           QStringList names{QString()};
           for (int32_t index = 1; index <= count; ++index) names.append(EntryText(index));
           list = names;
           return count;
         })
      .value_or(0);
}

int32_t clsSusie::IndexOfName(const QString& name) {
  for (int32_t index = 1; index <= entryCount_; ++index) {
    if (EntryText(index).compare(name, Qt::CaseInsensitive) == 0) return index;
  }
  return 0;
}

int32_t clsSusie::IndexOfPosition(const QString& position) {
  bool ok = false;
  const qulonglong wanted = position.toULongLong(&ok);
  if (!ok) return 0;
  for (int32_t index = 1; index <= entryCount_; ++index) {
    if (ListRecord(index).position == wanted) return index;
  }
  return 0;
}

clsSusie::ArchiveEntry clsSusie::LookUpEntry(const QString& target) {
  ArchiveEntry entry;
  if (IsDecimalName(target)) {
    bool ok = false;
    const qlonglong index = target.toLongLong(&ok);
    if (!ok || index < 1 || index > entryCount_) throw SpiError(kSpiErrBadIndex);
    std::memcpy(&entry.record, &ListRecord(static_cast<int32_t>(index)), sizeof entry.record);
  } else if (!target.isEmpty()) {
    // The name is compared without regard to case; the source bits say what the archive is.
    const bool memory = IsDecimalName(file_);
    HLOCAL image = memory ? HandleOfName(file_) : nullptr;
    void* block = memory ? LockLocalHandle(image) : nullptr;
    if (memory && !block) throw SpiError(kSpiErrBadHandle);
    const QByteArray source = memory ? AddressText(block) : QFile::encodeName(file_);
    const intptr_t length = memory ? static_cast<intptr_t>(GetLocalHandleSize(image)) : 0;
    const int32_t answer = GetFileInfo(source, length, target,
                                       SPI_IGNORE_CASE | (memory ? SPI_SOURCE_MEMORY : SPI_SOURCE_FILE), entry.record);
    if (memory) UnlockLocalHandle(image);
    if (answer != 0) {
      throw SpiError(NumberFromBase(answer),
                     QStringLiteral("ERROR(GetEachFileInfo):SPI関数 GetFileInfo Return ") + QString::number(answer));
    }
  } else {
    throw SpiError(NumberFromBase(-1), QStringLiteral("ERROR(GetEachFileInfo):ファイルのインデックスまたはアーカイバ内の"
                                                      "ファイル名が指定されていません。"));
  }
  entry.path = TrimAtNull(entry.record.path, sizeof entry.record.path);
  entry.name = TrimAtNull(entry.record.filename, sizeof entry.record.filename);
  if (entry.name.isEmpty()) throw SpiError(NumberFromBase(0));
  return entry;
}

intptr_t clsSusie::DecodeArchive(QString& target, int32_t mode, bool toMemory, SpiProgressCallback progress,
                                 bool keepFolders, QString& destination, intptr_t& result) {
  result = Handled(Label("DecodeArchive(", target), [&]() -> intptr_t {
             RequireModule();
             if (file_.isEmpty()) throw SpiError(kSpiErrNoFile);
             if (dllStyle_ != kArchivePlugin) throw SpiError(kSpiErrMethodUnsupported);
             QString index;
             switch (mode) {
               case 0: index = QString::number(IndexOfName(target)); break;
               case 1: index = target; break;
               case 2: index = QString::number(IndexOfPosition(target)); break;
               default: throw SpiError(kSpiErrBadParameter);
             }
             const ArchiveEntry entry = LookUpEntry(index);
             const QString folder = EntryFolder(entry, destination, keepFolders);
             const QString fileName = ContainedFileName(entry.name);
             if (fileName.isEmpty() || !MakeFolderTree(RemovePathSeparator(folder))) {
               throw SpiError(kSpiErrSaveFailed);
             }
             return ExtractEntry(entry, toMemory, progress, folder, folder + fileName);
           }).value_or(-1);
  return result;
}

QString clsSusie::EntryFolder(const ArchiveEntry& entry, const QString& destination, bool keepFolders) {
  QString folder = AddPathSeparator(destination.isEmpty() ? GetProgramFolder() : destination);
  if (keepFolders) folder += ContainedFolder(entry.path);
  return folder;
}

QString clsSusie::ExtractedFile(int32_t index, const QString& destination, bool keepFolders) {
  return Handled(Label("ExtractedFile(", index), [&] {
           if (file_.isEmpty()) throw SpiError(kSpiErrNoFile);
           if (dllStyle_ != kArchivePlugin) throw SpiError(kSpiErrMethodUnsupported);
           const ArchiveEntry entry = LookUpEntry(QString::number(index));
           const QString fileName = ContainedFileName(entry.name);
           return fileName.isEmpty() ? QString() : EntryFolder(entry, destination, keepFolders) + fileName;
         })
      .value_or(QString());
}

intptr_t clsSusie::ExtractEntry(const ArchiveEntry& entry, bool toMemory, SpiProgressCallback progress,
                                const QString& folder, const QString& outputFile) {
  const vistelle::binding::SpiBridgeApi& bridge = Bridge();
  const bool memory = IsDecimalName(file_);
  HLOCAL image = memory ? HandleOfName(file_) : nullptr;
  QByteArray source;
  intptr_t length = 0;
  if (memory) {
    const auto* block = static_cast<const unsigned char*>(LockLocalHandle(image));
    if (!block) throw SpiError(kSpiErrBadHandle);
    if (int64_t{entry.record.position} + entry.record.compressed_size > GetLocalHandleSize(image)) {
      UnlockLocalHandle(image);
      throw SpiError(kSpiErrBadSize);
    }
    source = AddressText(block + entry.record.position);
    length = static_cast<intptr_t>(entry.record.compressed_size);
  } else {
    source = QFile::encodeName(file_);
    length = static_cast<intptr_t>(entry.record.position);
  }
  HLOCAL data = nullptr;
  int32_t answer = memory ? GetFileMM(source, length, data, progress) : GetFileSM(source, length, data, progress);
  if (data && answer != 0) {
    // A block that comes with a failure holds no complete entry.
    FreeLocalHandle(data);
    if (memory) UnlockLocalHandle(image);
    return answer;
  }
  if (!data) {
    answer = memory ? GetFileMS(source, length, folder, progress) : GetFileSS(source, length, folder, progress);
    if (memory) UnlockLocalHandle(image);
    if (toMemory && answer == 0) return bridge.LoadFile(QFile::encodeName(outputFile).constData());
    return answer;
  }
  if (memory) UnlockLocalHandle(image);
  if (!IsValidLocalHandle(data)) return -1;
  const void* bytes = LockLocalHandle(data);
  const auto size = static_cast<size_t>(GetLocalHandleSize(data));
  intptr_t extracted = -1;
  if (toMemory) {
    // The caller gets a fixed block, as from LoadFile, which it frees by its address: the
    // plug-in's handle may be moveable, and an address does not lead back to such a handle.
    if (void* block = size ? GlobalAlloc(GPTR, size) : nullptr) {
      std::memcpy(block, bytes, size);
      extracted = reinterpret_cast<intptr_t>(block);
    }
  } else {
    extracted = bridge.WriteToFile(QFile::encodeName(outputFile).constData(), bytes, size);
  }
  FreeLocalHandle(data);
  return extracted;
}
