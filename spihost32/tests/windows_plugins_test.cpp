// 32-bit Windows plug-ins through the Wine worker, as the bridge sees them: texts in UTF-8,
// records in this platform's layout, blocks of this process's own handle table, progress with
// the whole user value, and file names that CP932 cannot spell.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "spi_interface.h"
#include "test_plugins.h"
#include "wine_test_support.h"

namespace {

namespace fs = std::filesystem;
using winetest::ErrorLog;
using winetest::WindowsPlugin32;

std::string Info(const WindowsPlugin32& plugin, int32_t number) {
  char text[64] = {};
  const int32_t length = GetPluginInfo(plugin.Entry<SpiGetPluginInfoFn>("GetPluginInfo"), number, text, sizeof text);
  return std::to_string(length) + ":" + text;
}

// A W32P picture: kind 1 with `palette` (RGB triplets) and one index per pixel, or kind 2 with
// RGB pixels; rows from the top.
std::string Picture(uint32_t width, uint32_t height, int kind, const std::string& palette, const std::string& pixels) {
  std::string out = "W32P";
  spitest::PutU16(out, width);
  spitest::PutU16(out, height);
  out += static_cast<char>(kind);
  out += static_cast<char>(palette.size() / 3 % 256);
  return out + palette + pixels;
}

// What a bottom-up DIB of that picture holds: header and colour table, then the rows.
std::pair<std::string, std::string> Dib(uint32_t width, uint32_t height, int kind, const std::string& palette,
                                        const std::string& pixels) {
  const uint32_t depth = kind == 1 ? 8 : 24;
  const uint32_t stride = (width * depth / 8 + 3) & ~3u;
  std::string header;
  for (uint32_t v : {40u, width, height}) spitest::PutU32(header, v);
  spitest::PutU16(header, 1);
  spitest::PutU16(header, depth);
  for (uint32_t v : {0u, stride * height, 0u, 0u, kind == 1 ? 256u : 0u, 0u}) spitest::PutU32(header, v);
  if (kind == 1) {
    std::string table(256 * 4, '\0');
    for (size_t n = 0; n < palette.size() / 3; ++n) {
      table[4 * n] = palette[3 * n + 2];
      table[4 * n + 1] = palette[3 * n + 1];
      table[4 * n + 2] = palette[3 * n];
    }
    header += table;
  }
  std::string bits(stride * height, '\0');
  for (uint32_t y = 0; y < height; ++y) {
    char* row = bits.data() + stride * (height - 1 - y);
    for (uint32_t x = 0; x < width; ++x) {
      if (kind == 1) {
        row[x] = pixels[y * width + x];
      } else {
        for (int c = 0; c < 3; ++c) row[3 * x + c] = pixels[3 * (y * width + x) + 2 - c];
      }
    }
  }
  return {header, bits};
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t n = 0; n < size; ++n) bytes[n] = static_cast<char>(n * 13 % 251);
  return bytes;
}

// Kind and bytes of a block handed back; the block is freed.
std::string Take(HLOCAL handle) {
  if (!handle) return "none";
  void* data = LocalLock(handle);
  std::string account = std::string(data == handle ? "fixed " : "moveable ");
  account.append(static_cast<const char*>(data), LocalSize(handle));
  LocalUnlock(handle);
  LocalFree(handle);
  return account;
}

std::vector<std::string> g_progress;
int g_stop_at = -1;
int32_t WINAPI Progress(int32_t done, int32_t total, intptr_t user) {
  g_progress.push_back(std::to_string(done) + "/" + std::to_string(total) + "@" + std::to_string(user));
  return static_cast<int>(g_progress.size()) == g_stop_at ? 1 : 0;
}

