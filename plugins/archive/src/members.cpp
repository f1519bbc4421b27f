#include "members.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "member_name.h"

namespace archive_plugin {
namespace {

constexpr size_t kDataChunk = 256 * 1024;

// Short method text: the LZH method ("-lh5-"), the ZIP method, else the format.
std::string methodText(archive* a) {
  const char* format_name = archive_format_name(a);
  const std::string_view name = format_name ? format_name : "";
  const size_t lzh = name.find("-l");
  if (lzh != std::string_view::npos && name.size() - lzh >= 5 && name[lzh + 4] == '-') {
    return std::string(name.substr(lzh, 5));
  }
  switch (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP:
      if (name.find("deflat") != std::string_view::npos) return "deflate";
      if (name.find("uncompressed") != std::string_view::npos) return "store";
      return "zip";
    case ARCHIVE_FORMAT_7ZIP: return "7z";
    case ARCHIVE_FORMAT_TAR: return "tar";
    case ARCHIVE_FORMAT_CAB: return "cab";
    case ARCHIVE_FORMAT_RAR: return "rar";
    case ARCHIVE_FORMAT_RAR_V5: return "rar5";
    default: return "archive";
  }
}

uint32_t clampToU32(int64_t value) {
  if (value <= 0) return 0;
  return value > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(value);
}

void copyField(char* field, const std::string& text) {
  std::memcpy(field, text.data(), std::min(text.size(), kMaxFieldBytes));
}

// The record of a member that can be listed: a regular file (never a link) with a name.
std::optional<SpiFileInfo> describeMember(archive* a, archive_entry* entry, uint32_t ordinal) {
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) return std::nullopt;
  const auto safe =
      makeSafeName(decodeMemberName(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry)));
  if (!safe) return std::nullopt;
  SpiFileInfo info{};
  const std::string method = methodText(a);
  std::memcpy(info.method, method.data(), std::min(method.size(), sizeof info.method - 1));
  info.position = ordinal;
  info.original_size = archive_entry_size_is_set(entry) ? clampToU32(archive_entry_size(entry)) : 0;
  info.timestamp = archive_entry_mtime_is_set(entry) ? clampToU32(archive_entry_mtime(entry)) : 0;
  copyField(info.path, safe->folder);
  copyField(info.filename, safe->name);
  return info;
}

int copyData(archive* a, std::optional<uint64_t> size, MemberSink& sink, const Progress& progress) {
  std::vector<char> chunk(kDataChunk);
  const uint64_t total = size.value_or(0);
  uint64_t done = 0;
  if (!progress.report(0, total)) return SPI_ABORTED;
  for (;;) {
    const la_ssize_t got = archive_read_data(a, chunk.data(), chunk.size());
    if (got < 0) return archive_errno(a) == ENOMEM ? SPI_NO_MEMORY : SPI_BROKEN_DATA;
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
    if (const int status = sink.write(chunk.data(), static_cast<size_t>(got)); status != SPI_OK) return status;
    if (!progress.report(done, std::max(total, done))) return SPI_ABORTED;
  }
  return sink.finish();
}

}  // namespace

bool Progress::report(uint64_t done, uint64_t total) const {
  if (!callback) return true;
  // The callback takes 32-bit counts: scale both alike until the total fits.
  while (total > static_cast<uint64_t>(INT32_MAX)) total >>= 1, done >>= 1;
  return Utf8NameLocale::asCaller([&] {
    return callback(static_cast<int32_t>(done), static_cast<int32_t>(total), user_value) == 0;
  });
}

// The bytes between a member's data and the next header (or the end) in the archive stream:
// the stored size for formats that libarchive reads front to back (LZH, tar, rar, cab). It is
// 0 where libarchive does not say: 7z, and ZIP, whose members it skips only when the next
// header is read.
uint32_t storedSpan(archive* a, int64_t data_start) {
  return clampToU32(archive_read_header_position(a) - data_start);
}

int listMembers(ArchiveSource& source, std::vector<SpiFileInfo>& members) {
  ArchiveReader reader(source);
  if (const int status = reader.open(); status != SPI_OK) return status;
  archive_entry* entry = nullptr;
  // The stored size of a member is known once the next header has been read.
  std::optional<size_t> previous;
  int64_t previous_data = 0;
  for (uint32_t ordinal = 0; reader.next(entry); ++ordinal) {
    if (previous) members[*previous].compressed_size = storedSpan(reader.handle(), previous_data);
    if (ordinal >= kMaxEntries) return SPI_NO_MEMORY;
    previous.reset();
    if (auto info = describeMember(reader.handle(), entry, ordinal)) {
      previous = members.size();
      members.push_back(*info);
    }
    previous_data = archive_filter_bytes(reader.handle(), 0);
  }
  if (previous && reader.error() == SPI_OK) {
    members[*previous].compressed_size = storedSpan(reader.handle(), previous_data);
  }
  return reader.error();
}

std::string joinedName(const SpiFileInfo& member) {
  const std::string folder(member.path, strnlen(member.path, sizeof member.path));
  const std::string name(member.filename, strnlen(member.filename, sizeof member.filename));
  return folder.empty() ? name : folder + "/" + name;
}

const SpiFileInfo* findMember(const std::vector<SpiFileInfo>& members, std::string_view wanted,
                              bool ignore_case) {
  std::string normalised(wanted);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  for (const SpiFileInfo& member : members) {
    if (sameName(joinedName(member), normalised, ignore_case)) return &member;
  }
  for (const SpiFileInfo& member : members) {
    const std::string name(member.filename, strnlen(member.filename, sizeof member.filename));
    if (sameName(name, normalised, ignore_case)) return &member;
  }
  return nullptr;
}

int OpenArchive::extract(uint32_t ordinal, MemberSink& sink, const Progress& progress) {
  if (ordinal >= kMaxEntries || ordinal < headers_read_) return SPI_BROKEN_DATA;
  archive_entry* entry = nullptr;
  bool found = false;
  while (!found && reader_.next(entry)) found = headers_read_++ == ordinal;
  if (!found) return reader_.error() != SPI_OK ? reader_.error() : SPI_BROKEN_DATA;
  const auto member = describeMember(reader_.handle(), entry, ordinal);
  if (!member) return SPI_BROKEN_DATA;  // a folder, a link or a nameless entry: nothing to extract
  std::optional<uint64_t> size;
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0) {
    size = static_cast<uint64_t>(archive_entry_size(entry));
  }
  if (const int status = sink.begin(*member, size); status != SPI_OK) return status;
  return copyData(reader_.handle(), size, sink, progress);
}

}  // namespace archive_plugin
