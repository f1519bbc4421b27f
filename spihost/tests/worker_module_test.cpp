// Plug-ins in a worker process behave, through the bridge, exactly as they do in process:
// the same results, records, progress calls and blocks (bytes, kind and lock count), from
// files and from memory images small enough for the pipe and too large for it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "worker_test_support.h"

namespace {

using spihosttest::Isolation;
using spihosttest::TakeBlock;
using spitest::LoadedPlugin;

std::string Info(const LoadedPlugin& plugin, int32_t number) {
  char text[64] = {};
  const int32_t length = GetPluginInfo(plugin.plugin_info(), number, text, sizeof text);
  return std::to_string(length) + ":" + std::string(text, sizeof text);
}

struct Progress {
  std::vector<std::string> calls;
  int stop_at = -1;
};
Progress* g_progress = nullptr;

int32_t WINAPI Record(int32_t done, int32_t total, intptr_t user) {
  g_progress->calls.push_back(std::to_string(done) + "/" + std::to_string(total) + "@" + std::to_string(user));
  return static_cast<int>(g_progress->calls.size()) == g_progress->stop_at ? 1 : 0;
}

std::string RgbOf(uint32_t width, uint32_t height) {
  std::string rgb;
  for (uint32_t n = 0; n < width * height * 3; ++n) rgb += static_cast<char>(n * 7 % 251);
  return rgb;
}

// Everything the picture plug-in answers for one small and one large picture.
std::string PictureAccount(const spitest::TempDir& dir) {
  LoadedPlugin plugin("picture");
  if (!plugin.loaded()) return "not loaded";
  std::string account;
  for (int32_t n = 0; n < 5; ++n) account += Info(plugin, n) + "\n";
  const std::string small = spitest::MakePicture(3, 2, RgbOf(3, 2));
  const std::string large = spitest::MakePicture(200, 150, RgbOf(200, 150));
  const std::string file = dir.File("p.vtp"), other = dir.File("p.txt");
  spitest::WriteBytes(file, "HEADER" + large);
  spitest::WriteBytes(other, "text");
  account += std::to_string(IsSupported(plugin.is_supported(), file.c_str(), 0));
  account += std::to_string(IsSupported(plugin.is_supported(), other.c_str(), 0)) + "\n";

  SpiPictureInfo info{};
  account += std::to_string(GetPictureInfo(plugin.picture_info(), file.c_str(), 6, 0, &info));
  info.text_info = nullptr;
  account.append(reinterpret_cast<const char*>(&info), sizeof info);

  for (const std::string* image : {&small, &large}) {
    const std::string source = spitest::Decimal(image->data());
    Progress progress;
    g_progress = &progress;
    HLOCAL header = nullptr, bits = nullptr;
    account += "\n" + std::to_string(GetPicture(plugin.picture(), source.c_str(),
                                                static_cast<intptr_t>(image->size()), 1, &header, &bits, Record, 77));
    account += "\n" + TakeBlock(header) + "\n" + TakeBlock(bits) + "\n";
    for (const std::string& call : progress.calls) account += call + " ";
  }
  Progress cancel;
  cancel.stop_at = 3;
  g_progress = &cancel;
  HLOCAL header = nullptr, bits = nullptr;
  account += "\ncancel " + std::to_string(GetPicture(plugin.picture(), file.c_str(), 6, 0, &header, &bits, Record, 5));
  account += " " + std::to_string(cancel.calls.size()) + TakeBlock(header) + TakeBlock(bits);
  return account;
}

std::string ArchiveAccount(const spitest::TempDir& dir) {
  LoadedPlugin plugin("archive");
  if (!plugin.loaded()) return "not loaded";
  const std::string big(100000, 'b');
  const std::string archive = spitest::MakeArchive({{"a.txt", "alpha"}, {"sub/Big.bin", big}});
  const std::string file = dir.File("a.vta");
  spitest::WriteBytes(file, archive);
  std::string account;
  HLOCAL list = nullptr;
  account += std::to_string(GetArchiveInfo(plugin.archive_info(), file.c_str(), 0, 0, &list)) + TakeBlock(list);
  const std::string image = spitest::Decimal(archive.data());
  account += std::to_string(GetArchiveInfo(plugin.archive_info(), image.c_str(),
                                           static_cast<intptr_t>(archive.size()), 1, &list));
  account += TakeBlock(list);
  SpiFileInfo record{};
  account += std::to_string(GetFileInfo(plugin.file_info(), file.c_str(), 0, "SUB/big.bin", SPI_IGNORE_CASE, &record));
  account.append(reinterpret_cast<const char*>(&record), sizeof record);
  HLOCAL member = nullptr;
  account += std::to_string(GetFile(plugin.file(), file.c_str(), record.position, reinterpret_cast<char*>(&member),
                                    SPI_DEST_MEMORY, nullptr, 0));
  account += TakeBlock(member);
  const std::string folder = dir.File("out");
  std::filesystem::create_directory(folder);
  std::string dest = folder;
  account += std::to_string(GetFile(plugin.file(), file.c_str(), record.position, dest.data(), 0, nullptr, 0));
  account += spitest::ReadBytes(folder + "/Big.bin") == big ? " written" : " not written";
  return account;
}

TEST(WorkerModule, PicturePluginAnswersAsInProcess) {
  spitest::TempDir dir;
  const std::string local = PictureAccount(dir);
  Isolation isolated;
  EXPECT_EQ(PictureAccount(dir), local);
  EXPECT_NE(local.find("cancel 1 3none"), std::string::npos) << "the callback's stop reaches the plug-in";
}

TEST(WorkerModule, ArchivePluginAnswersAsInProcess) {
  spitest::TempDir dir;
  const std::string local = ArchiveAccount(dir);
  Isolation isolated;
  EXPECT_EQ(ArchiveAccount(dir), local);
  EXPECT_NE(local.find(" written"), std::string::npos);
}

int32_t WINAPI PacedRecord(int32_t done, int32_t total, intptr_t user) { return Record(done, total, user); }

struct PacedRun {
  int32_t result = -1;
  std::vector<std::string> calls;
  std::string bits;
};

// A picture of 3000 one-pixel rows: a step per row and one at the end, far quicker than the pace.
PacedRun DecodeTall(int stop_at) {
  static const std::string image = spitest::MakePicture(1, 3000, RgbOf(1, 3000));
  LoadedPlugin plugin("picture");
  const std::string source = spitest::Decimal(image.data());
  Progress progress;
  progress.stop_at = stop_at;
  g_progress = &progress;
  HLOCAL header = nullptr, bits = nullptr;
  PacedRun run;
  run.result = GetPicture(plugin.picture(), source.c_str(), static_cast<intptr_t>(image.size()), 1, &header, &bits,
                          PacedRecord, 77);
  run.calls = progress.calls;
  run.bits = TakeBlock(bits);
  TakeBlock(header);
  return run;
}

// A paced callback gets every step in process; through a worker, the first and the last of a
// quick run and few in between, and its stop still stops the plug-in.
TEST(WorkerModule, PacedProgressSkipsStepsThroughAWorkerButNotItsEndsOrAStop) {
  VpPaceProgress(PacedRecord);
  const PacedRun local = DecodeTall(-1);
  ASSERT_EQ(local.result, 0);
  EXPECT_EQ(local.calls.size(), 3001u);
  const PacedRun stopped_local = DecodeTall(2);
  Isolation isolated;
  const PacedRun run = DecodeTall(-1);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.bits, local.bits);
  ASSERT_GE(run.calls.size(), 2u);
  EXPECT_LT(run.calls.size(), 100u);
  EXPECT_EQ(run.calls.front(), "0/3000@77");
  EXPECT_EQ(run.calls.back(), "3000/3000@77");
  for (const int stop_at : {1, 2}) {
    const PacedRun stopped = DecodeTall(stop_at);
    EXPECT_EQ(stopped.result, stopped_local.result) << stop_at;
    EXPECT_EQ(stopped.calls.size(), static_cast<size_t>(stop_at));
    EXPECT_EQ(stopped.bits, "none");
  }
}