TEST(WindowsPicturePlugin, TextsComeInUtf8AndPicturesAsTheLocalPluginWouldHandThem) {
  ErrorLog log;
  // From a folder whose name the worker's arguments carry in UTF-8.
  spitest::TempDir plugins;
  const fs::path copy = plugins.path() / "プラグイン" / "画像.spi";
  fs::create_directories(copy.parent_path());
  fs::copy_file(winetest::WindowsPlugin("picture"), copy);
  WindowsPlugin32 plugin(copy.string());
  ASSERT_NE(plugin.module(), nullptr) << log.Text();
  EXPECT_NE(VpWorkerProcess(plugin.module()), 0);
  EXPECT_EQ(Info(plugin, 0), "4:00IN");
  EXPECT_EQ(Info(plugin, 1), "40:テスト画像プラグイン (Windows)");
  EXPECT_EQ(Info(plugin, 2), "5:*.w3p");
  EXPECT_EQ(Info(plugin, 3), "15:テスト画像");
  EXPECT_EQ(Info(plugin, 4), "0:");
  // The caller's buffer is small: the text is cut at a whole character.
  char small[8] = {};
  EXPECT_EQ(GetPluginInfo(plugin.Entry<SpiGetPluginInfoFn>("GetPluginInfo"), 1, small, sizeof small), 6);
  EXPECT_STREQ(small, "テス");

  spitest::TempDir dir;
  const std::string palette("\x10\x20\x30\xff\x00\x80\x01\x02\x03", 9);
  const std::string indices = std::string("\x00\x01\x02\x01\x00\x02", 6);
  const std::string file = dir.File("パレット.w3p");
  spitest::WriteBytes(file, Picture(3, 2, 1, palette, indices));
  spitest::WriteBytes(dir.File("text.w3p"), "text");
  const auto is_supported = plugin.Entry<SpiIsSupportedFn>("IsSupported");
  EXPECT_EQ(IsSupported(is_supported, file.c_str(), 0), 1);
  EXPECT_EQ(IsSupported(is_supported, dir.File("text.w3p").c_str(), 0), 0);

  SpiPictureInfo info{};
  info.text_info = reinterpret_cast<HLOCAL>(uintptr_t{0x1234});
  ASSERT_EQ(GetPictureInfo(plugin.Entry<SpiGetPictureInfoFn>("GetPictureInfo"), file.c_str(), 0, 0, &info), 0);
  EXPECT_EQ(info.width, 3);
  EXPECT_EQ(info.height, 2);
  EXPECT_EQ(info.color_depth, 8);
  const HLOCAL text_info = info.text_info;  // a copy: the record is packed
  EXPECT_EQ(text_info, nullptr);
  // Text information comes in UTF-8 with a closing zero, cut before the half character, in a
  // block of the kind the plug-in made.
  for (const auto& [flag, kind] : {std::pair{0x80u, "fixed "}, std::pair{0xC0u, "moveable "}}) {
    ASSERT_EQ(GetPictureInfo(plugin.Entry<SpiGetPictureInfoFn>("GetPictureInfo"), file.c_str(), 0, flag, &info), 0);
    EXPECT_EQ(Take(info.text_info), kind + std::string("コメント: 表ｶ", sizeof "コメント: 表ｶ"));
  }

  const auto get_picture = plugin.Entry<SpiGetPictureFn>("GetPicture");
  HLOCAL header = nullptr, bits = nullptr;
  g_progress.clear();
  ASSERT_EQ(GetPicture(get_picture, file.c_str(), 0, 0, &header, &bits, Progress, 7), 0);
  const auto [palette_header, palette_bits] = Dib(3, 2, 1, palette, indices);
  EXPECT_EQ(Take(header), "fixed " + palette_header);
  EXPECT_EQ(Take(bits), "fixed " + palette_bits);

  // Full colour from a memory image too large for the pipe, in moveable blocks; the plug-in's
  // 32-bit copy of the user value does not shorten the one the callback gets.
  const std::string rgb = Pattern(200 * 150 * 3);
  const std::string image = Picture(200, 150, 2, "", rgb);
  const std::string source = std::to_string(reinterpret_cast<uintptr_t>(image.data()));
  const intptr_t user = intptr_t{0x123456789};
  g_progress.clear();
  ASSERT_EQ(GetPicture(get_picture, source.c_str(), static_cast<intptr_t>(image.size()), 0x41, &header, &bits,
                       Progress, user),
            0);
  const auto [colour_header, colour_bits] = Dib(200, 150, 2, "", rgb);
  EXPECT_EQ(Take(header), "moveable " + colour_header);
  EXPECT_EQ(Take(bits), "moveable " + colour_bits);
  ASSERT_EQ(g_progress.size(), 150u);
  EXPECT_EQ(g_progress[149], "149/150@" + std::to_string(user));

  g_stop_at = 2;
  g_progress.clear();
  header = bits = nullptr;
  EXPECT_EQ(GetPicture(get_picture, file.c_str(), 0, 0, &header, &bits, Progress, 1), 1);
  g_stop_at = -1;
  EXPECT_EQ(g_progress.size(), 2u);
  EXPECT_EQ(header, nullptr);

  // Without a callback of its own the caller's plug-in still gets one, which the worker answers.
  ASSERT_EQ(GetPicture(get_picture, file.c_str(), 0, 0x80, &header, &bits, nullptr, 0), 0) << log.Text();
  EXPECT_EQ(Take(header), "fixed " + palette_header);
  EXPECT_EQ(Take(bits), "fixed " + palette_bits);
}

