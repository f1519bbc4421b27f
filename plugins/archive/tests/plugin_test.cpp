// The archive plug-in through its exported entry points, as the viewer calls them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_archives.h"

using namespace archive_test;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kToMemory = SPI_DEST_MEMORY;
constexpr uint32_t kMemoryToMemory = SPI_DEST_MEMORY | SPI_SOURCE_MEMORY;

class ArchivePluginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(plugin.module && plugin.GetFile) << "archive.spi not loadable"; }

  std::vector<SpiFileInfo> listed(const std::string& archive) {
    int result = -100;
    auto members = plugin.list(archive, result);
    EXPECT_EQ(result, SPI_OK) << archive;
    return members;
  }

  // GetFile from a file source into memory; the SPI result in `result`.
  std::string extractToMemory(const std::string& archive, uint32_t position, int& result,
                              SpiProgressCallback progress = nullptr, intptr_t user = 0) {
    HLOCAL block = reinterpret_cast<HLOCAL>(1);
    result = plugin.GetFile(archive.c_str(), position, reinterpret_cast<char*>(&block), kToMemory, progress, user);
    if (result != SPI_OK) {
      EXPECT_EQ(block, nullptr) << "no handle after a failure";
    }
    return takeBlock(block);
  }

  ArchivePlugin plugin;
};

struct ListedLine {
  std::string name;
  uint32_t original;
  uint32_t compressed;
  std::string method;
};

// The expected contents, from the listing that unzip -v or lhasa v wrote beside the archive.
std::vector<ListedLine> expectedListing(const std::string& archive) {
  std::istringstream text(readBytes(archive + ".listing.txt"));
  std::vector<ListedLine> lines;
  std::string line;
  const bool lzh = archive.ends_with(".lzh");
  while (std::getline(text, line)) {
    std::istringstream fields(line);
    ListedLine entry;
    std::string skip;
    if (lzh && line.starts_with("[generic]")) {
      fields >> skip >> entry.compressed >> entry.original >> skip >> entry.method >> skip >> skip >> skip >>
          skip >> entry.name;
      lines.push_back(entry);
    } else if (!lzh && line.find("Defl:") != std::string::npos) {
      fields >> entry.original >> skip >> entry.compressed >> skip >> skip >> skip >> skip >> entry.name;
      entry.method = "deflate";
      lines.push_back(entry);
    }
  }
  return lines;
}

// Members of the fixture archives that are copies of fixture files.
struct CopiedMember {
  const char* archive;
  const char* member;
  const char* original;
};
const CopiedMember kCopies[] = {
    {"archives/fixtures.zip", "sixel-snake.jpg", "jpeg/sixel-snake-600x450.jpg"},
    {"archives/fixtures.zip", "afl-not_kitty.bmp", "bmp/afl-not_kitty.bmp"},
    {"archives/fixtures.zip", "sub/skimage-chelsea.png", "png/skimage-chelsea.png"},
    {"archives/fixtures.zip", "sub/go-video-005.gray.gif", "gif/go-video-005.gray.gif"},
    {"archives/fixtures.lzh", "sixel-egret.jpg", "jpeg/sixel-egret-600x450.jpg"},
    {"archives/fixtures.lzh", "sdl2image-palette.bmp", "bmp/sdl2image-palette.bmp"},
    {"archives/fixtures.lzh", "sub/chelsea-451x300.bmp", "bmp24/chelsea-451x300.bmp"},
};

const SpiFileInfo* byName(const std::vector<SpiFileInfo>& members, const std::string& name) {
  for (const SpiFileInfo& member : members) {
    if (joined(member) == name) return &member;
  }
  return nullptr;
}

struct ProgressLog {
  std::vector<std::pair<int32_t, int32_t>> calls;
  int32_t stop_after = -1;  // answer "stop" from this call on; -1 never
};

int32_t WINAPI recordProgress(int32_t done, int32_t total, intptr_t user) {
  auto* log = reinterpret_cast<ProgressLog*>(user);
  log->calls.emplace_back(done, total);
  return log->stop_after >= 0 && static_cast<int32_t>(log->calls.size()) > log->stop_after ? 1 : 0;
}

