#include <gtest/gtest.h>

#include <string>

#include "spibridge.h"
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

}  // namespace