// Large blocks come back where the plug-in filled them in the transfer area. There the pages
// below a block are not the plug-in's: a write below it faults instead of reaching the block
// that the user took over from the call before, which lies there.
TEST(WindowsPicturePlugin, AWriteBelowABlockFaultsInsteadOfReachingTheUsersLastBlock) {
  ErrorLog log;
  WindowsPlugin32 plugin("picture");
  ASSERT_NE(plugin.module(), nullptr) << log.Text();
  const auto get_picture = plugin.Entry<SpiGetPictureFn>("GetPicture");
  // One pixel wide: the image travels in the call, and the pixel block (4 bytes a row) is large.
  const std::string rgb = Pattern(20000 * 3);
  const std::string image = Picture(1, 20000, 2, "", rgb);
  const std::string source = std::to_string(reinterpret_cast<uintptr_t>(image.data()));
  const auto length = static_cast<intptr_t>(image.size());
  const std::string bits = Dib(1, 20000, 2, "", rgb).second;
  HLOCAL kept_info = nullptr, kept = nullptr;
  ASSERT_EQ(GetPicture(get_picture, source.c_str(), length, 1, &kept_info, &kept, nullptr, 0), 0) << log.Text();
  HLOCAL info = nullptr, pixels = nullptr;
  EXPECT_EQ(GetPicture(get_picture, source.c_str(), length, 0x101, &info, &pixels, nullptr, 0), SPIBRIDGE_FAULT);
  EXPECT_EQ(Take(kept), "fixed " + bits);
  LocalFree(kept_info);
  ASSERT_EQ(GetPicture(get_picture, source.c_str(), length, 1, &info, &pixels, nullptr, 0), 0) << log.Text();
  EXPECT_EQ(Take(pixels), "fixed " + bits);
  LocalFree(info);
}

// A W32A archive; names are CP932 bytes.
std::string Archive(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "W32A";
  spitest::PutU16(out, static_cast<uint32_t>(members.size()));
  for (const auto& [name, data] : members) {
    out += static_cast<char>(name.size());
    out += name;
    spitest::PutU32(out, static_cast<uint32_t>(data.size()));
    out += data;
  }
  return out;
}