std::vector<std::string> filesUnder(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    found.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

TEST_F(ArchivePluginTest, AnswersInfoNumbersAndCutsToTheBuffer) {
  char text[512];
  ASSERT_EQ(plugin.GetPluginInfo(0, text, sizeof text), 4);
  EXPECT_STREQ(text, "00AM");
  ASSERT_GT(plugin.GetPluginInfo(1, text, sizeof text), 0);
  EXPECT_NE(std::string(text).find("65536"), std::string::npos) << "the product name states the limits";
  std::string patterns;
  for (int n = 2; plugin.GetPluginInfo(n, text, sizeof text) > 0; n += 2) {
    patterns += std::string(text) + ";";
    EXPECT_GT(plugin.GetPluginInfo(n + 1, text, sizeof text), 0) << "pattern " << n << " has a description";
  }
  for (const char* pattern : {"*.zip;", "*.lzh;", "*.7z;", "*.tar;", "*.tgz;", "*.tar.bz2;", "*.cab;", "*.rar;",
                              "*.cbz;", "*.cbr;", "*.cb7;", "*.cbt;"}) {
    EXPECT_NE(patterns.find(pattern), std::string::npos) << pattern;
  }
  EXPECT_EQ(plugin.GetPluginInfo(3, text, 4), 3);
  EXPECT_STREQ(text, "ZIP");
  EXPECT_EQ(plugin.GetPluginInfo(-1, text, sizeof text), 0);
  EXPECT_EQ(plugin.GetPluginInfo(0, text, 0), 0);
}

TEST_F(ArchivePluginTest, RecognisesArchivesByTheirHead) {
  ScratchFolder scratch;
  const std::vector<Member> one{{"a.txt", "a"}};
  struct Case {
    std::string file;
    std::string format, filter;
    bool supported;
  };
  const std::vector<Case> made{
      {"t.7z", "7zip", "", true},          {"t.tar", "ustar", "", true},
      {"t.tar.gz", "ustar", "gzip", true}, {"t.tar.xz", "ustar", "xz", true},
      {"T.TBZ2", "ustar", "bzip2", true},  {"plain.gz", "ustar", "gzip", false},
  };
  for (const Case& c : made) {
    writeArchive(scratch.path / c.file, c.format, c.filter, one);
    const std::string head = readBytes(scratch.path / c.file) + std::string(2048, '\0');
    EXPECT_EQ(plugin.IsSupported((scratch.path / c.file).c_str(), const_cast<char*>(head.data())), c.supported)
        << c.file;
  }
  const std::vector<std::pair<std::string, bool>> heads{
      {std::string("MSCF\0\0\0\0", 8), true},
      {std::string("Rar!\x1A\x07\x00", 7), true},
      {std::string("Rar!\x1A\x07\x01\x00", 8), true},
      {std::string(128, 'm') + readBytes(fixture("archives/fixtures.lzh")).substr(0, 64), true},
      {readBytes(fixture("png/skimage-chelsea.png")).substr(0, 2048), false},
      {std::string(2048, '\0'), false},
  };
  for (const auto& [bytes, supported] : heads) {
    std::string head = bytes;
    head.resize(2048, '\0');
    EXPECT_EQ(plugin.IsSupported("any.bin", head.data()), supported) << bytes.substr(0, 8);
  }
  // Without a head buffer the plug-in reads the file itself.
  EXPECT_EQ(plugin.IsSupported(fixture("archives/fixtures.zip").c_str(), nullptr), 1);
  EXPECT_EQ(plugin.IsSupported(fixture("archives/fixtures.lzh").c_str(), nullptr), 1);
  EXPECT_EQ(plugin.IsSupported((scratch.path / "missing.zip").c_str(), nullptr), 0);
}

TEST_F(ArchivePluginTest, ListsTheFixtureArchivesAsTheirListingsSay) {
  for (const char* name : {"archives/fixtures.zip", "archives/fixtures.lzh"}) {
    const std::string archive = fixture(name);
    auto expected = expectedListing(archive);
    const auto members = listed(archive);
    ASSERT_EQ(members.size(), expected.size()) << name;
    ASSERT_GE(expected.size(), 4u);
    // libarchive does not show where a ZIP member's data ends: its stored size stays 0.
    if (!std::string(name).ends_with(".lzh")) {
      for (ListedLine& line : expected) line.compressed = 0;
    }
    for (size_t i = 0; i < members.size(); ++i) {
      SCOPED_TRACE(expected[i].name);
      EXPECT_EQ(joined(members[i]), expected[i].name);
      EXPECT_EQ(members[i].original_size, expected[i].original);
      EXPECT_EQ(members[i].compressed_size, expected[i].compressed);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(members[i].method)), expected[i].method);
      EXPECT_GT(members[i].timestamp, 1700000000u);
    }
    for (const SpiFileInfo& member : members) {
      EXPECT_STREQ(member.path, joined(member).starts_with("sub/") ? "sub" : "") << joined(member);
    }
  }
}

