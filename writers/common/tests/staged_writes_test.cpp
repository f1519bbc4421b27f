// Both writers stage their files: a failed write leaves no file behind and an existing target
// as it was. One table of cases runs over each writer, beside the tests of the staged file itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kestrel.h"
#include "plover.h"
#include "staged_file.h"
#include "vistelle_dib.h"
#include "writer_test_files.h"

namespace fs = std::filesystem;

namespace {

using writers_test::ReadBytes;
using writers_test::TempFolder;

// Runs `write` with the process's file-size limit at 64 KiB, so that a larger file fails part
// way as on a full disk.
template <class Write>
auto WithFullDisk(Write write) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = write();
  setrlimit(RLIMIT_FSIZE, &saved);
  return result;
}

// A 24-bit picture of noise in two blocks sized exactly, which every writer accepts; at its
// largest no writer packs it into 64 KiB.
struct NoisePicture {
  std::vector<uint8_t> header = std::vector<uint8_t>(sizeof(BITMAPINFOHEADER));
  std::vector<uint8_t> bits;

  NoisePicture(int width, int height) {
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    std::memcpy(header.data(), &info, sizeof info);
    bits.resize((size_t(width) * 24 + 31) / 32 * 4 * height);
    std::mt19937 random(uint32_t(width * 131 + height));
    for (auto& byte : bits) byte = uint8_t(random());
  }
};

struct Writer {
  const char* name;
  const char* extension;
  int32_t (*write)(const void* header, const void* bits, const char* target, int32_t word);
  int32_t word;  // the largest file: quality 100, or the fastest compression
  int32_t ok, cannotCreate, writeFailed, cannotReplace;
};

const Writer kWriters[] = {
    {"kestrel", ".jpg", EncodeJPEGFile2, 100, KESTREL_OK, KESTREL_ERR_CREATE, KESTREL_ERR_WRITE, KESTREL_ERR_REPLACE},
    {"plover", ".png", EncodePNGFile2, 1, PLOVER_OK, PLOVER_ERR_CREATE, PLOVER_ERR_WRITE, PLOVER_ERR_REPLACE},
};

class StagedWrite : public testing::TestWithParam<Writer> {
 protected:
  int32_t Write(const fs::path& target, int size = 8) const {
    const NoisePicture picture(size, size);
    return GetParam().write(picture.header.data(), picture.bits.data(), target.c_str(), GetParam().word);
  }
  std::string Name() const { return std::string("a") + GetParam().extension; }

  TempFolder folder_;
};

TEST_P(StagedWrite, MissingFolderCreatesNothing) {
  EXPECT_EQ(Write(folder_.path() / "no-such-folder" / Name()), GetParam().cannotCreate);
  EXPECT_TRUE(folder_.Names().empty());
}

TEST_P(StagedWrite, TargetThatIsAFolderKeepsItAndLeavesNoTemporaryFile) {
  fs::create_directory(folder_.path() / Name());
  EXPECT_EQ(Write(folder_.path() / Name()), GetParam().cannotReplace);
  EXPECT_EQ(folder_.Names(), std::set<std::string>{Name()});
  EXPECT_TRUE(fs::is_directory(folder_.path() / Name()));
}

TEST_P(StagedWrite, FullDiskKeepsTheOldTargetAndLeavesNoTemporaryFile) {
  const fs::path target = folder_.path() / Name();
  std::ofstream(target) << "old";
  EXPECT_EQ(WithFullDisk([&] { return Write(target, 512); }), GetParam().writeFailed);
  EXPECT_EQ(folder_.Names(), std::set<std::string>{Name()});
  EXPECT_EQ(ReadBytes(target), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

// The writers are deterministic, so the replaced target holds exactly the file that a fresh
// write of the same picture gives.
TEST_P(StagedWrite, SuccessReplacesAnExistingTarget) {
  TempFolder other;
  ASSERT_EQ(Write(other.path() / Name()), GetParam().ok);
  const fs::path target = folder_.path() / Name();
  std::ofstream(target) << "old";
  ASSERT_EQ(Write(target), GetParam().ok);
  EXPECT_EQ(ReadBytes(target), ReadBytes(other.path() / Name()));
  EXPECT_EQ(folder_.Names(), std::set<std::string>{Name()});
}

TEST_P(StagedWrite, BareNameIsWrittenInTheWorkingFolder) {
  const fs::path saved = fs::current_path();
  fs::current_path(folder_.path());
  const int32_t result = Write(Name());
  fs::current_path(saved);
  EXPECT_EQ(result, GetParam().ok);
  EXPECT_EQ(folder_.Names(), std::set<std::string>{Name()});
}

INSTANTIATE_TEST_SUITE_P(Writers, StagedWrite, testing::ValuesIn(kWriters),
                         [](const testing::TestParamInfo<Writer>& info) { return std::string(info.param.name); });

// ---- the staged file the writers share ----

bool WriteText(writers::StagedFile& file, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), file.Stream()) == text.size();
}

TEST(StagedFile, CommitPutsTheWholeFileUnderTheTargetsName) {
  TempFolder folder;
  const fs::path target = folder.path() / "a.bin";
  std::ofstream(target) << "old";
  writers::StagedFile file(target.string(), "test");
  ASSERT_TRUE(file.Open());
  ASSERT_TRUE(WriteText(file, "new"));
  EXPECT_EQ(folder.Names().size(), 2u) << "the temporary file beside the untouched target";
  EXPECT_EQ(ReadBytes(target), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(file.Commit(), writers::StagedFile::Outcome::kDone);
  EXPECT_EQ(folder.Names(), std::set<std::string>{"a.bin"});
  EXPECT_EQ(ReadBytes(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
}

TEST(StagedFile, FailuresLeaveTheTargetAsItWasAndNoTemporaryFile) {
  TempFolder folder;
  const fs::path target = folder.path() / "a.bin";
  std::ofstream(target) << "old";
  {
    writers::StagedFile abandoned(target.string(), "test");
    ASSERT_TRUE(abandoned.Open());
    ASSERT_TRUE(WriteText(abandoned, "half"));
  }
  EXPECT_EQ(folder.Names(), std::set<std::string>{"a.bin"}) << "dropped without a commit";
  {
    writers::StagedFile tooLarge(target.string(), "test");
    ASSERT_TRUE(tooLarge.Open());
    const auto outcome = WithFullDisk([&] {
      WriteText(tooLarge, std::string(256 * 1024, 'x'));
      return tooLarge.Commit();
    });
    EXPECT_EQ(outcome, writers::StagedFile::Outcome::kWriteFailed);
  }
  EXPECT_EQ(folder.Names(), std::set<std::string>{"a.bin"}) << "a write that failed";
  EXPECT_EQ(ReadBytes(target), (std::vector<uint8_t>{'o', 'l', 'd'}));

  fs::create_directory(folder.path() / "dir");
  writers::StagedFile overFolder((folder.path() / "dir").string(), "test");
  ASSERT_TRUE(overFolder.Open());
  ASSERT_TRUE(WriteText(overFolder, "new"));
  EXPECT_EQ(overFolder.Commit(), writers::StagedFile::Outcome::kRenameFailed);
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"a.bin", "dir"}));
  EXPECT_TRUE(fs::is_directory(folder.path() / "dir"));

  writers::StagedFile nowhere((folder.path() / "no-such-folder" / "a.bin").string(), "test");
  EXPECT_FALSE(nowhere.Open());
}

}  // namespace
