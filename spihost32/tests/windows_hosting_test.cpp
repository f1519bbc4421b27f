// Windows plug-ins share a hosting worker under Wine: each keeps its own answers, its own
// floating-point settings and its fault count; a fault of one leaves the others answering, a
// death restarts the worker for all of them at their next calls, and a progress callback may
// call another plug-in of the same worker.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "spi_interface.h"
#include "test_plugins.h"
#include "wine_test_support.h"

namespace {

namespace fs = std::filesystem;
using winetest::ErrorLog;
using winetest::WindowsPlugin32;

constexpr int32_t kFault = 255;
constexpr int32_t kCutOff = 8;  // the interface's "internal error"

std::string Info(const WindowsPlugin32& plugin, int32_t number = 0) {
  char text[64] = {};
  GetPluginInfo(plugin.Entry<SpiGetPluginInfoFn>("GetPluginInfo"), number, text, sizeof text);
  return text;
}

int32_t Picture(const WindowsPlugin32& plugin, const char* file = "x.bad", SpiProgressCallback progress = nullptr) {
  HLOCAL header = nullptr, bits = nullptr;
  const int32_t result =
      GetPicture(plugin.Entry<SpiGetPictureFn>("GetPicture"), file, 0, 0, &header, &bits, progress, 0);
  if (result == 0) {
    LocalFree(header);
    LocalFree(bits);
  }
  return result;
}

// A small picture for the picture plug-in and an archive for the archive plug-in, and whether
// each plug-in still reads its own correctly.
class Samples {
 public:
  Samples() {
    std::string picture = "W32P";
    spitest::PutU16(picture, 2);
    spitest::PutU16(picture, 1);
    picture += "\x02";
    picture += '\0';
    picture += "\x01\x02\x03\x04\x05\x06";
    spitest::WriteBytes(picture_, picture);
    std::string archive = "W32A";
    spitest::PutU16(archive, 1);
    archive += "\x05" "a.txt";
    spitest::PutU32(archive, 3);
    archive += "abc";
    spitest::WriteBytes(archive_, archive);
  }

  // The pixels come back as a bottom-up BGR row padded to four bytes.
  bool PictureReads(const WindowsPlugin32& plugin) const {
    HLOCAL header = nullptr, bits = nullptr;
    if (GetPicture(plugin.Entry<SpiGetPictureFn>("GetPicture"), picture_.c_str(), 0, 0, &header, &bits, nullptr, 0) !=
        0) {
      return false;
    }
    const std::string row(static_cast<const char*>(LocalLock(bits)), LocalSize(bits));
    LocalFree(header);
    LocalFree(bits);
    return row == std::string("\x03\x02\x01\x06\x05\x04\0\0", 8);
  }

  bool ArchiveLists(const WindowsPlugin32& plugin) const {
    HLOCAL list = nullptr;
    if (GetArchiveInfo(plugin.Entry<SpiGetArchiveInfoFn>("GetArchiveInfo"), archive_.c_str(), 0, 0, &list) != 0) {
      return false;
    }
    const auto* records = static_cast<const SpiFileInfo*>(LocalLock(list));
    const bool listed = LocalSize(list) == 2 * sizeof(SpiFileInfo) && std::string(records[0].filename) == "a.txt" &&
                        records[1].method[0] == 0;
    LocalFree(list);
    return listed;
  }

  // GetFile of the archive's member into memory, with `progress`: the plug-in's result.
  int32_t Extract(const WindowsPlugin32& plugin, SpiProgressCallback progress) const {
    HLOCAL list = nullptr;
    if (GetArchiveInfo(plugin.Entry<SpiGetArchiveInfoFn>("GetArchiveInfo"), archive_.c_str(), 0, 0, &list) != 0) {
      return -1;
    }
    const uint32_t position = static_cast<const SpiFileInfo*>(LocalLock(list))->position;
    LocalFree(list);
    HLOCAL member = nullptr;
    const int32_t result = GetFile(plugin.Entry<SpiGetFileFn>("GetFile"), archive_.c_str(), position,
                                   reinterpret_cast<char*>(&member), SPI_DEST_MEMORY, progress, 0);
    LocalFree(member);
    return result;
  }

  const std::string& picture() const { return picture_; }

