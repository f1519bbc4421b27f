// Every way a plug-in can die in its worker ends the call as a guarded fault ends in process
// (result 255, the kind of fault in VpLastFault), this process goes on, and the next call is
// served by a fresh worker.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "worker_test_support.h"

namespace {

using spihosttest::Isolation;
using spitest::LoadedPlugin;

std::string Product(const LoadedPlugin& plugin) {
  char text[64] = {};
  GetPluginInfo(plugin.plugin_info(), 1, text, sizeof text);
  return text;
}

HMODULE ModuleOf(const std::string& kind) { return GetModuleHandle(spitest::TestPlugin(kind).c_str()); }

// GetPicture of the plug-in faults as `fault`, and the plug-in answers again afterwards from a
// worker of its own.
void ExpectSurvivedFault(const std::string& kind, int fault) {
  SCOPED_TRACE(kind);
  LoadedPlugin plugin(kind);
  ASSERT_TRUE(plugin.loaded());
  const pid_t first = VpWorkerProcess(ModuleOf(kind));
  HLOCAL info = nullptr, bits = nullptr;
  EXPECT_EQ(GetPicture(plugin.picture(), "f", 0, 0, &info, &bits, nullptr, 0), SPIBRIDGE_FAULT);
  EXPECT_EQ(VpLastFault(), spihosttest::WorkerFault(fault));
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(bits, nullptr);
  EXPECT_TRUE(spihosttest::ProcessGone(first));
  EXPECT_EQ(Product(plugin), "Vistelle test plug-in: " + kind);
  EXPECT_NE(VpWorkerProcess(ModuleOf(kind)), first);
}

TEST(WorkerFaults, EveryKindOfDeathIsAFaultOfTheCall) {
  Isolation isolated;
  const struct {
    const char* kind;
    int fault;
  } cases[] = {
      {"abort", SIGABRT},
      {"throw", SIGABRT},  // the exception ends the worker through std::terminate
      {"overflow", SIGSEGV},
      {"exit", VP_FAULT_WORKER},
      {"garbage", VP_FAULT_WORKER},
      {"fork", SIGABRT},
  };
  for (const auto& c : cases) ExpectSurvivedFault(c.kind, c.fault);
}

TEST(WorkerFaults, UnboundedAllocationEndsAtTheWorkersLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the worker has no address-space limit under the sanitizer";
#endif
  Isolation isolated;
  ExpectSurvivedFault("allocate", SIGABRT);
}

TEST(WorkerFaults, NullWriteInEachEntryPoint) {
  Isolation isolated;
  LoadedPlugin plugin("fault");
  ASSERT_TRUE(plugin.loaded());
  spitest::TempDir dir;
  const std::string file = dir.File("any.bin");
  spitest::WriteBytes(file, "x");
  char text[16];
  SpiPictureInfo picture_info{};
  SpiFileInfo file_info{};
  HLOCAL a = nullptr, b = nullptr;
  std::string folder = dir.path().string();
  const int32_t results[] = {
      GetPluginInfo(plugin.plugin_info(), 0, text, sizeof text),
      IsSupported(plugin.is_supported(), file.c_str(), 0),
      GetPictureInfo(plugin.picture_info(), file.c_str(), 0, 0, &picture_info),
      GetPicture(plugin.picture(), file.c_str(), 0, 0, &a, &b, nullptr, 0),
      GetPreview(plugin.preview(), file.c_str(), 0, 0, &a, &b, nullptr, 0),
      GetArchiveInfo(plugin.archive_info(), file.c_str(), 0, 0, &a),
      GetFileInfo(plugin.file_info(), file.c_str(), 0, "x", 0, &file_info),
      GetFile(plugin.file(), file.c_str(), 0, folder.data(), 0, nullptr, 0),
  };
  for (int32_t result : results) EXPECT_EQ(result, SPIBRIDGE_FAULT);
  EXPECT_EQ(VpLastFault(), spihosttest::WorkerFault(SIGSEGV));
}

TEST(WorkerFaults, ChildLeftBehindEndsWithTheWorker) {
  Isolation isolated(VP_ISOLATE_PLUGINS, 0);  // no watchdog: only the worker's death can end the call
  spitest::TempDir dir;
  const std::string told = dir.File("child.pid");
  LoadedPlugin plugin("fork");
  HLOCAL info = nullptr, bits = nullptr;
  EXPECT_EQ(GetPicture(plugin.picture(), told.c_str(), 0, 0, &info, &bits, nullptr, 0), SPIBRIDGE_FAULT);
  const pid_t child = std::stoi(spitest::ReadBytes(told));
  EXPECT_TRUE(spihosttest::ProcessGone(child));
}

TEST(WorkerFaults, ChildLeftBehindEndsWhenThePluginIsReleased) {
  Isolation isolated;
  spitest::TempDir dir;
  const std::string told = dir.File("child.live");
  pid_t worker = 0;
  {
    LoadedPlugin plugin("fork");
    worker = VpWorkerProcess(ModuleOf("fork"));
    HLOCAL info = nullptr, bits = nullptr;
    EXPECT_EQ(GetPicture(plugin.picture(), told.c_str(), 0, 0, &info, &bits, nullptr, 0), SPI_NOT_IMPLEMENTED);
    EXPECT_EQ(VpWorkerProcess(ModuleOf("fork")), worker) << "the worker outlived its call";
  }
  const pid_t child = std::stoi(spitest::ReadBytes(told));
  EXPECT_TRUE(spihosttest::ProcessGone(child));
  EXPECT_TRUE(spihosttest::ProcessGone(worker));
}

int32_t g_progress_calls = 0;
int32_t WINAPI StopAfterTen(int32_t, int32_t, intptr_t) { return ++g_progress_calls >= 10 ? 1 : 0; }

TEST(WorkerFaults, WatchdogEndsASilentCallButNotOneThatReports) {
  Isolation isolated(VP_ISOLATE_PLUGINS, 1);
  LoadedPlugin plugin("loop");
  HLOCAL info = nullptr, bits = nullptr;
  // Ten progress calls 200 ms apart: twice the timeout in all, never silent for a second.
  EXPECT_EQ(GetPicture(plugin.picture(), "f", 0, 0, &info, &bits, StopAfterTen, 0), SPI_ABORTED);
  EXPECT_EQ(g_progress_calls, 10);
  EXPECT_EQ(GetPreview(plugin.preview(), "f", 0, 0, &info, &bits, nullptr, 0), SPIBRIDGE_FAULT);
  EXPECT_EQ(VpLastFault(), VP_FAULT_WORKER);
  EXPECT_EQ(Product(plugin), "Vistelle test plug-in: loop");
}

int32_t WINAPI FaultingProgress(int32_t, int32_t, intptr_t) {
  std::raise(SIGSEGV);
  return 0;
}

TEST(WorkerFaults, FaultInTheCallersProgressCallbackEndsTheCall) {
  Isolation isolated;
  LoadedPlugin plugin("loop");
  HLOCAL info = nullptr, bits = nullptr;
  EXPECT_EQ(GetPicture(plugin.picture(), "f", 0, 0, &info, &bits, FaultingProgress, 0), SPIBRIDGE_FAULT);
  EXPECT_EQ(VpLastFault(), SIGSEGV);
  EXPECT_EQ(Product(plugin), "Vistelle test plug-in: loop");
}

}  // namespace