// Member names come in UTF-8 with "/" between folders, as a Linux archive plug-in gives them.
TEST(WindowsArchivePlugin, ListsCp932NamesAsUtf8AndExtractsThroughPathsCp932CannotSpell) {
  ErrorLog log;
  WindowsPlugin32 plugin("archive");
  ASSERT_NE(plugin.module(), nullptr) << log.Text();
  EXPECT_EQ(Info(plugin, 1), "40:テスト書庫プラグイン (Windows)");

  // 表 ends in the byte of "\": only a reader that knows CP932 keeps it in the name.
  const std::string picture = "\x89\xe6\x91\x9c.w3p";               // 画像.w3p
  const std::string table = "\x8e\xca\x90\x5e\\\x95\x5c.txt";       // 写真\表.txt
  // Large enough that the plug-in's blocks for it lie in the transfer area, where they grow.
  const std::string big = Pattern(300000);
  spitest::TempDir dir;
  const fs::path folder = dir.path() / "書庫™";  // ™ has no CP932 form
  fs::create_directories(folder);
  const std::string file = (folder / "a.w3a").string();
  spitest::WriteBytes(file, Archive({{picture, "picture bytes"}, {table, big}}));

  HLOCAL list = nullptr;
  ASSERT_EQ(GetArchiveInfo(plugin.Entry<SpiGetArchiveInfoFn>("GetArchiveInfo"), file.c_str(), 0, 0, &list), 0)
      << log.Text();
  ASSERT_EQ(LocalSize(list), 3 * sizeof(SpiFileInfo));
  const auto* records = static_cast<const SpiFileInfo*>(LocalLock(list));
  EXPECT_STREQ(reinterpret_cast<const char*>(records[0].method), "W32A");
  EXPECT_STREQ(records[0].path, "");
  EXPECT_STREQ(records[0].filename, "画像.w3p");
  EXPECT_EQ(records[0].original_size, 13u);
  EXPECT_STREQ(records[1].path, "写真/");
  EXPECT_STREQ(records[1].filename, "表.txt");
  EXPECT_EQ(records[1].original_size, big.size());
  EXPECT_EQ(records[2].method[0], 0);
  const uint32_t second = records[1].position;
  LocalFree(list);

  SpiFileInfo found{};
  const auto file_info = plugin.Entry<SpiGetFileInfoFn>("GetFileInfo");
  ASSERT_EQ(GetFileInfo(file_info, file.c_str(), 0, "写真/表.TXT", SPI_IGNORE_CASE, &found), 0);
  EXPECT_EQ(found.position, second);
  EXPECT_STREQ(found.filename, "表.txt");
  EXPECT_NE(GetFileInfo(file_info, file.c_str(), 0, "写真/表.TXT", 0, &found), 0);

  const auto get_file = plugin.Entry<SpiGetFileFn>("GetFile");
  HLOCAL member = nullptr;
  g_progress.clear();
  ASSERT_EQ(GetFile(get_file, file.c_str(), second, reinterpret_cast<char*>(&member), SPI_DEST_MEMORY, Progress, 5), 0);
  EXPECT_EQ(Take(member), "moveable " + big);
  EXPECT_EQ(g_progress, (std::vector<std::string>{"0/1@5", "1/1@5"}));

  const fs::path target = dir.path() / "出力™";
  fs::create_directories(target);
  ASSERT_EQ(GetFile(get_file, file.c_str(), second, const_cast<char*>(target.c_str()), SPI_DEST_FOLDER, nullptr, 0), 0)
      << log.Text();
  EXPECT_EQ(spitest::ReadBytes((target / "写真" / "表.txt").string()), big);

  // From the archive's image in a block of this process: the source is the member's place in
  // the image, whose header the plug-in reads beyond the member's size.
  const std::string bytes = spitest::ReadBytes(file);
  HLOCAL image = LocalAlloc(LMEM_FIXED, bytes.size());
  std::memcpy(image, bytes.data(), bytes.size());
  const std::string place = std::to_string(reinterpret_cast<uintptr_t>(image) + second);
  const fs::path from_memory = dir.path() / "メモリ";
  fs::create_directories(from_memory);
  EXPECT_EQ(GetFile(get_file, place.c_str(), static_cast<intptr_t>(big.size()), const_cast<char*>(from_memory.c_str()),
                    SPI_SOURCE_MEMORY | SPI_DEST_FOLDER, nullptr, 0),
            0);
  EXPECT_EQ(spitest::ReadBytes((from_memory / "写真" / "表.txt").string()), big);
  LocalFree(image);
  // The links that gave the paths ASCII names went with the calls.
  for (const fs::directory_entry& folder : fs::directory_iterator(fs::temp_directory_path())) {
    if (folder.path().filename().string().rfind("vistelle-wine-", 0) != 0) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      EXPECT_FALSE(entry.is_symlink()) << entry.path();
    }
  }
}

// A PE header for the x86-64 machine, enough to be recognised.
std::string Pe64() {
  std::string file(0x80, '\0');
  file[0] = 'M';
  file[1] = 'Z';
  file[0x3c] = 0x40;
  file.replace(0x40, 6, std::string("PE\0\0\x64\x86", 6));
  return file;
}

TEST(WindowsModules, AreNeverMappedAndTheErrorLogSaysOnceWhyOneCannotBeUsed) {
  ErrorLog log;
  spitest::TempDir dir;
  const std::string pe64 = dir.File("wide.spi");
  spitest::WriteBytes(pe64, Pe64());
  const std::string not_pe = dir.File("mz.spi");
  spitest::WriteBytes(not_pe, "MZ" + std::string(100, '\0'));
  for (int load = 0; load < 2; ++load) {
    EXPECT_EQ(SPILoadLibrary(pe64.c_str()), nullptr);
    EXPECT_EQ(SPILoadLibrary(not_pe.c_str()), nullptr);
  }
  EXPECT_EQ(log.Text(), "vistelle: " + pe64 + ": a 64-bit Windows plug-in; only 32-bit Windows plug-ins can be used; skipped\n");

  // Without Wine on the PATH (a machine without it), the plug-in is reported and skipped.
  const pid_t child = fork();
  if (child == 0) {
    setenv("PATH", "/nonexistent", 1);
    HMODULE module = SPILoadLibrary(winetest::WindowsPlugin("picture").c_str());
    SPILoadLibrary(winetest::WindowsPlugin("archive").c_str());
    _exit(module == nullptr ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  const std::string text = log.Text();
  const std::string missing = ": a 32-bit Windows plug-in, not used: Wine is not installed (Debian: apt-get install wine wine32:i386)\n";
  EXPECT_NE(text.find("vistelle: " + winetest::WindowsPlugin("picture") + missing), std::string::npos) << text;
  EXPECT_NE(text.find("vistelle: " + winetest::WindowsPlugin("archive") + missing), std::string::npos) << text;
}

}  // namespace