 private:
  spitest::TempDir dir_;
  std::string picture_ = dir_.File("p.w3p");
  std::string archive_ = dir_.File("a.w3a");
};

TEST(WindowsHosting, PluginsShareOneWorkerAndEachKeepsItsOwnAnswers) {
  ErrorLog log;
  Samples samples;
  // The same file name in two folders: two plug-ins, not one found by its name.
  spitest::TempDir a, b;
  fs::copy_file(winetest::WindowsPlugin("picture"), a.path() / "x.spi");
  fs::copy_file(winetest::WindowsPlugin("archive"), b.path() / "x.spi");
  WindowsPlugin32 picture((a.path() / "x.spi").string());
  auto archive = std::make_unique<WindowsPlugin32>((b.path() / "x.spi").string());
  ASSERT_NE(picture.module(), nullptr) << log.Text();
  ASSERT_NE(archive->module(), nullptr) << log.Text();
  const int32_t worker = VpWorkerProcess(picture.module());
  EXPECT_NE(worker, 0);
  EXPECT_EQ(VpWorkerProcess(archive->module()), worker);
  EXPECT_EQ(Info(picture), "00IN");
  EXPECT_EQ(Info(*archive), "00AM");
  EXPECT_TRUE(samples.PictureReads(picture));
  EXPECT_TRUE(samples.ArchiveLists(*archive));

  // One goes, the other stays in the same worker; loading it again costs no new one.
  archive.reset();
  EXPECT_TRUE(samples.PictureReads(picture));
  EXPECT_EQ(VpWorkerProcess(picture.module()), worker);
  WindowsPlugin32 again((b.path() / "x.spi").string());
  EXPECT_TRUE(samples.ArchiveLists(again));
  EXPECT_EQ(VpWorkerProcess(again.module()), worker);
}

TEST(WindowsHosting, AFaultOrDeathOfOneLeavesTheOthersAnsweringAndIsChargedToItAlone) {
  const struct {
    const char* plugin;
    int fault;
    bool same_worker;
    const char* info;  // what it answers next
  } cases[] = {
      {"null_write", SIGSEGV, true, ""},  // caught in the worker, which goes on; faults in every entry
      {"overflow", SIGSEGV, true, "00IN"},
      {"divide", SIGFPE, true, "00IN"},
      {"abort", VP_FAULT_WORKER, false, "00IN"},  // the worker ends with it
      {"loop", VP_FAULT_WORKER, false, "00IN"},   // the watchdog ends it
  };
  Samples samples;
  for (const auto& c : cases) {
    ErrorLog log(2);
    WindowsPlugin32 picture("picture"), archive("archive"), faulty(c.plugin);
    ASSERT_NE(faulty.module(), nullptr) << c.plugin << log.Text();
    const int32_t worker = VpWorkerProcess(picture.module());
    ASSERT_EQ(VpWorkerProcess(faulty.module()), worker) << c.plugin;
    EXPECT_EQ(Picture(faulty), kFault) << c.plugin;
    EXPECT_EQ(VpLastFault(), c.fault) << c.plugin;
    // The others answer first, as if nothing had happened, and are not charged.
    EXPECT_TRUE(samples.PictureReads(picture)) << c.plugin;
    EXPECT_TRUE(samples.ArchiveLists(archive)) << c.plugin;
    EXPECT_EQ(Info(faulty), c.info) << c.plugin;
    EXPECT_EQ(VpWorkerProcess(archive.module()) == worker, c.same_worker) << c.plugin;
    EXPECT_EQ(VpWorkerProcess(faulty.module()), VpWorkerProcess(picture.module())) << c.plugin;
  }
}

TEST(WindowsHosting, StartUpCodeThatFaultsLeavesThePluginsLoadedBeforeAnswering) {
  ErrorLog log;
  Samples samples;
  WindowsPlugin32 picture("picture");
  ASSERT_TRUE(samples.PictureReads(picture)) << log.Text();
  const std::string faults = winetest::WindowsPlugin("dllmain_faults");
  EXPECT_EQ(VpGuarded(-7, [&] { return reinterpret_cast<intptr_t>(LoadLibrary(faults.c_str())); }), -7);
  EXPECT_EQ(VpLastFault(), SIGSEGV);
  EXPECT_TRUE(samples.PictureReads(picture)) << log.Text();
}

// The callbacks below run inside the picture plug-in's GetPicture, whose worker waits for
// their answers.
const Samples* g_samples = nullptr;
const WindowsPlugin32* g_other = nullptr;
std::vector<std::string> g_inner;

int32_t WINAPI ListsTheArchive(int32_t, int32_t, intptr_t) {
  g_inner.push_back(g_samples->ArchiveLists(*g_other) ? "listed" : "not listed");
  return 0;
}

int32_t WINAPI CallsAPluginThatAborts(int32_t, int32_t, intptr_t) {
  const intptr_t result = VpGuarded(-1, [] { return intptr_t{Picture(*g_other)}; });
  g_inner.push_back(std::to_string(result) + " fault " + std::to_string(VpLastFault()));
  return 0;
}

TEST(WindowsHosting, AProgressCallbackMayCallAnotherPluginOfTheSameWorker) {
  ErrorLog log;
  Samples samples;
  WindowsPlugin32 picture("picture"), archive("archive");
  g_samples = &samples;
  g_other = &archive;
  g_inner.clear();
  EXPECT_EQ(Picture(picture, samples.picture().c_str(), ListsTheArchive), 0) << log.Text();
  EXPECT_EQ(g_inner, std::vector<std::string>({"listed"}));

  // The inner call kills the worker: it is charged, and the call it interrupted fails without
  // being charged.
  WindowsPlugin32 aborts("abort");
  g_other = &aborts;
  g_inner.clear();
  const intptr_t outer = VpGuarded(-1, [&] { return intptr_t{Picture(picture, samples.picture().c_str(), CallsAPluginThatAborts)}; });
  EXPECT_EQ(outer, kCutOff);
  EXPECT_EQ(g_inner, std::vector<std::string>({std::to_string(kFault) + " fault " + std::to_string(VP_FAULT_WORKER)}));
  EXPECT_TRUE(samples.PictureReads(picture));
  EXPECT_TRUE(samples.ArchiveLists(archive));
}

int32_t g_worker = 0;

// Whether the process has not ended (a zombie has), as its user, which reaps it, sees.
bool Alive(int32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

int32_t WINAPI EndsTheWorkerWithASignal(int32_t, int32_t, intptr_t) {
  kill(g_worker, SIGTERM);
  for (int tries = 0; tries < 2000 && Alive(g_worker); ++tries) usleep(10 * 1000);
  return 0;
}

// Wine can crash tearing down a worker that is ending anyway (after abort, say): a signal that
// ends the worker is no kind of fault of the plug-in it was serving.
TEST(WindowsHosting, AWorkerEndedByASignalHasEndedAndThePluginsAnswerAgain) {
  ErrorLog log;
  Samples samples;
  WindowsPlugin32 picture("picture");
  ASSERT_TRUE(samples.PictureReads(picture)) << log.Text();
  g_worker = VpWorkerProcess(picture.module());
  EXPECT_EQ(Picture(picture, samples.picture().c_str(), EndsTheWorkerWithASignal), kFault);
  EXPECT_EQ(VpLastFault(), VP_FAULT_WORKER);
  EXPECT_TRUE(samples.PictureReads(picture));
  EXPECT_NE(VpWorkerProcess(picture.module()), g_worker);
}

// The bits of a picture too large for the pipe, which come through the plug-in's transfer area.
std::string LargeBits(const WindowsPlugin32& plugin, const std::string& file, SpiProgressCallback progress = nullptr) {
  HLOCAL header = nullptr, bits = nullptr;
  if (GetPicture(plugin.Entry<SpiGetPictureFn>("GetPicture"), file.c_str(), 0, 0, &header, &bits, progress, 0) != 0) {
    return "failed";
  }
  std::string out(static_cast<const char*>(LocalLock(bits)), LocalSize(bits));
  LocalFree(header);
  LocalFree(bits);
  return out;
}

std::string g_inner_file;
std::string g_inner_bits;
int32_t WINAPI DecodesAnotherLargePicture(int32_t done, int32_t, intptr_t) {
  if (done == 0) g_inner_bits = LargeBits(*g_other, g_inner_file);
  return 0;
}

TEST(WindowsHosting, LargePicturesOfTwoPluginsInOneCallbackKeepToTheirOwnTransferAreas) {
  ErrorLog log;
  spitest::TempDir dir;
  std::string files[2];
  for (int n = 0; n < 2; ++n) {
    std::string picture = "W32P";
    spitest::PutU16(picture, 160 + 40 * n);
    spitest::PutU16(picture, 150);
    picture += "\x02";
    picture += '\0';
    for (int i = 0; i < (160 + 40 * n) * 150 * 3; ++i) picture += static_cast<char>(i * (7 + n) % 251);
    files[n] = dir.File("large" + std::to_string(n) + ".w3p");
    spitest::WriteBytes(files[n], picture);
  }
  fs::copy_file(winetest::WindowsPlugin("picture"), dir.path() / "second.spi");
  WindowsPlugin32 outer("picture"), inner((dir.path() / "second.spi").string());
  ASSERT_EQ(VpWorkerProcess(inner.module()), VpWorkerProcess(outer.module()));
  const std::string outer_alone = LargeBits(outer, files[0]);
  const std::string inner_alone = LargeBits(inner, files[1]);
  ASSERT_GT(outer_alone.size(), 65536u) << log.Text();
  ASSERT_GT(inner_alone.size(), outer_alone.size());

  g_other = &inner;
  g_inner_file = files[1];
  g_inner_bits.clear();
  EXPECT_TRUE(LargeBits(outer, files[0], DecodesAnotherLargePicture) == outer_alone) << log.Text();
  EXPECT_TRUE(g_inner_bits == inner_alone);
  // Both areas serve their plug-ins' next calls as before.
  EXPECT_TRUE(LargeBits(inner, files[1]) == inner_alone);
  EXPECT_TRUE(LargeBits(outer, files[0]) == outer_alone);
}

// Paced callbacks: the picture plug-in's steps, stopping at the g_stop_at-th call; at its first
// step the outer one may extract through the archive plug-in with one that always stops.
std::vector<std::string> g_steps;
int g_stop_at = -1;
bool g_nests = false;

int32_t WINAPI AlwaysStops(int32_t, int32_t, intptr_t) { return 1; }

int32_t WINAPI CountsSteps(int32_t done, int32_t total, intptr_t user) {
  g_steps.push_back(std::to_string(done) + "/" + std::to_string(total) + "@" + std::to_string(user));
  if (g_nests && g_steps.size() == 1) g_inner.push_back(std::to_string(g_samples->Extract(*g_other, AlwaysStops)));
  return static_cast<int>(g_steps.size()) == g_stop_at ? 1 : 0;
}

// Through the worker a paced callback sees the first and the last step of a quick run and few
// between; a stop, its own or one given to a call nested in it, ends only the call it was for.
TEST(WindowsHosting, PacedProgressSkipsStepsButNotItsEndsOrAStop) {
  ErrorLog log;
  VpPaceProgress(CountsSteps);
  VpPaceProgress(AlwaysStops);
  spitest::TempDir dir;
  std::string tall = "W32P";
  spitest::PutU16(tall, 1);
  spitest::PutU16(tall, 3000);
  tall += "\x02";
  tall += '\0';
  tall += std::string(3000 * 3, '\x7f');
  const std::string file = dir.File("tall.w3p");
  spitest::WriteBytes(file, tall);
  Samples samples;
  WindowsPlugin32 picture("picture"), archive("archive");
  g_samples = &samples;
  g_other = &archive;
  constexpr uint32_t kReportsEnd = 0x200;
  const intptr_t user = intptr_t{0x123456789};
  const std::string first = "0/3000@" + std::to_string(user), last = "3000/3000@" + std::to_string(user);
  struct Case {
    int stop_at;
    bool nests;
    int32_t result;
  } const cases[] = {{-1, false, 0}, {1, false, 1}, {2, false, 1}, {-1, true, 0}};
  for (const Case& c : cases) {
    g_steps.clear();
    g_inner.clear();
    g_stop_at = c.stop_at;
    g_nests = c.nests;
    HLOCAL header = nullptr, bits = nullptr;
    EXPECT_EQ(GetPicture(picture.Entry<SpiGetPictureFn>("GetPicture"), file.c_str(), 0, kReportsEnd, &header, &bits,
                         CountsSteps, user),
              c.result)
        << c.stop_at << log.Text();
    LocalFree(header);
    LocalFree(bits);
    ASSERT_FALSE(g_steps.empty());
    EXPECT_EQ(g_steps.front(), first);
    if (c.result == 0) {
      EXPECT_EQ(g_steps.back(), last) << c.nests;
      EXPECT_LT(g_steps.size(), 100u);
    } else {
      EXPECT_EQ(g_steps.size(), static_cast<size_t>(c.stop_at));
    }
    EXPECT_EQ(g_inner, c.nests ? std::vector<std::string>{"1"} : std::vector<std::string>{});
  }
  g_stop_at = -1;
  g_nests = false;
}

TEST(WindowsHosting, EachPluginKeepsItsOwnFloatingPointSettings) {
  ErrorLog log;
  // Unmasks division by zero in its start-up code, and so faults on it itself ...
  WindowsPlugin32 unmasks("unmasks");
  // ... but the plug-in loaded after it still finds the exception masked.
  WindowsPlugin32 floats("floats");
  ASSERT_EQ(VpWorkerProcess(floats.module()), VpWorkerProcess(unmasks.module()));
  EXPECT_EQ(Picture(floats), 2) << log.Text();
  EXPECT_EQ(Picture(unmasks), kFault);
  EXPECT_EQ(VpLastFault(), SIGFPE);
  EXPECT_EQ(Picture(floats), 2);
}

TEST(WindowsHosting, AWorkerHostsAtMost32PluginsAndAForkedCopyHasItsOwn) {
  ErrorLog log;
  spitest::TempDir dir;
  std::vector<std::unique_ptr<WindowsPlugin32>> plugins;
  for (int n = 0; n < 33; ++n) {
    const fs::path copy = dir.path() / ("p" + std::to_string(n) + ".spi");
    fs::copy_file(winetest::WindowsPlugin("picture"), copy);
    plugins.push_back(std::make_unique<WindowsPlugin32>(copy.string()));
    ASSERT_NE(plugins.back()->module(), nullptr) << n << log.Text();
  }
  const int32_t first = VpWorkerProcess(plugins[0]->module());
  EXPECT_EQ(VpWorkerProcess(plugins[31]->module()), first);
  EXPECT_NE(VpWorkerProcess(plugins[32]->module()), first);
  EXPECT_NE(VpWorkerProcess(plugins[32]->module()), 0);

  Samples samples;
  const pid_t child = fork();
  if (child == 0) {
    WindowsPlugin32 archive("archive");
    const bool own = VpWorkerProcess(archive.module()) != first && VpWorkerProcess(plugins[0]->module()) != first;
    _exit(own && samples.ArchiveLists(archive) && samples.PictureReads(*plugins[0]) ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(VpWorkerProcess(plugins[0]->module()), first);
  EXPECT_TRUE(samples.PictureReads(*plugins[0]));
}

// The Wine servers of this test's prefix.
int ServersOfPrefix() {
  const std::string prefix = "WINEPREFIX=" + (fs::path(std::getenv("XDG_DATA_HOME")) / "vistelle/wine32").string();
  int servers = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string comm = spitest::ReadBytes((entry.path() / "comm").string());
    if (comm.rfind("wineserver", 0) != 0) continue;
    std::string environment = spitest::ReadBytes((entry.path() / "environ").string());
    for (char& c : environment) {
      if (c == '\0') c = '\n';
    }
    if (("\n" + environment).find("\n" + prefix + "\n") != std::string::npos) ++servers;
  }
  return servers;
}

// Processes that prepare Wine at the same moment (the jobs of vistelle-convert) start one server
// for the prefix: a second one would never be used, and one that never had a client never ends.
TEST(WindowsHosting, ProcessesStartingTogetherShareOneWineServer) {
  ErrorLog log;
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  std::vector<pid_t> children;
  for (int n = 0; n < 3; ++n) {
    const pid_t child = fork();
    if (child == 0) {
      close(go[1]);
      char byte = 0;
      if (read(go[0], &byte, 1) != 1) _exit(2);
      WindowsPlugin32 plugin("picture");
      const char loaded = plugin.module() ? 'y' : 'n';
      if (write(done[1], &loaded, 1) != 1) _exit(2);
      while (read(go[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    children.push_back(child);
  }
  const std::string start(children.size(), 'g');
  ASSERT_EQ(write(go[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
  std::string loaded;
  for (size_t n = 0; n < children.size(); ++n) {
    char byte = 0;
    ASSERT_EQ(read(done[0], &byte, 1), 1);
    loaded += byte;
  }
  EXPECT_EQ(loaded, "yyy") << log.Text();
  EXPECT_EQ(ServersOfPrefix(), 1);
  close(go[1]);
  for (pid_t child : children) waitpid(child, nullptr, 0);
}

}  // namespace
