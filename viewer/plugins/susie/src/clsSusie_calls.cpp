#include "clsSusie.h"

#include <QFile>

#include <stdexcept>

#include "clsSusie_frame.h"

using vistelle::susie::kInfoBufferLength;

const vistelle::binding::SpiBridgeApi& clsSusie::Bridge() {
  const vistelle::binding::SpiBridgeApi* bridge = binding_.SpiBridge();
  if (!bridge) throw std::runtime_error("SPIBRIDGE.DLL が見つかりません");
  return *bridge;
}

template <class Call>
int32_t clsSusie::CallPlugin(const char* logName, const char* faultName, const QString& file, Call&& call) {
  int32_t answer = 0;
  try {
    const vistelle::binding::SpiBridgeApi& bridge = Bridge();
    WriteCallLog(QString::fromLatin1(logName), dllName_, file.isEmpty() ? logFile_ : file);
    answer = call(bridge);
    DeleteCallLog();
  } catch (const std::exception&) {
    DeleteCallLog();
    errorString_ = WrapperErrorText(kWrapperTrapped);
    errorFunction_ = QString::fromLatin1(faultName);
    return kWrapperTrapped;
  }
  if (answer == SPIBRIDGE_FAULT) {
    if (SPIFault) SPIFault(QString::fromLatin1(faultName), dllName_);
    ::SpiSEHError(dllName_, QString::fromLatin1(faultName));
  }
  return MapWrapperResult(answer, errorString_);
}

HMODULE clsSusie::SPILoadLibrary(const QString& path) {
  const vistelle::binding::SpiBridgeApi* bridge = binding_.SpiBridge();
  if (!bridge) return nullptr;
  WriteCallLog(QStringLiteral("LoadLibrary"), path, file_);
  HMODULE module = bridge->SPILoadLibrary(QFile::encodeName(path).constData());
  DeleteCallLog();
  return module;
}

int32_t clsSusie::SPIFreeLibrary(HMODULE module) {
  const vistelle::binding::SpiBridgeApi* bridge = binding_.SpiBridge();
  if (!bridge) return 0;
  WriteCallLog(QStringLiteral("FreeLibrary"), dllName_, file_);
  const int32_t freed = bridge->SPIFreeLibrary(module);
  DeleteCallLog();
  return freed;
}

int32_t clsSusie::GetPluginInfo(int32_t infoNumber, QByteArray& buffer) {
  buffer = QByteArray(kInfoBufferLength + 1, '\0');
  try {
    const int32_t answer =
        Bridge().GetPluginInfo(entries_.GetPluginInfo, infoNumber, buffer.data(), kInfoBufferLength);
    return MapWrapperResult(answer, errorString_);
  } catch (const std::exception&) {
    errorString_ = WrapperErrorText(kWrapperTrapped);
    errorFunction_ = QStringLiteral("GetPluginInfo");
    return kWrapperTrapped;
  }
}

int32_t clsSusie::IsSupported(const QString& name, uintptr_t word) {
  const QByteArray encoded = QFile::encodeName(name);
  return CallPlugin("IsSupported", "IsSupported", name, [&](const auto& bridge) {
    return bridge.IsSupported(entries_.IsSupported, encoded.constData(), word);
  });
}

int32_t clsSusie::GetPictureInfo(const QByteArray& source, intptr_t length, uint32_t flag, SpiPictureInfo& info) {
  return CallPlugin("GetPictureInfo", "GetPictureInfo", file_, [&](const auto& bridge) {
    return bridge.GetPictureInfo(entries_.GetPictureInfo, source.constData(), length, flag, &info);
  });
}

int32_t clsSusie::GetPicture(const QByteArray& source, intptr_t length, uint32_t flag, HLOCAL& info, HLOCAL& bits,
                             SpiProgressCallback progress) {
  return CallPlugin("GetPicture", "GetPicture", file_, [&](const auto& bridge) {
    return bridge.GetPicture(entries_.GetPicture, source.constData(), length, flag, &info, &bits, progress, 0);
  });
}

int32_t clsSusie::GetPreview(const QByteArray& source, intptr_t length, uint32_t flag, HLOCAL& info, HLOCAL& bits,
                             SpiProgressCallback progress) {
  return CallPlugin("GetPreview", "GetPrevew", file_, [&](const auto& bridge) {
    return bridge.GetPreview(entries_.GetPreview, source.constData(), length, flag, &info, &bits, progress, 0);
  });
}

int32_t clsSusie::GetArchiveInfo(const QByteArray& source, intptr_t length, uint32_t flag, HLOCAL& list) {
  return CallPlugin("GetArchiveInfo", "GetArchiveInfo", file_, [&](const auto& bridge) {
    return bridge.GetArchiveInfo(entries_.GetArchiveInfo, source.constData(), length, flag, &list);
  });
}

int32_t clsSusie::GetFileInfo(const QByteArray& source, intptr_t length, const QString& entryName, uint32_t flag,
                              SpiFileInfo& info) {
  const QByteArray name = entryName.toUtf8();
  return CallPlugin("GetFileInfo", "GetFileInfo", file_, [&](const auto& bridge) {
    return bridge.GetFileInfo(entries_.GetFileInfo, source.constData(), length, name.constData(), flag, &info);
  });
}

int32_t clsSusie::GetFileTo(const char* logName, const QByteArray& source, intptr_t length, char* dest,
                            uint32_t flag, SpiProgressCallback progress) {
  return CallPlugin(logName, logName, file_, [&](const auto& bridge) {
    return bridge.GetFile(entries_.GetFile, source.constData(), length, dest, flag, progress, 0);
  });
}

int32_t clsSusie::GetFileMM(const QByteArray& source, intptr_t length, HLOCAL& entry, SpiProgressCallback progress) {
  return GetFileTo("GetFileMM", source, length, reinterpret_cast<char*>(&entry), 0x101, progress);
}

int32_t clsSusie::GetFileSM(const QByteArray& source, intptr_t length, HLOCAL& entry, SpiProgressCallback progress) {
  return GetFileTo("GetFileSM", source, length, reinterpret_cast<char*>(&entry), 0x100, progress);
}

int32_t clsSusie::GetFileMS(const QByteArray& source, intptr_t length, const QString& folder,
                            SpiProgressCallback progress) {
  QByteArray dest = QFile::encodeName(folder);
  return GetFileTo("GetFileMS", source, length, dest.data(), 0x001, progress);
}

int32_t clsSusie::GetFileSS(const QByteArray& source, intptr_t length, const QString& folder,
                            SpiProgressCallback progress) {
  QByteArray dest = QFile::encodeName(folder);
  return GetFileTo("GetFileSS", source, length, dest.data(), 0x000, progress);
}