// Pictures handed back in the worker's shared memory stay as they were while later calls run,
// after some were freed, and after the module is gone; the worker's own kept block is never
// given to a picture.
TEST(WorkerModule, BlocksInSharedMemoryStayTheirOwnersUntilFreed) {
  Isolation isolated;
  HMODULE module = SPILoadLibrary(spitest::TestPlugin("keep").c_str());
  ASSERT_NE(module, nullptr);
  const auto get_picture = reinterpret_cast<SpiGetPictureFn>(GetProcAddress(module, "GetPicture"));
  struct Picture {
    HLOCAL info = nullptr, bits = nullptr;
    int stamp = 0;
  };
  std::vector<Picture> kept;
  for (int call = 1; call <= 12; ++call) {
    Picture picture{nullptr, nullptr, call};
    ASSERT_EQ(GetPicture(get_picture, "x.keep", 0, 0, &picture.info, &picture.bits, nullptr, 0), 0) << call;
    if (call % 3 == 0) {
      LocalFree(kept[kept.size() - 2].info);
      LocalFree(kept[kept.size() - 2].bits);
      kept.erase(kept.end() - 2);
    }
    kept.push_back(picture);
  }
  const auto intact = [](const Picture& picture) {
    const auto* bytes = static_cast<const unsigned char*>(LocalLock(picture.bits));
    const size_t size = LocalSize(picture.bits);
    bool same = size == 1200000 && VpBlockSize(bytes) == size;
    for (size_t n = 0; same && n < size; ++n) same = bytes[n] == picture.stamp;
    return same;
  };
  for (const Picture& picture : kept) EXPECT_TRUE(intact(picture)) << picture.stamp;
  SPIFreeLibrary(module);
  for (const Picture& picture : kept) {
    EXPECT_TRUE(intact(picture)) << "after the module: " << picture.stamp;
    EXPECT_EQ(LocalFree(picture.bits), nullptr);
    EXPECT_EQ(LocalFree(picture.info), nullptr);
  }
}