TEST_F(ArchivePluginTest, ExtractsEveryCopiedMemberByteForByteOnEveryRoad) {
  ScratchFolder scratch;
  for (const CopiedMember& copy : kCopies) {
    SCOPED_TRACE(copy.member);
    const std::string archive = fixture(copy.archive);
    const std::string original = readBytes(fixture(copy.original));
    ASSERT_FALSE(original.empty());
    const auto members = listed(archive);
    const SpiFileInfo* member = byName(members, copy.member);
    ASSERT_NE(member, nullptr);

    int result = -100;
    EXPECT_EQ(extractToMemory(archive, member->position, result), original);
    EXPECT_EQ(result, SPI_OK);

    std::string folder = scratch.path.string() + "/";
    ASSERT_EQ(plugin.GetFile(archive.c_str(), member->position, folder.data(), SPI_DEST_FOLDER, nullptr, 0), SPI_OK);
    EXPECT_EQ(readBytes(scratch.path / member->filename), original);

    // The memory road: the image in a fixed block, the member at image + position.
    MemoryImage image(readBytes(archive));
    HLOCAL list = nullptr;
    ASSERT_EQ(plugin.GetArchiveInfo(image.data, static_cast<intptr_t>(image.size), SPI_SOURCE_MEMORY, &list), SPI_OK);
    EXPECT_EQ(LocalSize(list), (members.size() + 1) * sizeof(SpiFileInfo));
    LocalFree(list);
    HLOCAL block = nullptr;
    ASSERT_EQ(plugin.GetFile(image.data + member->position, member->compressed_size, reinterpret_cast<char*>(&block),
                             kMemoryToMemory, nullptr, 0),
              SPI_OK);
    EXPECT_EQ(takeBlock(block), original);
  }
  // The text file has no copy elsewhere, but both archives hold the same one.
  int zip_result = -100, lzh_result = -100;
  const auto zip_members = listed(fixture("archives/fixtures.zip"));
  const auto lzh_members = listed(fixture("archives/fixtures.lzh"));
  const std::string zip_text =
      extractToMemory(fixture("archives/fixtures.zip"), byName(zip_members, "readme.txt")->position, zip_result);
  const std::string lzh_text =
      extractToMemory(fixture("archives/fixtures.lzh"), byName(lzh_members, "readme.txt")->position, lzh_result);
  EXPECT_EQ(zip_text.size(), 227u);
  EXPECT_EQ(zip_text, lzh_text);
}

TEST_F(ArchivePluginTest, ReadsEveryFormatLibarchiveCanWrite) {
  ScratchFolder scratch;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  const std::vector<Member> members{{"a.txt", "alpha"}, {"d/", "", Kind::Folder}, {"d/big.bin", big}, {"empty", ""}};
  const std::pair<const char*, const char*> formats[] = {
      {"7zip", ""}, {"zip", ""}, {"ustar", "gzip"}, {"ustar", "bzip2"}, {"ustar", "xz"}, {"pax", ""}, {"gnutar", "lzma"},
  };
  for (const auto& [format, filter] : formats) {
    SCOPED_TRACE(std::string(format) + "+" + filter);
    const fs::path archive = scratch.path / (std::string(format) + filter);
    writeArchive(archive, format, filter, members);
    const auto listed_members = listed(archive.string());
    ASSERT_EQ(listed_members.size(), 3u);
    for (const SpiFileInfo& member : listed_members) {
      const std::string& expected = joined(member) == "a.txt" ? members[0].data
                                    : joined(member) == "d/big.bin" ? big : members[3].data;
      EXPECT_EQ(member.original_size, expected.size()) << joined(member);
      int result = -100;
      EXPECT_EQ(extractToMemory(archive.string(), member.position, result), expected) << joined(member);
      EXPECT_EQ(result, SPI_OK);
    }
  }
}

