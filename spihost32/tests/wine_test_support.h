// Helpers of the Windows plug-in tests: the prepared Wine prefix copied into the test's private
// root, the test plug-ins, and the plug-in error log.
#pragma once

#include <string>

#include "spibridge.h"
#include "test_support.h"

namespace winetest {

inline std::string WindowsPlugin(const std::string& name) {
  return std::string(SPI_WINDOWS_TEST_PLUGIN_DIR) + "/" + name + "32.spi";
}

// Ends the Wine server of the process's prefix (the prefix itself goes with the private root).
void StopWine();

// Isolation settings with a plug-in error log of the test's own, shown when the scope ends.
class ErrorLog {
 public:
  explicit ErrorLog(int32_t timeout_seconds = 30);
  ~ErrorLog();
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;
  std::string Text() const { return spitest::ReadBytes(path_); }

 private:
  spitest::TempDir dir_;
  std::string path_;
};

// A Windows test plug-in loaded through the bridge, by its name or (with a "/") its path.
class WindowsPlugin32 {
 public:
  explicit WindowsPlugin32(const std::string& name)
      : module_(SPILoadLibrary((name.find('/') == std::string::npos ? WindowsPlugin(name) : name).c_str())) {}
  ~WindowsPlugin32() { SPIFreeLibrary(module_); }
  WindowsPlugin32(const WindowsPlugin32&) = delete;
  WindowsPlugin32& operator=(const WindowsPlugin32&) = delete;
  HMODULE module() const { return module_; }
  template <class Fn>
  Fn Entry(const char* name) const {
    return reinterpret_cast<Fn>(GetProcAddress(module_, name));
  }

 private:
  HMODULE module_;
};

}  // namespace winetest
