// The test plug-ins, called through the bridge as the viewer calls them: the misbehaving ones
// end in the fault result, the well-behaved ones decode, list and extract.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "test_plugins.h"
#include "vistelle_dib.h"

namespace {

using spitest::LoadedPlugin;

std::string InfoText(const LoadedPlugin& plugin, int32_t number) {
  char text[256] = {};
  const int32_t length = GetPluginInfo(plugin.plugin_info(), number, text, sizeof text);
  return length == SPIBRIDGE_FAULT ? "<fault>" : std::string(text, length > 0 ? length : 0);
}

TEST(FaultPlugin, EveryEntryPointEndsInTheFaultResult) {
  LoadedPlugin plugin("fault");
  ASSERT_TRUE(plugin.loaded());
  spitest::TempDir dir;
  const std::string file = dir.File("any.bin");
  spitest::WriteBytes(file, "x");
  char text[16];
  SpiPictureInfo picture_info{};
  SpiFileInfo file_info{};
  HLOCAL a = nullptr, b = nullptr;
  char folder[] = "/tmp";
  EXPECT_EQ(GetPluginInfo(plugin.plugin_info(), 0, text, sizeof text), 255);
  EXPECT_EQ(IsSupported(plugin.is_supported(), file.c_str(), 0), 255);
  EXPECT_EQ(GetPictureInfo(plugin.picture_info(), file.c_str(), 0, 0, &picture_info), 255);
  EXPECT_EQ(GetPicture(plugin.picture(), file.c_str(), 0, 0, &a, &b, nullptr, 0), 255);
  EXPECT_EQ(GetPreview(plugin.preview(), file.c_str(), 0, 0, &a, &b, nullptr, 0), 255);
  EXPECT_EQ(GetArchiveInfo(plugin.archive_info(), file.c_str(), 0, 0, &a), 255);
  EXPECT_EQ(GetFileInfo(plugin.file_info(), file.c_str(), 0, "x", 0, &file_info), 255);
  EXPECT_EQ(GetFile(plugin.file(), file.c_str(), 0, folder, 0, nullptr, 0), 255);
  EXPECT_EQ(VpLastFault(), SIGSEGV);
}

TEST(MisbehavingPlugins, RegisterNormallyAndFaultInGetPictureAndGetPreview) {
  const struct {
    const char* kind;
    int signal;
  } cases[] = {{"abort", SIGABRT}, {"throw", VP_FAULT_EXCEPTION}, {"overflow", SIGSEGV}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    LoadedPlugin plugin(c.kind);
    ASSERT_TRUE(plugin.loaded());
    EXPECT_EQ(InfoText(plugin, 0), "00IN");
    EXPECT_EQ(InfoText(plugin, 2), std::string("*.") + c.kind);
    EXPECT_EQ(InfoText(plugin, 4), "");
    SpiPictureInfo info{};
    EXPECT_EQ(GetPictureInfo(plugin.picture_info(), "f", 0, 0, &info), 0);
    EXPECT_EQ(info.width, 1);
    HLOCAL a = nullptr, b = nullptr;
    EXPECT_EQ(GetPicture(plugin.picture(), "f", 0, 0, &a, &b, nullptr, 0), SPIBRIDGE_FAULT);
    EXPECT_EQ(VpLastFault(), c.signal);
    EXPECT_EQ(GetPreview(plugin.preview(), "f", 0, 0, &a, &b, nullptr, 0), SPIBRIDGE_FAULT);
  }
}

TEST(ExitPlugin, EndsTheProcessWithCode3InGetPicture) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto call_get_picture = [] {
    LoadedPlugin plugin("exit");
    HLOCAL a = nullptr, b = nullptr;
    GetPicture(plugin.picture(), "f", 0, 0, &a, &b, nullptr, 0);
  };
  EXPECT_EXIT(call_get_picture(), ::testing::ExitedWithCode(3), "");
}