// Parent and process group of a process, from /proc.
std::pair<pid_t, pid_t> ParentAndGroup(pid_t pid) {
  const std::string stat = spihosttest::ReadProcessFile(pid, "stat");
  int parent = 0, group = 0;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 2, "%*c %d %d", &parent, &group) != 2) return {};
  return {parent, group};
}

// Whether the process is a copy of another that has not started a program of its own.
bool IsCopy(pid_t pid) {
  constexpr unsigned long kForkedWithoutExec = 0x40;  // PF_FORKNOEXEC
  const std::string stat = spihosttest::ReadProcessFile(pid, "stat");
  unsigned long flags = 0;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %lu", &flags) != 1) {
    return false;
  }
  return (flags & kForkedWithoutExec) != 0;
}

// The children of this process that start its workers (not the workers they copied from
// themselves, nor the copies they keep ready).
std::vector<pid_t> Starters() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (ParentAndGroup(pid).first != getpid() || IsCopy(pid)) continue;
    if (spihosttest::ReadProcessFile(pid, "cmdline").find("--zygote") != std::string::npos) found.push_back(pid);
  }
  return found;
}

// Whether a worker for the picture plug-in runs as a child of this process in a group of its
// own, and is gone once released.
bool WorkerIsOwnChild(const char* kind) {
  HMODULE module = SPILoadLibrary(spitest::TestPlugin(kind).c_str());
  const pid_t worker = VpWorkerProcess(module);
  const bool own = worker > 0 && ParentAndGroup(worker) == std::make_pair(getpid(), worker);
  SPIFreeLibrary(module);
  return own && spihosttest::ProcessGone(worker);
}

TEST(WorkerModule, WorkersAreChildrenOfTheirUserEvenInAForkedCopyOfIt) {
  Isolation isolated;
  ASSERT_TRUE(WorkerIsOwnChild("picture"));
  const std::vector<pid_t> starters = Starters();
  ASSERT_EQ(starters.size(), 1u);
  const pid_t copy = fork();
  if (copy == 0) _exit(WorkerIsOwnChild("keep") && WorkerIsOwnChild("picture") && Starters().size() == 1 ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(copy, &status, 0), copy);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(WorkerIsOwnChild("keep"));
  EXPECT_EQ(Starters(), starters) << "the copy used a starter of its own";
}

