#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "vistelle_staging.h"

namespace fs = std::filesystem;

namespace {

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "staging-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~Folder() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.insert(entry.path().filename().string());
    return names;
  }

 private:
  fs::path path_;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

int32_t Stage(const std::string& target, const std::string& text) {
  VpStagedFile* file = VpStageOpen(target.c_str(), "test");
  if (!file) return -1;
  std::fputs(text.c_str(), VpStageStream(file));
  return VpStageCommit(file);
}

// The temporary name a child process makes before it ends: a name whose owner is gone.
std::string NameOfAGoneProcess() {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) {
    char name[128];
    const int length = VpTempName("test", ".tmp", name, sizeof name);
    if (write(pipe_ends[1], name, size_t(length)) != length) _exit(1);
    _exit(0);
  }
  close(pipe_ends[1]);
  char name[128] = {};
  const ssize_t got = read(pipe_ends[0], name, sizeof name - 1);
  close(pipe_ends[0]);
  waitpid(child, nullptr, 0);
  return got > 0 ? std::string(name, size_t(got)) : std::string();
}

// The same name with one dash-separated field (0 = tag ... 4 = serial) replaced.
std::string WithField(const std::string& name, int field, const std::string& value) {
  size_t start = 1;
  for (int i = 0; i < field; ++i) start = name.find('-', start) + 1;
  const size_t end = field == 4 ? name.find('.', start) : name.find('-', start);
  return name.substr(0, start) + value + name.substr(end);
}

TEST(StagedFile, CommitReplacesTheTargetAndLeavesNothingElse) {
  Folder folder;
  WriteText(folder / "a.bmp", "old");
  ASSERT_EQ(Stage(folder / "a.bmp", "new"), VP_STAGE_DONE);
  EXPECT_EQ(ReadText(folder / "a.bmp"), "new");
  EXPECT_EQ(folder.Names(), std::set<std::string>{"a.bmp"});
}

TEST(StagedFile, LinkAtTheTargetIsReplacedNeverFollowed) {
  Folder folder;
  WriteText(folder / "elsewhere", "keep");
  for (const char* pointee : {"elsewhere", "missing"}) {
    SCOPED_TRACE(pointee);
    fs::remove(folder / "a.bmp");
    fs::create_symlink(folder / pointee, folder / "a.bmp");
    ASSERT_EQ(Stage(folder / "a.bmp", "new"), VP_STAGE_DONE);
    EXPECT_FALSE(fs::is_symlink(folder / "a.bmp"));
    EXPECT_EQ(ReadText(folder / "a.bmp"), "new");
    EXPECT_EQ(ReadText(folder / "elsewhere"), "keep");
    EXPECT_FALSE(fs::exists(folder / "missing"));
  }
}

TEST(StagedFile, FailedWriteKeepsTheOldTargetAndRemovesTheTemporaryFile) {
  Folder folder;
  WriteText(folder / "a.bmp", "old");
  VpStagedFile* file = VpStageOpen((folder / "a.bmp").c_str(), "test");
  ASSERT_NE(file, nullptr);
  // A file-size limit fails the write part way, as a full disk would.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(64 * 1024, 'x');
  std::fwrite(big.data(), 1, big.size(), VpStageStream(file));
  const int32_t result = VpStageCommit(file);
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(result, VP_STAGE_WRITE_FAILED);
  EXPECT_EQ(ReadText(folder / "a.bmp"), "old");
  EXPECT_EQ(folder.Names(), std::set<std::string>{"a.bmp"});

  VpStageDiscard(VpStageOpen((folder / "a.bmp").c_str(), "test"));
  EXPECT_EQ(folder.Names(), std::set<std::string>{"a.bmp"});
}

TEST(StagedFile, WhatTheTargetNameHoldsDecidesIfItIsReplaced) {
  Folder folder;
  ASSERT_EQ(mkfifo((folder / "pipe.bmp").c_str(), 0600), 0);
  errno = 0;
  EXPECT_EQ(VpStageOpen((folder / "pipe.bmp").c_str(), "test"), nullptr);
  EXPECT_EQ(errno, EEXIST) << "a pipe, block device or socket is never replaced";
  EXPECT_EQ(Stage("/dev/null", "new"), VP_STAGE_DONE) << "a character device is written in place";
  struct stat null_device;
  ASSERT_EQ(lstat("/dev/null", &null_device), 0);
  EXPECT_TRUE(S_ISCHR(null_device.st_mode));
  if (fs::exists("/dev/full")) {
    EXPECT_EQ(Stage("/dev/full", "new"), VP_STAGE_WRITE_FAILED);
  }

  fs::create_directory(folder / "dir.bmp");
  EXPECT_EQ(Stage(folder / "dir.bmp", "new"), VP_STAGE_RENAME_FAILED);
  EXPECT_TRUE(fs::is_directory(folder / "dir.bmp"));

  WriteText(folder / "private.bmp", "old");
  chmod((folder / "private.bmp").c_str(), 0640);
  ASSERT_EQ(Stage(folder / "private.bmp", "new"), VP_STAGE_DONE);
  struct stat replaced;
  ASSERT_EQ(stat((folder / "private.bmp").c_str(), &replaced), 0);
  EXPECT_EQ(replaced.st_mode & 0777, 0640u) << "the replaced file keeps its permissions";

  EXPECT_EQ(VpStageOpen((folder / "no-folder/a.bmp").c_str(), "test"), nullptr);
  EXPECT_EQ(VpStageOpen((folder / "a.bmp").c_str(), "Bad-Tag"), nullptr);
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"dir.bmp", "pipe.bmp", "private.bmp"}));
}