TEST(NoInfoPlugin, LacksGetPluginInfoOnly) {
  LoadedPlugin plugin("noinfo");
  ASSERT_TRUE(plugin.loaded());
  EXPECT_EQ(plugin.plugin_info(), nullptr);
  EXPECT_NE(plugin.is_supported(), nullptr);
  EXPECT_NE(plugin.picture(), nullptr);
  char text[16];
  EXPECT_EQ(GetPluginInfo(plugin.plugin_info(), 1, text, sizeof text), SPIBRIDGE_NO_ENTRY);
}

TEST(GetFileFailsPlugin, CallerGetsTheHandleOrFileWrittenBeforeTheFailure) {
  LoadedPlugin plugin("getfile_fails");
  ASSERT_TRUE(plugin.loaded());
  HLOCAL slot = nullptr;
  EXPECT_EQ(GetFile(plugin.file(), "a.badget", 0, reinterpret_cast<char*>(&slot), 0x100, nullptr, 0),
            SPI_BROKEN_DATA);
  ASSERT_NE(LocalFlags(slot), LMEM_INVALID_HANDLE);
  EXPECT_EQ(std::string(static_cast<const char*>(LocalLock(slot)), LocalSize(slot)), "partial");
  LocalUnlock(slot);
  LocalFree(slot);

  spitest::TempDir dir;
  std::string folder = dir.path().string();
  EXPECT_EQ(GetFile(plugin.file(), "a.badget", 0, folder.data(), 0, nullptr, 0), SPI_BROKEN_DATA);
  EXPECT_EQ(spitest::ReadBytes(dir.File("member.txt")), "partial");
}

// The picture plug-in: a 3 x 2 picture whose rows come back bottom-up, BGR, padded to 12 bytes.
class PicturePlugin : public ::testing::Test {
 protected:
  const std::string rgb_ = "\x01\x02\x03\x04\x05\x06\x07\x08\x09"
                           "\x11\x12\x13\x14\x15\x16\x17\x18\x19";
  const std::string file_bytes_ = spitest::MakePicture(3, 2, rgb_);
  const std::string expected_bits_ = std::string("\x13\x12\x11\x16\x15\x14\x19\x18\x17\0\0\0", 12) +
                                     std::string("\x03\x02\x01\x06\x05\x04\x09\x08\x07\0\0\0", 12);
  LoadedPlugin plugin_{"picture"};
  spitest::TempDir dir_;

  // The handles are taken by reference: they are read only after the call has filled them.
  void ExpectPicture(int32_t result, const HLOCAL& info, const HLOCAL& bits) {
    ASSERT_EQ(result, SPI_OK);
    const auto* header = static_cast<const BITMAPINFOHEADER*>(LocalLock(info));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->biWidth, 3);
    EXPECT_EQ(header->biHeight, 2);
    EXPECT_EQ(header->biBitCount, 24);
    EXPECT_EQ(std::string(static_cast<const char*>(LocalLock(bits)), LocalSize(bits)), expected_bits_);
    LocalUnlock(info);
    LocalUnlock(bits);
    LocalFree(info);
    LocalFree(bits);
  }
};

TEST_F(PicturePlugin, AnswersItsInfoAndRecognisesItsFiles) {
  EXPECT_EQ(InfoText(plugin_, 0), "00IN");
  EXPECT_EQ(InfoText(plugin_, 2), "*.vtp");
  EXPECT_EQ(InfoText(plugin_, 4), "");
  const std::string good = dir_.File("p.vtp"), other = dir_.File("p.txt");
  spitest::WriteBytes(good, file_bytes_);
  spitest::WriteBytes(other, "text");
  EXPECT_EQ(IsSupported(plugin_.is_supported(), good.c_str(), 0), 1);
  EXPECT_EQ(IsSupported(plugin_.is_supported(), other.c_str(), 0), 0);
}