TEST(WorkerModule, WorkersStillStartWhenTheirStarterIsGone) {
  Isolation isolated;
  ASSERT_TRUE(WorkerIsOwnChild("picture"));
  const std::vector<pid_t> starters = Starters();
  ASSERT_FALSE(starters.empty());
  for (pid_t starter : starters) {
    kill(starter, SIGKILL);
    waitpid(starter, nullptr, 0);
  }
  EXPECT_TRUE(WorkerIsOwnChild("keep"));
  EXPECT_TRUE(WorkerIsOwnChild("picture"));
}

// Loaded on a thread that has ended by the time the plug-in is called, by its starter (first)
// and, once that is gone, by starting its worker directly: the same worker answers.
TEST(WorkerModule, WorkerOutlivesTheThreadThatStartedIt) {
  Isolation isolated;
  for (const bool starter_killed : {false, true}) {
    SCOPED_TRACE(starter_killed ? "started directly" : "made by the starter");
    if (starter_killed) {
      for (pid_t starter : Starters()) {
        kill(starter, SIGKILL);
        waitpid(starter, nullptr, 0);
      }
    }
    std::unique_ptr<LoadedPlugin> plugin;
    std::thread([&] { plugin = std::make_unique<LoadedPlugin>("picture"); }).join();
    ASSERT_TRUE(plugin->loaded());
    const pid_t worker = VpWorkerProcess(GetModuleHandle(spitest::TestPlugin("picture").c_str()));
    usleep(100 * 1000);  // time for an end-with-the-thread signal to arrive
    EXPECT_EQ(Info(*plugin, 0).substr(0, 6), "4:00IN");
    EXPECT_EQ(VpWorkerProcess(GetModuleHandle(spitest::TestPlugin("picture").c_str())), worker);
  }
}

// The starter loads the libraries a plug-in names (from the folders of its run path), so that
// the workers it makes later find them loaded.
TEST(WorkerModule, StarterLoadsTheLibrariesAPluginNeeds) {
  Isolation isolated;
  LoadedPlugin plugin("needs");
  ASSERT_TRUE(plugin.loaded());
  EXPECT_EQ(Info(plugin, 0).substr(0, 17), "14:needed library");
  const std::vector<pid_t> starters = Starters();
  ASSERT_EQ(starters.size(), 1u);
  bool loaded = false;
  for (int tries = 0; tries < 200 && !loaded; ++tries) {
    loaded = spihosttest::ReadProcessFile(starters[0], "maps").find("/needed/libspitest_needed.so") != std::string::npos;
    if (!loaded) usleep(10 * 1000);
  }
  EXPECT_TRUE(loaded);
}

TEST(WorkerModule, IsAModuleLikeAnyOther) {
  Isolation isolated;
  spitest::TempDir dir;
  const std::string path = spitest::TestPlugin("picture");
  const std::string link = dir.File("linked.spi");
  std::filesystem::create_symlink(path, link);

  HMODULE module = LoadLibrary(path.c_str());
  ASSERT_NE(module, nullptr);
  const pid_t worker = VpWorkerProcess(module);
  EXPECT_GT(worker, 0);
  EXPECT_EQ(GetModuleHandle(link.c_str()), module) << "the same file under another name";
  EXPECT_EQ(LoadLibrary(path.c_str()), module);
  EXPECT_EQ(VpWorkerProcess(module), worker) << "a second load shares the worker";
  EXPECT_EQ(LocalFlags(module), LMEM_INVALID_HANDLE);
  EXPECT_NE(GetProcAddress(module, "GetPicture"), nullptr);
  EXPECT_EQ(GetProcAddress(module, "GetArchiveInfo"), nullptr);
  EXPECT_EQ(GetProcAddress(module, "NoSuchEntry"), nullptr);

  EXPECT_EQ(FreeLibrary(module), 1);
  EXPECT_EQ(GetModuleHandle(path.c_str()), module) << "one load is left";
  EXPECT_EQ(FreeLibrary(module), 1);
  EXPECT_EQ(GetModuleHandle(path.c_str()), nullptr);
  EXPECT_TRUE(spihosttest::ProcessGone(worker));
  EXPECT_EQ(GetProcAddress(module, "GetPicture"), nullptr);
}