TEST_F(ArchivePluginTest, ReadsAnArchiveBehindAHeader) {
  ScratchFolder scratch;
  const fs::path plain = scratch.path / "plain.tar";
  writeArchive(plain, "ustar", "", {{"x.txt", "behind"}});
  const fs::path headed = scratch.path / "headed.tar";
  writeBytes(headed, std::string(128, 'h') + readBytes(plain));
  HLOCAL list = nullptr;
  EXPECT_NE(plugin.GetArchiveInfo(headed.c_str(), 0, SPI_SOURCE_FILE, &list), SPI_OK);
  ASSERT_EQ(plugin.GetArchiveInfo(headed.c_str(), 128, SPI_SOURCE_FILE, &list), SPI_OK);
  const auto* first = static_cast<const SpiFileInfo*>(LocalLock(list));
  const uint32_t position = first->position;
  LocalFree(list);
  int result = -100;
  EXPECT_EQ(extractToMemory(headed.string(), position, result), "behind");
  EXPECT_EQ(result, SPI_OK);
}

TEST_F(ArchivePluginTest, FindsMembersByJoinedNameOrName) {
  const std::string zip = fixture("archives/fixtures.zip");
  MemoryImage image(readBytes(zip));
  struct Case {
    const char* wanted;
    uint32_t flag;
    const char* found;  // nullptr: not found
  };
  const Case cases[] = {
      {"sub/skimage-chelsea.png", 0, "sub/skimage-chelsea.png"},
      {"sub\\skimage-chelsea.png", 0, "sub/skimage-chelsea.png"},
      {"skimage-chelsea.png", 0, "sub/skimage-chelsea.png"},
      {"SUB/SKIMAGE-Chelsea.PNG", SPI_IGNORE_CASE, "sub/skimage-chelsea.png"},
      {"SUB/SKIMAGE-Chelsea.PNG", 0, nullptr},
      {"readme.txt", SPI_IGNORE_CASE | 0x7, "readme.txt"},
      {"sub/readme.txt", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    SpiFileInfo info{};
    const bool memory = (c.flag & SPI_SOURCE_MASK) != 0;
    const int result = memory ? plugin.GetFileInfo(image.data, static_cast<intptr_t>(image.size), c.wanted, c.flag, &info)
                              : plugin.GetFileInfo(zip.c_str(), 0, c.wanted, c.flag, &info);
    if (c.found) {
      ASSERT_EQ(result, SPI_OK);
      EXPECT_EQ(joined(info), c.found);
      EXPECT_EQ(info.original_size, byName(listed(zip), c.found)->original_size);
    } else {
      EXPECT_NE(result, SPI_OK);
    }
  }
}

TEST_F(ArchivePluginTest, HostileMembersNeverWriteOutsideTheFolder) {
  const std::vector<Member> hostile{
      {"../evil.txt", "evil"},
      {"/abs/x.txt", "abs"},
      {"a/../../b.txt", "bb"},
      {"link", "../outside/victim.txt", Kind::Symlink},
      {"dir/", "", Kind::Folder},
      {"hard", "../outside/victim.txt", Kind::Hardlink},  // ZIP has no hard links
      {"ok/victim.txt", "good"},
  };
  for (const char* format : {"zip", "ustar"}) {
    SCOPED_TRACE(format);
    ScratchFolder scratch;
    const fs::path archive = scratch.path / "hostile.bin";
    const fs::path dest = scratch.path / "dest";
    const fs::path outside = scratch.path / "outside";
    fs::create_directories(dest);
    fs::create_directories(outside);
    writeBytes(outside / "victim.txt", "untouched");
    // A link already in the folder under a member's name is replaced, not followed.
    fs::create_symlink(outside / "victim.txt", dest / "victim.txt");
    std::vector<Member> members_written = hostile;
    if (std::string(format) == "zip") members_written.erase(members_written.begin() + 5);
    writeArchive(archive, format, "", members_written);

    const auto members = listed(archive.string());
    std::vector<std::string> names;
    for (const SpiFileInfo& member : members) names.push_back(joined(member));
    EXPECT_EQ(names, (std::vector<std::string>{"evil.txt", "abs/x.txt", "b.txt", "ok/victim.txt"}));

    for (const SpiFileInfo& member : members) {
      std::string folder = dest.string();
      EXPECT_EQ(plugin.GetFile(archive.c_str(), member.position, folder.data(), SPI_DEST_FOLDER, nullptr, 0), SPI_OK);
    }
    for (uint32_t link_position = 3; link_position + 1 < members_written.size(); ++link_position) {
      std::string folder = dest.string();
      EXPECT_NE(plugin.GetFile(archive.c_str(), link_position, folder.data(), SPI_DEST_FOLDER, nullptr, 0), SPI_OK);
    }
    EXPECT_EQ(filesUnder(dest), (std::vector<std::string>{"b.txt", "evil.txt", "victim.txt", "x.txt"}));
    EXPECT_FALSE(fs::is_symlink(dest / "victim.txt"));
    EXPECT_EQ(readBytes(dest / "victim.txt"), "good");
    EXPECT_EQ(filesUnder(outside), std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(readBytes(outside / "victim.txt"), "untouched");
    EXPECT_EQ(filesUnder(scratch.path),
              (std::vector<std::string>{"dest", "dest/b.txt", "dest/evil.txt", "dest/victim.txt", "dest/x.txt",
                                        "hostile.bin", "outside", "outside/victim.txt"}));
  }
}

TEST_F(ArchivePluginTest, DecodesLegacyJapaneseNames) {
  ScratchFolder scratch;
  const fs::path archive = scratch.path / "cp932.zip";
  // "日本/画像.txt" in CP932, as old Japanese archivers wrote names.
  writeArchive(archive, "zip", "", {{"\x93\xfa\x96\x7b/\x89\xe6\x91\x9c.txt", "nihon"}});
  const auto members = listed(archive.string());
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(joined(members[0]), "日本/画像.txt");

  SpiFileInfo info{};
  EXPECT_EQ(plugin.GetFileInfo(archive.c_str(), 0, "日本/画像.txt", 0, &info), SPI_OK);
  std::string folder = scratch.path.string();
  ASSERT_EQ(plugin.GetFile(archive.c_str(), members[0].position, folder.data(), SPI_DEST_FOLDER, nullptr, 0), SPI_OK);
  EXPECT_EQ(readBytes(scratch.path / "画像.txt"), "nihon");
}

TEST_F(ArchivePluginTest, NamesDoNotDependOnTheProcessLocale) {
  ScratchFolder scratch;
  const fs::path utf8 = scratch.path / "utf8.zip";
  const fs::path cp932 = scratch.path / "cp932.zip";
  const fs::path tar = scratch.path / "utf8.tar";
  writeArchive(utf8, "zip", "", {{"日本/画像.txt", "u"}, {"plain.txt", "p"}}, true);
  writeArchive(cp932, "zip", "", {{"\x93\xfa\x96\x7b/\x89\xe6\x91\x9c.txt", "c"}});
  writeArchive(tar, "pax", "", {{"写真.jpg", "t"}}, true);
  // What a host sees after setlocale(LC_ALL, "") with LANG set: one name a line, then what
  // GetFileInfo says about the UTF-8 name.
  const auto listingUnder = [&](const char* lang) {
    return inChild([&] {
      setenv("LANG", lang, 1);
      unsetenv("LC_ALL");
      unsetenv("LC_CTYPE");
      setlocale(LC_ALL, "");
      std::string text;
      for (const fs::path& archive : {utf8, cp932, tar}) {
        int result = -100;
        for (const SpiFileInfo& member : plugin.list(archive.string(), result)) text += joined(member) + "\n";
        text += "result " + std::to_string(result) + "\n";
      }
      SpiFileInfo info{};
      text += "info " + std::to_string(plugin.GetFileInfo(utf8.c_str(), 0, "日本/画像.txt", 0, &info));
      return text;
    });
  };
  const std::string expected =
      "日本/画像.txt\nplain.txt\nresult 0\n日本/画像.txt\nresult 0\n写真.jpg\nresult 0\ninfo 0";
  // ja_JP.UTF-8 is not installed on the build machines: setlocale fails and the process stays in C.
  for (const char* lang : {"C", "C.UTF-8", "ja_JP.UTF-8"}) {
    EXPECT_EQ(listingUnder(lang), expected) << "LANG=" << lang;
  }
}

TEST_F(ArchivePluginTest, ReportsProgressAndStopsWhenAsked) {
  const std::string zip = fixture("archives/fixtures.zip");
  const SpiFileInfo* member = nullptr;
  const auto members = listed(zip);
  member = byName(members, "sub/skimage-chelsea.png");
  ASSERT_NE(member, nullptr);

  ProgressLog log;
  int result = -100;
  const std::string bytes = extractToMemory(zip, member->position, result, recordProgress, reinterpret_cast<intptr_t>(&log));
  ASSERT_EQ(result, SPI_OK);
  ASSERT_GE(log.calls.size(), 2u);
  EXPECT_EQ(log.calls.front(), std::make_pair(0, static_cast<int32_t>(bytes.size())));
  EXPECT_EQ(log.calls.back(), std::make_pair(static_cast<int32_t>(bytes.size()), static_cast<int32_t>(bytes.size())));

  for (int32_t stop_after : {0, 1}) {
    SCOPED_TRACE(stop_after);
    ProgressLog stopping{{}, stop_after};
    extractToMemory(zip, member->position, result, recordProgress, reinterpret_cast<intptr_t>(&stopping));
    EXPECT_EQ(result, SPI_ABORTED);
    EXPECT_EQ(stopping.calls.size(), static_cast<size_t>(stop_after + 1)) << "no call after the stop";

    ScratchFolder scratch;
    std::string folder = scratch.path.string();
    ProgressLog stopping_folder{{}, stop_after};
    EXPECT_EQ(plugin.GetFile(zip.c_str(), member->position, folder.data(), SPI_DEST_FOLDER, recordProgress,
                             reinterpret_cast<intptr_t>(&stopping_folder)),
              SPI_ABORTED);
    EXPECT_TRUE(filesUnder(scratch.path).empty()) << "a cancelled extraction leaves nothing";
  }
}

TEST_F(ArchivePluginTest, BrokenArchivesGiveErrorsNotCrashes) {
  ScratchFolder scratch;
  const std::string zip = readBytes(fixture("archives/fixtures.zip"));
  const std::string lzh = readBytes(fixture("archives/fixtures.lzh"));
  std::string flipped = zip;
  for (size_t i = 2000; i < 3000; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
  const std::vector<std::pair<std::string, std::string>> broken{
      {"empty", ""},
      {"noise", std::string(4096, '\x7F')},
      {"zip-half", zip.substr(0, zip.size() / 2)},
      {"zip-head", zip.substr(0, 40)},
      {"lzh-half", lzh.substr(0, lzh.size() / 2)},
      {"lzh-head", lzh.substr(0, 30)},
      {"zip-flipped", flipped},
  };
  for (const auto& [name, bytes] : broken) {
    SCOPED_TRACE(name);
    const fs::path path = scratch.path / name;
    writeBytes(path, bytes);
    int listed_result = -100;
    const auto members = plugin.list(path.string(), listed_result);
    if (listed_result != SPI_OK) {
      EXPECT_TRUE(members.empty());
      continue;
    }
    // A damaged member of a readable listing fails when it is extracted.
    int failures = 0;
    for (const SpiFileInfo& member : members) {
      int result = -100;
      extractToMemory(path.string(), member.position, result);
      failures += result != SPI_OK;
    }
    EXPECT_GT(failures, 0);
  }
  int missing = -100;
  plugin.list((scratch.path / "missing.zip").string(), missing);
  EXPECT_EQ(missing, SPI_FILE_READ_ERROR);
  HLOCAL block = nullptr;
  EXPECT_EQ(plugin.GetFile(nullptr, 0, reinterpret_cast<char*>(&block), kMemoryToMemory, nullptr, 0), SPI_FILE_READ_ERROR);
  char not_a_block[16] = {};
  EXPECT_EQ(plugin.GetFile(not_a_block, 0, reinterpret_cast<char*>(&block), kMemoryToMemory, nullptr, 0), SPI_MEMORY_ERROR);
}

TEST_F(ArchivePluginTest, AFileWithoutMembersIsNoArchive) {
  ScratchFolder scratch;
  writeBytes(scratch.path / "zeros.zip", std::string(4096, '\0'));
  writeArchive(scratch.path / "empty.zip", "zip", "", {});
  writeArchive(scratch.path / "empty.tar", "ustar", "", {});
  writeArchive(scratch.path / "no-files.tar", "ustar", "", {{"d/", "", Kind::Folder}, {"l", "d", Kind::Symlink}});
  for (const char* name : {"zeros.zip", "empty.zip", "empty.tar", "no-files.tar"}) {
    SCOPED_TRACE(name);
    const fs::path path = scratch.path / name;
    EXPECT_EQ(plugin.IsSupported(path.c_str(), nullptr), std::string(name) == "no-files.tar");
    for (intptr_t offset : {0, 128}) {
      HLOCAL list = reinterpret_cast<HLOCAL>(1);
      EXPECT_NE(plugin.GetArchiveInfo(path.c_str(), offset, SPI_SOURCE_FILE, &list), SPI_OK) << offset;
      EXPECT_EQ(list, nullptr);
    }
    MemoryImage image(readBytes(path));
    HLOCAL list = nullptr;
    EXPECT_EQ(plugin.GetArchiveInfo(image.data, static_cast<intptr_t>(image.size), SPI_SOURCE_MEMORY, &list),
              SPI_UNKNOWN_FORMAT);
    EXPECT_EQ(list, nullptr);
  }
}

namespace {

// A ustar header for a regular file of `size` bytes, whatever follows it.
std::string tarHeader(const std::string& name, uint64_t size) {
  std::string header(512, '\0');
  const auto put = [&](size_t offset, const std::string& text) { header.replace(offset, text.size(), text); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  char octal[16];
  std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
  put(124, octal);
  put(136, "14533075400");
  put(148, "        ");
  put(156, "0");
  put(257, std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(octal, sizeof octal, "%06o", sum);
  put(148, std::string(octal, 7) + " ");
  return header;
}

}  // namespace

TEST_F(ArchivePluginTest, LimitsBoundWhatAHostileArchiveCanClaim) {
  ScratchFolder scratch;
  // A member that claims more than a memory block may hold is refused before any allocation;
  // to a folder it is read, found short, and leaves no file.
  const fs::path bomb = scratch.path / "bomb.tar";
  writeBytes(bomb, tarHeader("big.bin", (uint64_t{1} << 30) + 1) + std::string(4096, 'x'));
  int result = -100;
  extractToMemory(bomb.string(), 0, result);
  EXPECT_EQ(result, SPI_NO_MEMORY);
  const fs::path dest = scratch.path / "dest";
  fs::create_directories(dest);
  std::string folder = dest.string();
  EXPECT_EQ(plugin.GetFile(bomb.c_str(), 0, folder.data(), SPI_DEST_FOLDER, nullptr, 0), SPI_BROKEN_DATA);
  EXPECT_TRUE(filesUnder(dest).empty());

  // One entry more than the listing takes.
  std::string many;
  for (int i = 0; i <= 65536; ++i) many += tarHeader("f" + std::to_string(i), 0);
  many += std::string(1024, '\0');
  const fs::path crowded = scratch.path / "crowded.tar";
  writeBytes(crowded, many);
  plugin.list(crowded.string(), result);
  EXPECT_EQ(result, SPI_NO_MEMORY);
  writeBytes(crowded, many.substr(512) );
  EXPECT_EQ(plugin.list(crowded.string(), result).size(), 65536u);
  EXPECT_EQ(result, SPI_OK);
}

namespace {

// Members "m<i>.txt" holding "member <i>" and a tail that makes each one's bytes differ.
std::vector<Member> numberedMembers(int count, const std::string& tail = "") {
  std::vector<Member> members;
  for (int i = 0; i < count; ++i) members.push_back({"m" + std::to_string(i) + ".txt", "member " + std::to_string(i) + tail});
  return members;
}

// Bytes this process has read through system calls so far.
uint64_t bytesReadByProcess() {
  std::istringstream io(readBytes("/proc/self/io"));
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

}  // namespace

TEST_F(ArchivePluginTest, MembersTakenInTheirOrderAreReadInOnePass) {
  ScratchFolder scratch;
  for (const char* format : {"ustar", "zip"}) {
    SCOPED_TRACE(format);
    const fs::path archive = scratch.path / (std::string("many.") + format);
    writeArchive(archive, format, "", numberedMembers(500, std::string(600, '.')));
    const auto members = listed(archive.string());
    ASSERT_EQ(members.size(), 500u);
    const uint64_t before = bytesReadByProcess();
    for (size_t i = 0; i < members.size(); ++i) {
      int result = -100;
      ASSERT_EQ(extractToMemory(archive.string(), members[i].position, result),
                "member " + std::to_string(i) + std::string(600, '.'));
    }
    // Read from the start for every member, the 500 members would cost some 250 archives.
    EXPECT_LT(bytesReadByProcess() - before, 4 * fs::file_size(archive) + (1u << 20));
  }
}

TEST_F(ArchivePluginTest, AnyOrderOfExtractionGivesEachMemberItsOwnBytes) {
  ScratchFolder scratch;
  const fs::path first = scratch.path / "first.zip";
  const fs::path second = scratch.path / "second.tar";
  writeArchive(first, "zip", "", numberedMembers(6, " of first"));
  writeArchive(second, "ustar", "", numberedMembers(6, " of second"));
  struct Step {
    const fs::path* archive;
    uint32_t position;
  };
  const std::vector<std::vector<Step>> orders{
      {{&first, 5}, {&first, 1}, {&first, 1}, {&first, 0}, {&first, 4}},
      {{&first, 1}, {&second, 2}, {&first, 3}, {&second, 0}, {&second, 5}, {&first, 2}},
  };
  for (const auto& order : orders) {
    for (const Step& step : order) {
      SCOPED_TRACE(step.archive->filename().string() + " " + std::to_string(step.position));
      int result = -100;
      const std::string tail = step.archive == &first ? " of first" : " of second";
      EXPECT_EQ(extractToMemory(step.archive->string(), step.position, result),
                "member " + std::to_string(step.position) + tail);
    }
  }
  // A cancelled member leaves no reader behind that the next call could trip over.
  ProgressLog stopping{{}, 0};
  int result = -100;
  extractToMemory(first.string(), 2, result, recordProgress, reinterpret_cast<intptr_t>(&stopping));
  EXPECT_EQ(result, SPI_ABORTED);
  EXPECT_EQ(extractToMemory(first.string(), 3, result), "member 3 of first");
}

TEST_F(ArchivePluginTest, AnArchiveChangedBetweenCallsIsReadAnew) {
  ScratchFolder scratch;
  const fs::path archive = scratch.path / "changing.tar";
  const fs::path other = scratch.path / "other.tar";
  writeArchive(archive, "ustar", "", numberedMembers(4, " old"));
  writeArchive(other, "ustar", "", numberedMembers(4, " new"));
  int result = -100;
  ASSERT_EQ(extractToMemory(archive.string(), 1, result), "member 1 old");
  // Replaced under the same name (another file), then rewritten in place (the same file).
  fs::rename(other, archive);
  EXPECT_EQ(extractToMemory(archive.string(), 2, result), "member 2 new");
  std::string bytes = readBytes(archive);
  const size_t found = bytes.find("member 3 new");
  ASSERT_NE(found, std::string::npos);
  bytes.replace(found, 12, "member 3 NEW");
  {
    std::fstream in_place(archive, std::ios::in | std::ios::out | std::ios::binary);
    in_place.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
  utimensat(AT_FDCWD, archive.c_str(), later, 0);  // in case the clock did not move
  EXPECT_EQ(extractToMemory(archive.string(), 3, result), "member 3 NEW");
}

TEST_F(ArchivePluginTest, ThreadsExtractingTogetherEachGetTheirMembers) {
  ScratchFolder scratch;
  const fs::path archive = scratch.path / "shared.zip";
  writeArchive(archive, "zip", "", numberedMembers(200, std::string(300, '-')));
  const auto members = listed(archive.string());
  ASSERT_EQ(members.size(), 200u);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (size_t i = 0; i < members.size(); ++i) {
        HLOCAL block = nullptr;
        const int result = plugin.GetFile(archive.c_str(), members[i].position, reinterpret_cast<char*>(&block),
                                          kToMemory, nullptr, 0);
        const std::string bytes = takeBlock(block);
        if (result != SPI_OK || bytes != "member " + std::to_string(i) + std::string(300, '-')) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ArchivePluginTest, OpensComicBooksOfEveryKindLibarchiveCanWriteInTheirOwnOrder) {
  ScratchFolder scratch;
  // Pages stored out of name order: the archive's order is kept.
  const std::vector<Member> pages{{"page10.png", "ten"}, {"page02.png", "two"}, {"page01.png", "one"}};
  const std::pair<const char*, const char*> kinds[] = {{"book.cbz", "zip"}, {"book.cb7", "7zip"}, {"book.cbt", "ustar"}};
  for (const auto& [name, format] : kinds) {
    SCOPED_TRACE(name);
    const fs::path book = scratch.path / name;
    writeArchive(book, format, "", pages);
    EXPECT_EQ(plugin.IsSupported(book.c_str(), nullptr), 1);
    const auto listed_pages = listed(book.string());
    ASSERT_EQ(listed_pages.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(joined(listed_pages[i]), pages[i].name);
      int result = -100;
      EXPECT_EQ(extractToMemory(book.string(), listed_pages[i].position, result), pages[i].data);
    }
  }
}