TEST_F(PicturePlugin, DecodesFromAFileAtAnOffsetAndFromMemory) {
  const std::string plain = dir_.File("p.vtp"), prefixed = dir_.File("q.vtp");
  spitest::WriteBytes(plain, file_bytes_);
  spitest::WriteBytes(prefixed, std::string(128, 'h') + file_bytes_);
  SpiPictureInfo info{};
  EXPECT_EQ(GetPictureInfo(plugin_.picture_info(), prefixed.c_str(), 0, 0, &info), SPI_UNKNOWN_FORMAT);
  EXPECT_EQ(GetPictureInfo(plugin_.picture_info(), prefixed.c_str(), 128, 0, &info), SPI_OK);
  EXPECT_EQ(info.width, 3);
  EXPECT_EQ(info.height, 2);
  EXPECT_EQ(info.color_depth, 24);
  HLOCAL a = nullptr, b = nullptr;
  ExpectPicture(GetPicture(plugin_.picture(), plain.c_str(), 0, 0, &a, &b, nullptr, 0), a, b);
  ExpectPicture(GetPreview(plugin_.preview(), prefixed.c_str(), 128, 0, &a, &b, nullptr, 0), a, b);
  const std::string image = spitest::Decimal(file_bytes_.data());
  ExpectPicture(GetPicture(plugin_.picture(), image.c_str(), static_cast<intptr_t>(file_bytes_.size()), 1, &a,
                           &b, nullptr, 0),
                a, b);
}

TEST_F(PicturePlugin, RefusesTruncatedAndOversizedPictures) {
  const std::string cases[] = {file_bytes_.substr(0, file_bytes_.size() - 1), spitest::MakePicture(0, 2, ""),
                               spitest::MakePicture(5000, 1, std::string(15000, 'a')), "VTPX"};
  for (const std::string& bytes : cases) {
    SpiPictureInfo info{};
    const std::string image = spitest::Decimal(bytes.data());
    EXPECT_EQ(GetPictureInfo(plugin_.picture_info(), image.c_str(), static_cast<intptr_t>(bytes.size()), 1,
                             &info),
              SPI_UNKNOWN_FORMAT);
  }
}

std::vector<std::pair<int32_t, int32_t>> g_progress;
int32_t g_stop_at = -1;
int32_t WINAPI RecordProgress(int32_t done, int32_t total, intptr_t user_value) {
  EXPECT_EQ(user_value, 42);
  g_progress.emplace_back(done, total);
  return done == g_stop_at;
}

TEST_F(PicturePlugin, ReportsProgressAndStopsWhenAsked) {
  const std::string image = spitest::Decimal(file_bytes_.data());
  const auto size = static_cast<intptr_t>(file_bytes_.size());
  HLOCAL a = nullptr, b = nullptr;
  g_progress.clear();
  g_stop_at = -1;
  ExpectPicture(GetPicture(plugin_.picture(), image.c_str(), size, 1, &a, &b, RecordProgress, 42), a, b);
  EXPECT_EQ(g_progress, (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {1, 2}, {2, 2}}));
  g_progress.clear();
  g_stop_at = 1;
  a = b = nullptr;
  EXPECT_EQ(GetPicture(plugin_.picture(), image.c_str(), size, 1, &a, &b, RecordProgress, 42), SPI_ABORTED);
  EXPECT_EQ(g_progress.size(), 2u);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
}

// The archive plug-in, on a file with a 128-byte header and on a memory image.
class ArchivePlugin : public ::testing::Test {
 protected:
  const std::string archive_ =
      spitest::MakeArchive({{"top.txt", "first member"}, {"sub/dir/Inner.BIN", std::string("\0\1\2", 3)}});
  LoadedPlugin plugin_{"archive"};
  spitest::TempDir dir_;

  std::vector<SpiFileInfo> List(const char* source, intptr_t len, uint32_t flag) {
    HLOCAL handle = nullptr;
    EXPECT_EQ(GetArchiveInfo(plugin_.archive_info(), source, len, flag, &handle), SPI_OK);
    const size_t count = LocalSize(handle) / sizeof(SpiFileInfo);
    const auto* records = static_cast<const SpiFileInfo*>(LocalLock(handle));
    std::vector<SpiFileInfo> list(records, records + count);
    LocalUnlock(handle);
    LocalFree(handle);
    return list;
  }

