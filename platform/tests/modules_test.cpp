#include <gtest/gtest.h>

#include "vistelle_platform.h"

TEST(Modules, LoadResolveAndFree) {
  ASSERT_EQ(GetModuleHandle(FAULTY_MODULE), nullptr) << "not loaded before the test";
  HMODULE module = LoadLibrary(FAULTY_MODULE);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetModuleHandle(FAULTY_MODULE), module);
  auto answer = reinterpret_cast<intptr_t (*)(void*)>(GetProcAddress(module, "Answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(reinterpret_cast<void*>(2)), 42);
  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  // GetModuleHandle did not raise the count: one FreeLibrary unloads the module.
  EXPECT_EQ(FreeLibrary(module), 1);
  EXPECT_EQ(GetModuleHandle(FAULTY_MODULE), nullptr);
}

TEST(Modules, MissingOrEmptyNamesFail) {
  EXPECT_EQ(LoadLibrary(""), nullptr);
  EXPECT_EQ(LoadLibrary(nullptr), nullptr);
  EXPECT_EQ(LoadLibrary("/nonexistent/module.spi"), nullptr);
  EXPECT_EQ(GetModuleHandle("/nonexistent/module.spi"), nullptr);
  EXPECT_EQ(FreeLibrary(nullptr), 0);
  EXPECT_EQ(GetProcAddress(nullptr, "Answer"), nullptr);
}
