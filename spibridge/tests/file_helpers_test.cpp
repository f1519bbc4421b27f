#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spibridge.h"
#include "test_support.h"

namespace {

TEST(LoadFile, HandsBackTheWholeFileInAFixedGlobalBlock) {
  spitest::TempDir dir;
  const std::string name = dir.File("data.bin");
  std::string bytes(100000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  spitest::WriteBytes(name, bytes);
  const intptr_t block = LoadFile(name.c_str());
  ASSERT_NE(block, -1);
  auto* handle = reinterpret_cast<HGLOBAL>(block);
  EXPECT_EQ(LocalSize(handle), bytes.size());
  EXPECT_EQ(LocalLock(handle), handle);  // a fixed block: its handle is its address
  EXPECT_EQ(std::string(static_cast<const char*>(handle), bytes.size()), bytes);
  EXPECT_EQ(GlobalFree(handle), nullptr);
}

TEST(LoadFile, FailsWithMinusOne) {
  spitest::TempDir dir;
  spitest::WriteBytes(dir.File("empty"), "");
  for (const std::string& name : {std::string(), dir.File("empty"), dir.File("missing"), dir.path().string()}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LoadFile(name.c_str()), -1);
  }
  EXPECT_EQ(LoadFile(nullptr), -1);
}

TEST(WriteToFile, WritesTheBlockAndReplacesAnOlderFile) {
  spitest::TempDir dir;
  const std::string name = dir.File("out.bin");
  spitest::WriteBytes(name, std::string(50, 'x'));
  const std::string bytes("ab\0cd", 5);
  EXPECT_EQ(WriteToFile(name.c_str(), bytes.data(), bytes.size()), 0);
  EXPECT_EQ(spitest::ReadBytes(name), bytes);
}

TEST(WriteToFile, ReportsWhyNothingWasWritten) {
  spitest::TempDir dir;
  const char data[] = "abc";
  EXPECT_EQ(WriteToFile("", data, 3), 1);
  EXPECT_EQ(WriteToFile(nullptr, data, 3), 1);
  EXPECT_EQ(WriteToFile(dir.File("no/such/folder").c_str(), data, 3), 1);
  // Length 0 writes no item: 2, and the file is there, empty.
  const std::string empty = dir.File("empty.bin");
  EXPECT_EQ(WriteToFile(empty.c_str(), data, 0), 2);
  EXPECT_TRUE(std::filesystem::exists(empty));
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
  // A device that takes no data: the loss shows when the stream is flushed.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(WriteToFile("/dev/full", data, 3), 2);
  }
}

TEST(WriteToFile, ALinkAtTheNameIsReplacedAndAPipeRefusedAtOnce) {
  spitest::TempDir dir;
  const std::string elsewhere = dir.File("elsewhere.bin");
  spitest::WriteBytes(elsewhere, "keep");
  const std::string link = dir.File("link.bin");
  std::filesystem::create_symlink(elsewhere, link);
  EXPECT_EQ(WriteToFile(link.c_str(), "new", 3), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(spitest::ReadBytes(link), "new");
  EXPECT_EQ(spitest::ReadBytes(elsewhere), "keep");

  const std::string pipe = dir.File("pipe.bin");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(WriteToFile(pipe.c_str(), "abc", 3), 1);  // would block for ever on a blocking open
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
}

TEST(WriteToFile, AFailedWriteLeavesTheOlderFileAndNoTemporaryFile) {
  spitest::TempDir dir;
  const std::string name = dir.File("out.bin");
  spitest::WriteBytes(name, "older");
  // A process limited to a file size below the block cannot write it.
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string big(4096, 'z');
    _exit(WriteToFile(name.c_str(), big.data(), big.size()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(spitest::ReadBytes(name), "older");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(GetFileInformation, TellsTheTypeByTheFirstBytes) {
  spitest::TempDir dir;
  const struct {
    std::string bytes;
    int32_t type;
  } cases[] = {
      {"BM not really a bitmap", SPIBRIDGE_TYPE_BMP},
      {"BM", SPIBRIDGE_TYPE_BMP},
      {"BM-lh5-", SPIBRIDGE_TYPE_BMP},
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), SPIBRIDGE_TYPE_PNG},
      {"\x89PNG\r\n", SPIBRIDGE_TYPE_UNKNOWN},
      {"GIF89a", SPIBRIDGE_TYPE_GIF},
      {"GI", SPIBRIDGE_TYPE_UNKNOWN},
      {"xx-lh5-rest", SPIBRIDGE_TYPE_LHA},
      {std::string("\0\0-lh\xff-", 7), SPIBRIDGE_TYPE_LHA},
      {"xx-lz5-", SPIBRIDGE_TYPE_UNKNOWN},
      {"xx-lh5", SPIBRIDGE_TYPE_UNKNOWN},
      {"PK\x03\x04", SPIBRIDGE_TYPE_ZIP},
      {"PK\x05\x06", SPIBRIDGE_TYPE_UNKNOWN},
      {"bm", SPIBRIDGE_TYPE_UNKNOWN},
      {"", SPIBRIDGE_TYPE_UNKNOWN},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = dir.File("probe" + std::to_string(n++));
    spitest::WriteBytes(name, c.bytes);
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(GetFileInformation(name.c_str()), c.type);
  }
}

TEST(GetFileInformation, GivesMinusOneForWhatCannotBeRead) {
  spitest::TempDir dir;
  EXPECT_EQ(GetFileInformation(dir.File("missing").c_str()), -1);
  EXPECT_EQ(GetFileInformation(dir.path().c_str()), -1);
  EXPECT_EQ(GetFileInformation(""), -1);
}

}  // namespace
