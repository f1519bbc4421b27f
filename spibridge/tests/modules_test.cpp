#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "spibridge.h"
#include "test_plugins.h"
#include "test_support.h"

namespace {

TEST(SPILoadLibrary, AnAlreadyLoadedModuleIsReturnedWithoutRaisingItsCount) {
  const std::string path = spitest::TestPlugin("picture");
  ASSERT_EQ(GetModuleHandle(path.c_str()), nullptr);
  HMODULE first = SPILoadLibrary(path.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SPILoadLibrary(path.c_str()), first);
  EXPECT_EQ(SPILoadLibrary(path.c_str()), first);
  // One release is enough to unload it.
  EXPECT_EQ(SPIFreeLibrary(first), 1);
  EXPECT_EQ(GetModuleHandle(path.c_str()), nullptr);
}

TEST(SPILoadLibrary, GivesZeroForAnEmptyNameOrAFailedLoad) {
  spitest::TempDir dir;
  const std::string not_a_module = dir.File("text.spi");
  spitest::WriteBytes(not_a_module, "not an object file");
  EXPECT_EQ(SPILoadLibrary(""), nullptr);
  EXPECT_EQ(SPILoadLibrary(nullptr), nullptr);
  EXPECT_EQ(SPILoadLibrary(dir.File("missing.spi").c_str()), nullptr);
  EXPECT_EQ(SPILoadLibrary(not_a_module.c_str()), nullptr);
}

TEST(SPIFreeLibrary, GivesZeroForModuleZeroAndOneAfterARelease) {
  EXPECT_EQ(SPIFreeLibrary(nullptr), 0);
  HMODULE module = SPILoadLibrary(spitest::TestPlugin("archive").c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(SPIFreeLibrary(module), 1);
}

// The working plug-in still loads and answers on this thread.
bool PictureStillWorks() {
  spitest::LoadedPlugin picture("picture");
  char text[8] = {};
  return picture.loaded() && GetPluginInfo(picture.plugin_info(), 0, text, sizeof text) == 4 &&
         std::strcmp(text, "00IN") == 0;
}

// A fault inside the loader leaves the loader's own lock with this thread, so each case runs
// in a process of its own.
TEST(ModuleCodeFaults, StartUpFaultGivesZeroAndTheCallerGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto load = [] {
    const bool refused = SPILoadLibrary(spitest::TestPlugin("startup_fault").c_str()) == nullptr;
    _exit(refused && VpLastFault() == SIGSEGV && PictureStillWorks() ? 0 : 1);
  };
  EXPECT_EXIT(load(), ::testing::ExitedWithCode(0), "");
}

TEST(ModuleCodeFaults, ShutDownFaultGivesZeroAndTheCallerGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto release = [] {
    HMODULE module = SPILoadLibrary(spitest::TestPlugin("shutdown_fault").c_str());
    const bool refused = module && SPIFreeLibrary(module) == 0;
    _exit(refused && VpLastFault() == SIGSEGV && PictureStillWorks() ? 0 : 1);
  };
  EXPECT_EXIT(release(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