TEST(StagedFile, ReadOnlyTargetIsRefusedAsOpeningItWouldBe) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  Folder folder;
  WriteText(folder / "a.bmp", "old");
  chmod((folder / "a.bmp").c_str(), 0444);
  errno = 0;
  EXPECT_EQ(VpStageOpen((folder / "a.bmp").c_str(), "test"), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(ReadText(folder / "a.bmp"), "old");
}

TEST(TempName, NamesOnlyWhatFits) {
  char name[128];
  ASSERT_GT(VpTempName("kestrel", ".tmp", name, sizeof name), 0);
  EXPECT_EQ(name[0], '.');
  EXPECT_EQ(std::string(name).find(".kestrel-" + std::to_string(getpid()) + "-"), 0u);
  EXPECT_EQ(VpTempName("", nullptr, name, sizeof name), -1);
  EXPECT_EQ(VpTempName("a_tag_of_17_chars", nullptr, name, sizeof name), -1);
  EXPECT_EQ(VpTempName("a/b", nullptr, name, sizeof name), -1);
  EXPECT_EQ(VpTempName("ok", nullptr, name, 8), -1);
}

TEST(StaleTempFiles, OnlyFilesOfOwnersThatAreGoneAreRemoved) {
  Folder folder;
  const std::string gone = NameOfAGoneProcess();
  ASSERT_FALSE(gone.empty());
  char live[128];
  ASSERT_GT(VpTempName("test", ".tmp", live, sizeof live), 0);
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {gone, true},
      {WithField(gone, 0, "cvt_member") + "_photo.jpg", true},
      {WithField(live, 2, "1"), true},  // this pid, but an earlier process that had it
      {live, false},
      {WithField(gone, 3, "0badc0de"), false},  // another machine's
      {WithField(gone, 4, "x"), false},
      {gone.substr(1), false},
      {"photo.bmp", false},
  };
  for (const Case& c : cases) WriteText(folder / c.name, "x");
  fs::create_directory(folder / WithField(gone, 4, "99"));
  fs::create_symlink(folder / "photo.bmp", folder / WithField(gone, 4, "98"));

  EXPECT_EQ(VpRemoveStaleTempFiles((folder / "").c_str()), 4);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(folder / WithField(gone, 4, "99"))) << "folders are left alone";
  EXPECT_FALSE(fs::is_symlink(folder / WithField(gone, 4, "98")));
  EXPECT_TRUE(fs::exists(folder / "photo.bmp")) << "a link is removed, not what it points at";
}

TEST(StaleTempFiles, TheFirstFileStagedInAFolderClearsItsStaleFiles) {
  Folder folder;
  const std::string gone = NameOfAGoneProcess();
  WriteText(folder / gone, "x");
  ASSERT_EQ(Stage(folder / "a.bmp", "new"), VP_STAGE_DONE);
  EXPECT_EQ(folder.Names(), std::set<std::string>{"a.bmp"});
}

// What a child that stages a file and then receives `sig` leaves in the folder, and how it ended.
struct Ending {
  std::set<std::string> names;
  int status = 0;
};

Ending StageAndReceive(int sig, bool own_handler) {
  Folder folder;
  int ready[2];
  if (pipe(ready) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) {
    signal(sig, own_handler ? +[](int) { _exit(7); } : SIG_DFL);
    VpStagedFile* file = VpStageOpen((folder / "a.bmp").c_str(), "test");
    if (!file) _exit(1);
    std::fputs("partial", VpStageStream(file));
    std::fflush(VpStageStream(file));
    if (write(ready[1], "r", 1) != 1) _exit(1);
    pause();
    _exit(2);
  }
  close(ready[1]);
  char byte;
  const bool staged = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (staged) kill(child, sig);
  Ending ending;
  waitpid(child, &ending.status, 0);
  ending.names = folder.Names();
  return ending;
}

TEST(StagedFileSignals, EndingSignalsRemoveTheFilesInFlight) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const Ending ending = StageAndReceive(sig, false);
    EXPECT_TRUE(WIFSIGNALED(ending.status) && WTERMSIG(ending.status) == sig) << strsignal(sig);
    EXPECT_TRUE(ending.names.empty()) << strsignal(sig);
  }
}

TEST(StagedFileSignals, AProgramsOwnHandlerIsLeftInCharge) {
  const Ending ending = StageAndReceive(SIGINT, true);
  EXPECT_TRUE(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 7);
  EXPECT_EQ(ending.names.size(), 1u) << "the file is left to a later process";
}

TEST(StagedFileSignals, AForkedChildRemovesNoFileOfItsParent) {
  Folder folder;
  WriteText(folder / "in-flight", "x");
  const int32_t ticket = VpTempRegister((folder / "in-flight").c_str());
  ASSERT_GE(ticket, 0);
  const pid_t child = fork();
  if (child == 0) {
    VpRemoveRegisteredTempFiles();
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(fs::exists(folder / "in-flight"));
  VpTempUnregister(ticket);
}

}  // namespace
