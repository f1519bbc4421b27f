#include "test_archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace archive_test {

template <class Fn>
static void resolve(HMODULE module, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(GetProcAddress(module, name));
}

ArchivePlugin::ArchivePlugin() : module(LoadLibrary(VISTELLE_PLUGIN_DIR "/archive.spi")) {
  if (!module) return;
  resolve(module, "GetPluginInfo", GetPluginInfo);
  resolve(module, "IsSupported", IsSupported);
  resolve(module, "GetArchiveInfo", GetArchiveInfo);
  resolve(module, "GetFileInfo", GetFileInfo);
  resolve(module, "GetFile", GetFile);
}

ArchivePlugin::~ArchivePlugin() {
  if (module) FreeLibrary(module);
}

std::vector<SpiFileInfo> ArchivePlugin::list(const std::string& archive, int& result) const {
  HLOCAL handle = nullptr;
  result = GetArchiveInfo(archive.c_str(), 0, SPI_SOURCE_FILE, &handle);
  std::vector<SpiFileInfo> members;
  if (!handle) return members;
  const size_t count = LocalSize(handle) / sizeof(SpiFileInfo);
  const auto* records = static_cast<const SpiFileInfo*>(LocalLock(handle));
  EXPECT_EQ(LocalSize(handle) % sizeof(SpiFileInfo), 0u);
  EXPECT_GE(count, 1u);
  if (count >= 1) {
    EXPECT_EQ(records[count - 1].method[0], 0) << "the list ends with a zero record";
  }
  for (size_t i = 0; i + 1 < count; ++i) members.push_back(records[i]);
  LocalUnlock(handle);
  LocalFree(handle);
  return members;
}

void writeArchive(const std::filesystem::path& path, const std::string& format, const std::string& filter,
                  const std::vector<Member>& members, bool utf8_names) {
  // The writer takes names in the thread's character set.
  const locale_t utf8 = utf8_names ? newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr) : nullptr;
  ASSERT_TRUE(utf8 || !utf8_names);
  const locale_t caller = utf8 ? uselocale(utf8) : nullptr;
  archive* writer = archive_write_new();
  ASSERT_EQ(archive_write_set_format_by_name(writer, format.c_str()), ARCHIVE_OK);
  if (utf8_names) ASSERT_EQ(archive_write_set_options(writer, "hdrcharset=UTF-8"), ARCHIVE_OK);
  if (!filter.empty()) {
    ASSERT_EQ(archive_write_add_filter_by_name(writer, filter.c_str()), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const Member& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_copy_pathname(entry, member.name.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    archive_entry_set_perm(entry, 0644);
    const bool file = member.kind == Kind::File;
    archive_entry_set_filetype(entry, member.kind == Kind::Folder ? AE_IFDIR
                                      : member.kind == Kind::Symlink ? AE_IFLNK
                                                                     : AE_IFREG);
    if (member.kind == Kind::Symlink) archive_entry_copy_symlink(entry, member.data.c_str());
    if (member.kind == Kind::Hardlink) archive_entry_copy_hardlink(entry, member.data.c_str());
    archive_entry_set_size(entry, file ? static_cast<la_int64_t>(member.data.size()) : 0);
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    if (file) archive_write_data(writer, member.data.data(), member.data.size());
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(writer), ARCHIVE_OK);
  archive_write_free(writer);
  if (utf8) {
    uselocale(caller);
    freelocale(utf8);
  }
}

std::string inChild(const std::function<std::string()>& body, unsigned seconds) {
  int report[2];
  if (pipe(report) != 0) return "(no pipe)";
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    alarm(seconds);
    const std::string text = body();
    const bool written = write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(written ? 0 : 1);
  }
  close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return "(child ended by signal " + std::to_string(WTERMSIG(status)) + ")";
  return text;
}

std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string fixture(const std::string& relative) { return std::string(VISTELLE_FIXTURES) + "/" + relative; }

std::string joined(const SpiFileInfo& member) {
  const std::string folder(member.path, strnlen(member.path, sizeof member.path));
  const std::string name(member.filename, strnlen(member.filename, sizeof member.filename));
  return folder.empty() ? name : folder + "/" + name;
}

ScratchFolder::ScratchFolder() {
  std::random_device random;
  path = std::filesystem::temp_directory_path() / ("archive-spi-test-" + std::to_string(random()));
  std::filesystem::create_directories(path);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

MemoryImage::MemoryImage(const std::string& bytes)
    : data(static_cast<char*>(LocalAlloc(LMEM_FIXED, bytes.size()))), size(bytes.size()) {
  if (data) std::memcpy(data, bytes.data(), bytes.size());
}

MemoryImage::~MemoryImage() { LocalFree(data); }

std::string takeBlock(HLOCAL block) {
  if (!block) return {};
  const auto* bytes = static_cast<const char*>(LocalLock(block));
  std::string copy(bytes, LocalSize(block));
  LocalUnlock(block);
  LocalFree(block);
  return copy;
}

}  // namespace archive_test
