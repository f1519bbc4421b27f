// Helpers of the archive plug-in tests: the module loaded as the viewer loads it, archives
// written with libarchive, and files read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "spi_interface.h"

namespace archive_test {

// archive.spi from the plug-in folder, its entry points found by name.
struct ArchivePlugin {
  ArchivePlugin();
  ~ArchivePlugin();
  HMODULE module = nullptr;
  SpiGetPluginInfoFn GetPluginInfo = nullptr;
  SpiIsSupportedFn IsSupported = nullptr;
  SpiGetArchiveInfoFn GetArchiveInfo = nullptr;
  SpiGetFileInfoFn GetFileInfo = nullptr;
  SpiGetFileFn GetFile = nullptr;

  // The listed members (end record left out); the SPI result in `result`.
  std::vector<SpiFileInfo> list(const std::string& archive, int& result) const;
};

enum class Kind { File, Folder, Symlink, Hardlink };
struct Member {
  std::string name;
  std::string data;  // the link target for links
  Kind kind = Kind::File;
};

// Writes members with libarchive: format "zip", "ustar", "7zip", ...; filter "" or "gzip", ...
// With utf8_names the names are UTF-8 and stored as such (ZIP: with the UTF-8 flag); otherwise
// their bytes are stored as they are.
void writeArchive(const std::filesystem::path& path, const std::string& format, const std::string& filter,
                  const std::vector<Member>& members, bool utf8_names = false);

// Runs body in a child process that an alarm ends after `seconds`; what body returned, or a
// text that says how the child ended.
std::string inChild(const std::function<std::string()>& body, unsigned seconds = 20);

std::string readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const std::string& bytes);
std::string fixture(const std::string& relative);  // path of a file of the fixtures folder

std::string joined(const SpiFileInfo& member);

// A fresh folder under the system's temporary folder, removed with the object.
struct ScratchFolder {
  ScratchFolder();
  ~ScratchFolder();
  std::filesystem::path path;
};

// A fixed local block holding bytes, as the viewer holds a memory image.
struct MemoryImage {
  explicit MemoryImage(const std::string& bytes);
  ~MemoryImage();
  char* data = nullptr;
  size_t size = 0;
};

// The contents of a local memory handle, which is freed.
std::string takeBlock(HLOCAL block);

}  // namespace archive_test