TEST(WorkerModule, WorkerReachesOnlyItsOwnDescriptors) {
  // A descriptor the user was given without close-on-exec (a pipe of the shell that started it,
  // say) must not reach a plug-in, which could write into it or die on its closed end.
  int inherited[2];
  ASSERT_EQ(pipe(inherited), 0);
  Isolation isolated;
  LoadedPlugin plugin("picture");
  ASSERT_TRUE(plugin.loaded());
  EXPECT_EQ(Info(plugin, 0).substr(0, 2), "4:") << "a call, so that the worker runs";
  const pid_t worker = VpWorkerProcess(GetModuleHandle(spitest::TestPlugin("picture").c_str()));
  ASSERT_GT(worker, 0);
  const auto target = [](const std::string& link) { return std::filesystem::read_symlink(link).string(); };
  const std::string pipe = target("/proc/self/fd/" + std::to_string(inherited[1]));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(worker) + "/fd")) {
    EXPECT_NE(target(entry.path()), pipe) << "descriptor " << entry.path().filename();
  }
  close(inherited[0]);
  close(inherited[1]);
}

TEST(WorkerModule, OnlyPlugInsAreIsolatedAndOnlyWhenAsked) {
  const std::string faulty = std::string(VISTELLE_BUILD_DIR) + "/lib/testplugins/platform-faulty.so";
  const std::string plugin = spitest::TestPlugin("picture");
  {
    Isolation isolated;
    HMODULE library = LoadLibrary(faulty.c_str());
    EXPECT_EQ(VpWorkerProcess(library), 0) << "not a .spi: loaded here";
    FreeLibrary(library);
  }
  HMODULE local = LoadLibrary(plugin.c_str());
  EXPECT_EQ(VpWorkerProcess(local), 0);
  FreeLibrary(local);
}

TEST(WorkerModule, NoInfoPluginLacksGetPluginInfoThere) {
  Isolation isolated;
  LoadedPlugin plugin("noinfo");
  ASSERT_TRUE(plugin.loaded());
  EXPECT_EQ(plugin.plugin_info(), nullptr);
  EXPECT_NE(plugin.picture(), nullptr);
}

TEST(WorkerModule, FileThatIsNoPluginFailsToLoadAndSaysWhyInTheLog) {
  Isolation isolated;
  spitest::TempDir dir;
  const std::string bogus = dir.File("bogus.spi");
  spitest::WriteBytes(bogus, "not a shared object");
  EXPECT_EQ(SPILoadLibrary(bogus.c_str()), nullptr);
  EXPECT_EQ(SPILoadLibrary(dir.File("missing.spi").c_str()), nullptr);
  EXPECT_NE(isolated.Log().find(bogus), std::string::npos);
}

TEST(WorkerModule, ModulesOfOtherThreadsStillLoadAfterAStartUpFault) {
  Isolation isolated;
  EXPECT_EQ(SPILoadLibrary(spitest::TestPlugin("startup_fault").c_str()), nullptr);
  EXPECT_EQ(VpLastFault(), spihosttest::WorkerFault(SIGSEGV));
  bool loaded = false;
  std::thread other([&] {
    HMODULE module = SPILoadLibrary(spitest::TestPlugin("picture").c_str());
    loaded = module != nullptr;
    SPIFreeLibrary(module);
  });
  other.join();
  EXPECT_TRUE(loaded);
}

TEST(WorkerModule, ShutDownFaultIsTheFaultOfTheRelease) {
  Isolation isolated;
  HMODULE module = SPILoadLibrary(spitest::TestPlugin("shutdown_fault").c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(SPIFreeLibrary(module), 0);
  EXPECT_EQ(VpLastFault(), spihosttest::WorkerFault(SIGSEGV));
  EXPECT_EQ(GetModuleHandle(spitest::TestPlugin("shutdown_fault").c_str()), nullptr);
}

}  // namespace
