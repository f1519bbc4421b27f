// Thousands of faulting plug-in calls leave the process healthy: memory and open files stay
// bounded, no signal stays blocked, and plug-ins still work afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "test_plugins.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SPITEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(SPITEST_ADDRESS_SANITIZER)
// AddressSanitizer keeps freed blocks (each fault frees a thrown exception or a closed stream)
// in a quarantine of 256 MiB by default, which would look like growth; a small one still
// catches recent use after free. The project's other sanitizer defaults
// (testsupport/sanitizer_options.cpp) give way to this definition, so they are repeated.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=1:intercept_tls_get_addr=0"; }
#endif

namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

size_t OpenFiles() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

struct FaultingPlugins {
  spitest::LoadedPlugin fault{"fault"};
  spitest::LoadedPlugin abort{"abort"};
  spitest::LoadedPlugin thrower{"throw"};
  spitest::LoadedPlugin overflow{"overflow"};
  spitest::TempDir dir;
  std::string file = dir.File("head.bin");
  FaultingPlugins() { spitest::WriteBytes(file, "head"); }

  // Runs `rounds` rounds; returns how many calls did not end in the fault result.
  int Run(int rounds, int overflow_every) {
    int not_faulted = 0;
    HLOCAL a = nullptr, b = nullptr;
    for (int i = 0; i < rounds; ++i) {
      not_faulted += GetPicture(fault.picture(), file.c_str(), 0, 0, &a, &b, nullptr, 0) != SPIBRIDGE_FAULT;
      not_faulted += IsSupported(fault.is_supported(), file.c_str(), 0) != SPIBRIDGE_FAULT;
      not_faulted += GetPicture(abort.picture(), file.c_str(), 0, 0, &a, &b, nullptr, 0) != SPIBRIDGE_FAULT;
      not_faulted += GetPreview(thrower.preview(), file.c_str(), 0, 0, &a, &b, nullptr, 0) != SPIBRIDGE_FAULT;
      if (i % overflow_every == 0)
        not_faulted += GetPicture(overflow.picture(), file.c_str(), 0, 0, &a, &b, nullptr, 0) != SPIBRIDGE_FAULT;
    }
    return not_faulted;
  }
};

TEST(FaultLoop, ThousandsOfFaultsLeaveTheProcessHealthy) {
  FaultingPlugins plugins;
  ASSERT_TRUE(plugins.fault.loaded() && plugins.abort.loaded() && plugins.thrower.loaded() &&
              plugins.overflow.loaded());
  ASSERT_EQ(plugins.Run(200, 50), 0);  // warm-up: stacks, caches and lazy allocations
  const long resident_before = ResidentKiB();
  const size_t files_before = OpenFiles();

  EXPECT_EQ(plugins.Run(3000, 100), 0);

  const long growth = ResidentKiB() - resident_before;
  RecordProperty("resident_growth_kib", std::to_string(growth));
  EXPECT_LT(growth, 4096) << "resident memory grew";
  EXPECT_EQ(OpenFiles(), files_before);
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) EXPECT_FALSE(sigismember(&blocked, sig)) << sig;

  // Plug-ins still work, and faults on another thread are still caught.
  spitest::LoadedPlugin picture("picture");
  const std::string bytes = spitest::MakePicture(1, 1, "abc");
  const std::string image = spitest::Decimal(bytes.data());
  HLOCAL info = nullptr, bits = nullptr;
  ASSERT_EQ(GetPicture(picture.picture(), image.c_str(), 11, 1, &info, &bits, nullptr, 0), SPI_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(LocalLock(bits)), 3), "cba");
  LocalUnlock(bits);
  LocalFree(info);
  LocalFree(bits);
  int other_thread = 0;
  std::thread([&] { other_thread = plugins.Run(20, 10); }).join();
  EXPECT_EQ(other_thread, 0);
}

}  // namespace
