// The worker's side of the protocol: it greets, answers a well-formed call, and ends with the
// protocol status on anything malformed, before the plug-in is called.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "vistelle_worker_protocol.h"

extern char** environ;

namespace {

// A worker started by hand, with its pipes.
class RawWorker {
 public:
  explicit RawWorker(const std::string& plugin) {
    int requests[2], answers[2];
    EXPECT_EQ(pipe2(requests, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(answers, O_CLOEXEC), 0);
    const int transfer = memfd_create("test-transfer", MFD_CLOEXEC);
    const int log = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, requests[0], 0);
    posix_spawn_file_actions_adddup2(&actions, answers[1], 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    posix_spawn_file_actions_adddup2(&actions, transfer, VSH_TRANSFER_FD);
    const std::string user = std::to_string(getpid());
    char* argv[] = {const_cast<char*>(SPIHOST_PROGRAM), const_cast<char*>(plugin.c_str()),
                    const_cast<char*>(user.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, SPIHOST_PROGRAM, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {requests[0], answers[1], transfer, log}) close(fd);
    to_ = requests[1];
    from_ = answers[0];
  }
  ~RawWorker() {
    if (to_ >= 0) close(to_);
    close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The worker may end half-way through a long frame; what it did not read is dropped.
  void Send(const std::vector<unsigned char>& bytes) {
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = write(to_, bytes.data() + done, bytes.size() - done);
      if (put <= 0) return;
      done += static_cast<size_t>(put);
    }
  }
  void CloseRequests() {
    close(to_);
    to_ = -1;
  }
  // The next frame's kind and payload; kind 0 when the worker closed its answers.
  std::pair<uint16_t, std::vector<unsigned char>> Receive() {
    VshFrame header{};
    if (!ReadAll(&header, sizeof header)) return {0, {}};
    std::vector<unsigned char> payload(header.length);
    if (!ReadAll(payload.data(), payload.size())) return {0, {}};
    return {header.kind, payload};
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

template <class Record>
void Append(std::vector<unsigned char>& out, const Record& record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  out.insert(out.end(), bytes, bytes + sizeof record);
}

std::vector<unsigned char> Frame(uint16_t kind, const std::vector<unsigned char>& payload, uint32_t magic = VSH_MAGIC,
                                 uint16_t reserved = 0) {
  std::vector<unsigned char> out;
  Append(out, VshFrame{magic, kind, reserved, static_cast<uint32_t>(payload.size())});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// GetPluginInfo(number) with a buffer of `length` bytes.
std::vector<unsigned char> InfoCall(int64_t number, uint32_t length, uint32_t declared_length) {
  VshCall call{};
  call.entry = VSH_GET_PLUGIN_INFO;
  call.number = number;
  call.buffer_length = declared_length;
  std::vector<unsigned char> payload;
  Append(payload, call);
  payload.resize(payload.size() + length);
  return payload;
}

const std::string kPicture = spitest::TestPlugin("picture");

TEST(WorkerProtocol, GreetsAndAnswersAWellFormedCall) {
  RawWorker worker(kPicture);
  const auto [kind, payload] = worker.Receive();
  ASSERT_EQ(kind, VSH_HELLO);
  VshHello hello{};
  ASSERT_EQ(payload.size(), sizeof hello);
  std::memcpy(&hello, payload.data(), sizeof hello);
  EXPECT_EQ(hello.version, VSH_VERSION);
  EXPECT_EQ(hello.entries, (1u << VSH_GET_PLUGIN_INFO) | (1u << VSH_IS_SUPPORTED) | (1u << VSH_GET_PICTURE_INFO) |
                               (1u << VSH_GET_PICTURE) | (1u << VSH_GET_PREVIEW));

  worker.Send(Frame(VSH_CALL, InfoCall(0, 16, 16)));
  const auto [answer_kind, answer] = worker.Receive();
  ASSERT_EQ(answer_kind, VSH_RESULT);
  ASSERT_EQ(answer.size(), sizeof(VshResult) + 16);
  VshResult result{};
  std::memcpy(&result, answer.data(), sizeof result);
  EXPECT_EQ(result.result, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data() + sizeof result)), "00IN");
  worker.Send(Frame(VSH_QUIT, {}));
  const auto [goodbye_kind, goodbye] = worker.Receive();
  EXPECT_EQ(goodbye_kind, VSH_GOODBYE);
  EXPECT_TRUE(goodbye.empty());
  EXPECT_EQ(worker.ExitStatus(), 0);
}

TEST(WorkerProtocol, MalformedRequestsEndTheWorker) {
  VshCall archive_call{};
  archive_call.entry = VSH_GET_ARCHIVE_INFO;  // the picture plug-in has none
  std::vector<unsigned char> no_entry;
  Append(no_entry, archive_call);
  VshCall long_text{};
  long_text.entry = VSH_IS_SUPPORTED;
  long_text.text_length = VSH_MAX_TEXT + 1;
  std::vector<unsigned char> too_long;
  Append(too_long, long_text);
  too_long.resize(too_long.size() + VSH_MAX_TEXT + 1, 'a');
  VshCall image_call{};
  image_call.entry = VSH_GET_PICTURE;
  image_call.source_kind = VSH_SOURCE_TRANSFER;
  image_call.number = 4096;  // the transfer area is empty
  std::vector<unsigned char> beyond_transfer;
  Append(beyond_transfer, image_call);
  VshCall crooked_hole{};
  crooked_hole.entry = VSH_GET_PLUGIN_INFO;
  crooked_hole.hole_offset = 100;
  std::vector<unsigned char> unaligned;
  Append(unaligned, crooked_hole);
  VshCall wide_hole{};
  wide_hole.entry = VSH_GET_PLUGIN_INFO;
  wide_hole.hole_size = 8192;
  wide_hole.tail_offset = 4096;
  std::vector<unsigned char> hole_past_tail;
  Append(hole_past_tail, wide_hole);

  const struct {
    const char* what;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"bad magic", Frame(VSH_CALL, InfoCall(0, 16, 16), 0x12345678)},
      {"reserved field set", Frame(VSH_CALL, InfoCall(0, 16, 16), VSH_MAGIC, 1)},
      {"unknown kind", Frame(99, {})},
      {"an answer kind from the user", Frame(VSH_RESULT, {})},
      {"payload beyond the bound", Frame(VSH_CALL, std::vector<unsigned char>(VSH_MAX_PAYLOAD + 1))},
      {"payload shorter than its header", Frame(VSH_CALL, {1, 2, 3})},
      {"buffer longer than declared", Frame(VSH_CALL, InfoCall(0, 17, 16))},
      {"buffer beyond its bound", Frame(VSH_CALL, InfoCall(0, VSH_MAX_BUFFER + 1, VSH_MAX_BUFFER + 1))},
      {"info number beyond 32 bits", Frame(VSH_CALL, InfoCall(int64_t{1} << 40, 16, 16))},
      {"entry point not exported", Frame(VSH_CALL, no_entry)},
      {"text beyond its bound", Frame(VSH_CALL, too_long)},
      {"image beyond the transfer area", Frame(VSH_CALL, beyond_transfer)},
      {"free hole not aligned", Frame(VSH_CALL, unaligned)},
      {"free hole running into the tail", Frame(VSH_CALL, hole_past_tail)},
      {"quit with a payload", Frame(VSH_QUIT, {0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawWorker worker(kPicture);
    ASSERT_EQ(worker.Receive().first, VSH_HELLO);
    worker.Send(c.bytes);
    EXPECT_EQ(worker.Receive().first, 0);
    EXPECT_EQ(worker.ExitStatus(), VSH_EXIT_PROTOCOL);
  }
}

TEST(WorkerProtocol, ClosedRequestPipeEndsTheWorker) {
  RawWorker between(kPicture);
  ASSERT_EQ(between.Receive().first, VSH_HELLO);
  between.CloseRequests();
  EXPECT_EQ(between.ExitStatus(), 0);

  RawWorker inside(kPicture);
  ASSERT_EQ(inside.Receive().first, VSH_HELLO);
  inside.Send({0x56, 0x53});  // half a header
  inside.CloseRequests();
  EXPECT_EQ(inside.ExitStatus(), VSH_EXIT_PROTOCOL);
}

}  // namespace
