// A Windows plug-in that faults ends the call as a guarded fault of a local plug-in ends
// (result 255, the kind in VpLastFault); the worker catches what it can and goes on serving,
// and one that died or hung is replaced by a fresh one on the next call.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "spi_interface.h"
#include "wine_test_support.h"

namespace {

using winetest::ErrorLog;
using winetest::WindowsPlugin32;

constexpr int32_t kFault = 255;

int32_t Info(const WindowsPlugin32& plugin) {
  char text[32] = {};
  return GetPluginInfo(plugin.Entry<SpiGetPluginInfoFn>("GetPluginInfo"), 1, text, sizeof text);
}

int32_t Picture(const WindowsPlugin32& plugin) {
  HLOCAL header = nullptr, bits = nullptr;
  return GetPicture(plugin.Entry<SpiGetPictureFn>("GetPicture"), "x.bad", 0, 0, &header, &bits, nullptr, 0);
}

TEST(WindowsPluginFaults, ANullWriteInEveryEntryIsCaughtAndTheWorkerGoesOn) {
  ErrorLog log;
  WindowsPlugin32 plugin("null_write");
  ASSERT_NE(plugin.module(), nullptr) << log.Text();
  const int32_t worker = VpWorkerProcess(plugin.module());
  char text[16];
  SpiPictureInfo info{};
  SpiFileInfo file{};
  HLOCAL a = nullptr, b = nullptr;
  char slot[sizeof(HLOCAL)] = {};
  const struct {
    const char* entry;
    int32_t result;
  } cases[] = {
      {"GetPluginInfo", GetPluginInfo(plugin.Entry<SpiGetPluginInfoFn>("GetPluginInfo"), 0, text, sizeof text)},
      {"IsSupported", IsSupported(plugin.Entry<SpiIsSupportedFn>("IsSupported"), "/etc/hostname", 0)},
      {"GetPictureInfo", GetPictureInfo(plugin.Entry<SpiGetPictureInfoFn>("GetPictureInfo"), "x", 0, 0, &info)},
      {"GetPicture", GetPicture(plugin.Entry<SpiGetPictureFn>("GetPicture"), "x", 0, 0, &a, &b, nullptr, 0)},
      {"GetPreview", GetPreview(plugin.Entry<SpiGetPreviewFn>("GetPreview"), "x", 0, 0, &a, &b, nullptr, 0)},
      {"GetArchiveInfo", GetArchiveInfo(plugin.Entry<SpiGetArchiveInfoFn>("GetArchiveInfo"), "x", 0, 0, &a)},
      {"GetFileInfo", GetFileInfo(plugin.Entry<SpiGetFileInfoFn>("GetFileInfo"), "x", 0, "m", 0, &file)},
      {"GetFile", GetFile(plugin.Entry<SpiGetFileFn>("GetFile"), "x", 0, slot, SPI_DEST_MEMORY, nullptr, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, kFault) << c.entry;
  EXPECT_EQ(VpLastFault(), SIGSEGV);
  EXPECT_EQ(VpWorkerProcess(plugin.module()), worker);
  EXPECT_NE(log.Text().find("GetFile: exception c0000005"), std::string::npos);
}

TEST(WindowsPluginFaults, EveryKindOfDeathIsOneFaultAndThePluginAnswersAgain) {
  const struct {
    const char* plugin;
    int fault;
  } cases[] = {
      {"overflow", SIGSEGV},
      {"divide", SIGFPE},
      {"abort", VP_FAULT_WORKER},  // the C runtime ends the process
      {"loop", VP_FAULT_WORKER},   // the watchdog ends it
  };
  for (const auto& c : cases) {
    ErrorLog log(2);
    WindowsPlugin32 plugin(c.plugin);
    ASSERT_NE(plugin.module(), nullptr) << c.plugin << log.Text();
    EXPECT_EQ(Picture(plugin), kFault) << c.plugin;
    EXPECT_EQ(VpLastFault(), c.fault) << c.plugin;
    EXPECT_EQ(Info(plugin), 21) << c.plugin;
  }
}

TEST(WindowsPluginFaults, StartUpCodeThatRefusesIsNotLoadedAndOneThatFaultsIsAFault) {
  ErrorLog log;
  const std::string refuses = winetest::WindowsPlugin("dllmain_fails");
  EXPECT_EQ(VpGuarded(-7, [&] { return reinterpret_cast<intptr_t>(LoadLibrary(refuses.c_str())); }), 0);
  EXPECT_NE(log.Text().find("cannot be loaded"), std::string::npos);
  const std::string faults = winetest::WindowsPlugin("dllmain_faults");
  EXPECT_EQ(VpGuarded(-7, [&] { return reinterpret_cast<intptr_t>(LoadLibrary(faults.c_str())); }), -7);
  EXPECT_EQ(VpLastFault(), SIGSEGV);
}

}  // namespace
