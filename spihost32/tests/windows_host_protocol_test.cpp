// The hosting worker's side of the protocol, spoken to by hand: it greets, loads, answers and
// unloads for the module each frame names, and ends with the protocol status on a frame for a
// module that cannot take it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vistelle_worker_protocol.h"
#include "wine_test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kAnswerMs = 60000;

struct Answer {
  uint16_t kind = 0;  // 0: the worker closed its answers or said nothing in time
  uint16_t module = 0;
  std::vector<unsigned char> payload;
};

// vistelle-spihost32.exe --host under Wine in the test's prefix, with its pipes.
class RawHost {
 public:
  RawHost() {
    int requests[2], answers[2];
    EXPECT_EQ(pipe2(requests, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(answers, O_CLOEXEC), 0);
    const int log = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, requests[0], 0);
    posix_spawn_file_actions_adddup2(&actions, answers[1], 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "vistelle-spihost32.exe").string();
    const std::string user = std::to_string(getpid());
    char* argv[] = {const_cast<char*>("wine"), const_cast<char*>(exe.c_str()), const_cast<char*>(VSH_HOST_ARGUMENT),
                    const_cast<char*>(user.c_str()), nullptr};
    std::vector<std::string> env = {"WINEPREFIX=" + (fs::path(std::getenv("XDG_DATA_HOME")) / "vistelle/wine32").string(),
                                    "WINEARCH=win32", "WINEDEBUG=-all"};
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, "wine", &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {requests[0], answers[1], log}) close(fd);
    to_ = requests[1];
    from_ = answers[0];
  }
  ~RawHost() {
    close(to_);
    close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Send(uint16_t kind, uint16_t module, const std::vector<unsigned char>& payload) {
    signal(SIGPIPE, SIG_IGN);
    const VshFrame header{VSH_MAGIC, kind, module, static_cast<uint32_t>(payload.size())};
    std::vector<unsigned char> bytes(sizeof header);
    std::memcpy(bytes.data(), &header, sizeof header);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    if (write(to_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ADD_FAILURE() << "short write";
  }
  Answer Receive() {
    VshFrame header{};
    Answer answer;
    if (!ReadAll(&header, sizeof header)) return answer;
    answer.payload.resize(header.length);
    if (!ReadAll(answer.payload.data(), answer.payload.size())) return answer;
    answer.kind = header.kind;
    answer.module = header.module;
    return answer;
  }
  int ExitStatus() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  bool ReadAll(void* data, size_t size) {
    auto* out = static_cast<unsigned char*>(data);
    while (size > 0) {
      pollfd ready{from_, POLLIN, 0};
      if (poll(&ready, 1, kAnswerMs) <= 0) return false;
      const ssize_t got = read(from_, out, size);
      if (got <= 0) return false;
      out += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

std::string WindowsPath(const std::string& path) {
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// LOAD of a plug-in with a transfer file; `extra` bytes more than the texts declared.
std::vector<unsigned char> Load(const std::string& plugin, const std::string& transfer, size_t extra = 0) {
  const std::string path = WindowsPath(plugin), area = WindowsPath(transfer);
  const VshLoad fields{static_cast<uint32_t>(path.size()), static_cast<uint32_t>(area.size())};
  std::vector<unsigned char> out(sizeof fields);
  std::memcpy(out.data(), &fields, sizeof fields);
  out.insert(out.end(), path.begin(), path.end());
  out.insert(out.end(), area.begin(), area.end());
  out.resize(out.size() + extra);
  return out;
}

std::vector<unsigned char> InfoCall() {
  VshCall call{};
  call.entry = VSH_GET_PLUGIN_INFO;
  call.buffer_length = 16;
  std::vector<unsigned char> out(sizeof call + 16);
  std::memcpy(out.data(), &call, sizeof call);
  return out;
}

class WindowsHostProtocol : public ::testing::Test {
 protected:
  void SetUp() override { spitest::WriteBytes(transfer_, ""); }

  spitest::TempDir dir_;
  const std::string transfer_ = dir_.File("transfer");
  const std::string picture_ = winetest::WindowsPlugin("picture");
};

TEST_F(WindowsHostProtocol, LoadsAnswersAndUnloadsForTheModuleEachFrameNames) {
  RawHost host;
  const Answer hello = host.Receive();
  ASSERT_EQ(hello.kind, VSH_HELLO);
  EXPECT_EQ(hello.module, 0);
  VshHello fields{};
  ASSERT_EQ(hello.payload.size(), sizeof fields);
  std::memcpy(&fields, hello.payload.data(), sizeof fields);
  EXPECT_EQ(fields.entries, 0u);

  host.Send(VSH_LOAD, 7, Load(picture_, transfer_));
  const Answer loaded = host.Receive();
  ASSERT_EQ(loaded.kind, VSH_HELLO);
  EXPECT_EQ(loaded.module, 7);
  host.Send(VSH_LOAD, 8, Load(picture_ + ".missing", transfer_));
  EXPECT_EQ(host.Receive().kind, VSH_NOT_LOADED);
  host.Send(VSH_CALL, 7, InfoCall());
  const Answer info = host.Receive();
  ASSERT_EQ(info.kind, VSH_RESULT);
  EXPECT_EQ(info.module, 7);
  ASSERT_EQ(info.payload.size(), sizeof(VshResult) + 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.payload.data() + sizeof(VshResult))), "00IN");
  host.Send(VSH_UNLOAD, 7, {});
  const Answer unloaded = host.Receive();
  EXPECT_EQ(unloaded.kind, VSH_RESULT);
  EXPECT_EQ(unloaded.payload, std::vector<unsigned char>(sizeof(VshResult)));
  // The number is free again.
  host.Send(VSH_LOAD, 7, Load(picture_, transfer_));
  EXPECT_EQ(host.Receive().kind, VSH_HELLO);
  host.Send(VSH_QUIT, 0, {});
  EXPECT_EQ(host.ExitStatus(), 0);
}

TEST_F(WindowsHostProtocol, AFrameForAModuleThatCannotTakeItEndsTheWorker) {
  const struct {
    const char* what;
    uint16_t kind;
    uint16_t module;
    std::vector<unsigned char> payload;
  } cases[] = {
      {"a call for a module not loaded", VSH_CALL, 2, InfoCall()},
      {"an unload of a module not loaded", VSH_UNLOAD, 2, {}},
      {"a load of a module in use", VSH_LOAD, 1, Load(picture_, transfer_)},
      {"a load for the worker itself", VSH_LOAD, 0, Load(picture_, transfer_)},
      {"a module beyond the bound", VSH_LOAD, VSH_MAX_HOSTED + 1, Load(picture_, transfer_)},
      {"a load whose texts do not add up", VSH_LOAD, 2, Load(picture_, transfer_, 1)},
      {"a quit for a module", VSH_QUIT, 1, {}},
  };
  for (const auto& c : cases) {
    RawHost host;
    ASSERT_EQ(host.Receive().kind, VSH_HELLO) << c.what;
    host.Send(VSH_LOAD, 1, Load(picture_, transfer_));
    ASSERT_EQ(host.Receive().kind, VSH_HELLO) << c.what;
    host.Send(c.kind, c.module, c.payload);
    EXPECT_EQ(host.Receive().kind, 0) << c.what;
    EXPECT_EQ(host.ExitStatus(), VSH_EXIT_PROTOCOL) << c.what;
  }
}

}  // namespace
