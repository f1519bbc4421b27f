#include "signatures.h"

#include <cstring>
#include <string_view>

namespace archive_plugin {
namespace {

struct Signature {
  size_t offset;
  std::string_view bytes;
};

using namespace std::string_view_literals;

constexpr Signature kArchiveSignatures[] = {
    {0, "PK\x03\x04"sv},
    {0, "7z\xBC\xAF\x27\x1C"sv},
    {0, "MSCF\0\0\0\0"sv},
    {0, "Rar!\x1A\x07\x00"sv},
    {0, "Rar!\x1A\x07\x01\x00"sv},
    {257, "ustar"sv},
};

constexpr Signature kCompressedSignatures[] = {
    {0, "\x1F\x8B\x08"sv},
    {0, "BZh"sv},
    {0, "\xFD" "7zXZ\0"sv},
};

constexpr std::string_view kTarExtensions[] = {".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tbz", ".tar.xz", ".txz"};

bool matches(const unsigned char* head, size_t size, const Signature& signature) {
  return signature.offset + signature.bytes.size() <= size &&
         std::memcmp(head + signature.offset, signature.bytes.data(), signature.bytes.size()) == 0;
}

// An LZH header: "-lh?-" or "-lz?-" at bytes 2 to 6.
bool isLzh(const unsigned char* head, size_t size) {
  return size >= 7 && head[2] == '-' && head[3] == 'l' && (head[4] == 'h' || head[4] == 'z') && head[6] == '-';
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    const char c = tail[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != suffix[i]) return false;
  }
  return true;
}

bool hasTarExtension(const char* file_name) {
  if (!file_name) return false;
  for (std::string_view extension : kTarExtensions) {
    if (endsWithIgnoringCase(file_name, extension)) return true;
  }
  return false;
}

bool startsArchive(const unsigned char* head, size_t size, const char* file_name) {
  if (isLzh(head, size)) return true;
  for (const Signature& signature : kArchiveSignatures) {
    if (matches(head, size, signature)) return true;
  }
  for (const Signature& signature : kCompressedSignatures) {
    if (matches(head, size, signature)) return hasTarExtension(file_name);
  }
  return false;
}

}  // namespace

bool looksLikeArchive(const unsigned char* head, size_t size, const char* file_name) {
  constexpr size_t kHeaderSize = 128;
  if (!head) return false;
  if (startsArchive(head, size, file_name)) return true;
  return size > kHeaderSize && startsArchive(head + kHeaderSize, size - kHeaderSize, file_name);
}

}  // namespace archive_plugin