  std::string ExtractToMemory(const char* source, intptr_t len, uint32_t flag) {
    HLOCAL slot = nullptr;
    EXPECT_EQ(GetFile(plugin_.file(), source, len, reinterpret_cast<char*>(&slot), flag | SPI_DEST_MEMORY,
                      nullptr, 0),
              SPI_OK);
    std::string bytes(static_cast<const char*>(LocalLock(slot)), LocalSize(slot));
    LocalUnlock(slot);
    LocalFree(slot);
    return bytes;
  }
};

TEST_F(ArchivePlugin, ListsEveryMemberAndEndsTheListWithAnEmptyRecord) {
  const std::string name = dir_.File("a.vta");
  spitest::WriteBytes(name, std::string(128, 'h') + archive_);
  const std::vector<SpiFileInfo> list = List(name.c_str(), 128, 0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_STREQ(reinterpret_cast<const char*>(list[0].method), "STORE");
  EXPECT_STREQ(list[0].path, "");
  EXPECT_STREQ(list[0].filename, "top.txt");
  EXPECT_EQ(list[0].original_size, 12u);
  EXPECT_EQ(list[0].position, 128u + 4u);
  EXPECT_STREQ(list[1].path, "sub/dir/");
  EXPECT_STREQ(list[1].filename, "Inner.BIN");
  EXPECT_EQ(list[2].method[0], 0);
  EXPECT_EQ(InfoText(plugin_, 0), "00AM");
}

TEST_F(ArchivePlugin, ExtractsFromAFileByPositionToMemoryAndToAFolder) {
  const std::string name = dir_.File("a.vta");
  spitest::WriteBytes(name, std::string(128, 'h') + archive_);
  const std::vector<SpiFileInfo> list = List(name.c_str(), 128, 0);
  EXPECT_EQ(ExtractToMemory(name.c_str(), list[1].position, 0), std::string("\0\1\2", 3));
  std::string folder = dir_.path().string();
  EXPECT_EQ(GetFile(plugin_.file(), name.c_str(), list[0].position, folder.data(), 0, nullptr, 0), SPI_OK);
  EXPECT_EQ(spitest::ReadBytes(dir_.File("top.txt")), "first member");
}

TEST_F(ArchivePlugin, ExtractsFromAMemoryImageAtTheMembersPosition) {
  const std::string image = spitest::Decimal(archive_.data());
  const std::vector<SpiFileInfo> list = List(image.c_str(), static_cast<intptr_t>(archive_.size()), 1);
  const std::string member = spitest::Decimal(archive_.data() + list[0].position);
  EXPECT_EQ(ExtractToMemory(member.c_str(), list[0].compressed_size, 1), "first member");
}

TEST_F(ArchivePlugin, FindsAMemberByItsJoinedName) {
  const std::string name = dir_.File("a.vta");
  spitest::WriteBytes(name, archive_);
  SpiFileInfo info{};
  EXPECT_EQ(GetFileInfo(plugin_.file_info(), name.c_str(), 0, "sub/dir/Inner.BIN", 0, &info), SPI_OK);
  EXPECT_STREQ(info.filename, "Inner.BIN");
  EXPECT_NE(GetFileInfo(plugin_.file_info(), name.c_str(), 0, "SUB/DIR/inner.bin", 0, &info), SPI_OK);
  EXPECT_EQ(GetFileInfo(plugin_.file_info(), name.c_str(), 0, "SUB/DIR/inner.bin", SPI_IGNORE_CASE, &info), SPI_OK);
}

TEST_F(ArchivePlugin, RefusesMembersThatWouldLeaveTheFolderOrOverrunTheData) {
  const std::string cases[] = {spitest::MakeArchive({{"sub/..", "x"}}), spitest::MakeArchive({{"", "x"}}),
                               archive_.substr(0, archive_.size() - 1), spitest::MakeArchive({{"a/", "x"}})};
  for (const std::string& bytes : cases) {
    HLOCAL handle = nullptr;
    const std::string image = spitest::Decimal(bytes.data());
    EXPECT_EQ(GetArchiveInfo(plugin_.archive_info(), image.c_str(), static_cast<intptr_t>(bytes.size()), 1,
                             &handle),
              SPI_UNKNOWN_FORMAT);
  }
}

}  // namespace
