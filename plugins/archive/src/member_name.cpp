#include "member_name.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace archive_plugin {
namespace {

// Length of the UTF-8 sequence that starts at text[i], or 0 when none starts there.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF) return 0;
  return length;
}

std::optional<std::string> decodeCp932(std::string_view raw) {
  iconv_t converter = iconv_open("UTF-8", "CP932");
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // A CP932 character of one or two bytes becomes at most three bytes of UTF-8.
  std::vector<char> out(raw.size() * 3 + 1);
  char* in_ptr = const_cast<char*>(raw.data());
  size_t in_left = raw.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  const size_t done = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(converter);
  if (done == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  return std::string(out.data(), out_ptr);
}

std::string replaceInvalidBytes(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    const size_t length = utf8SequenceLength(raw, i);
    if (length == 0) {
      out += '_';
      ++i;
    } else {
      out.append(raw.substr(i, length));
      i += length;
    }
  }
  return out;
}

// The longest prefix of text of at most limit bytes that ends on a character boundary.
std::string_view cutAtBoundary(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string fitFileName(const std::string& name) {
  if (name.size() <= kMaxFieldBytes) return name;
  // Keep a short extension, so that the cut name is still recognised by its type.
  constexpr size_t kLongestKeptExtension = 16;
  const size_t dot = name.rfind('.');
  std::string_view extension;
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= kLongestKeptExtension) {
    extension = std::string_view(name).substr(dot);
  }
  const std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
  return std::string(cutAtBoundary(stem, kMaxFieldBytes - extension.size())) + std::string(extension);
}

std::string fitFolder(const std::string& folder) {
  std::string cut(cutAtBoundary(folder, kMaxFieldBytes));
  while (!cut.empty() && cut.back() == '/') cut.pop_back();
  return cut;
}

std::vector<std::string> safeParts(std::string_view name) {
  std::vector<std::string> parts;
  std::string part;
  const auto closePart = [&] {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      closePart();
    } else {
      const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
      part += control ? '_' : c;
    }
  }
  closePart();
  return parts;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string decodeMemberName(const char* utf8_name, const char* raw_name) {
  if (utf8_name && isValidUtf8(utf8_name)) return utf8_name;
  // A name libarchive could not give at all is still a member, not a gap in the listing.
  if (!raw_name) return "_";
  const std::string_view raw = raw_name ? raw_name : "";
  if (isValidUtf8(raw)) return std::string(raw);
  if (auto decoded = decodeCp932(raw)) return *decoded;
  return replaceInvalidBytes(raw);
}

std::optional<SafeName> makeSafeName(std::string_view utf8_name) {
  std::vector<std::string> parts = safeParts(utf8_name);
  if (parts.empty()) return std::nullopt;
  SafeName safe;
  safe.name = fitFileName(parts.back());
  parts.pop_back();
  std::string folder;
  for (const std::string& part : parts) {
    if (!folder.empty()) folder += '/';
    folder += part;
  }
  safe.folder = fitFolder(folder);
  return safe;
}

bool sameName(std::string_view a, std::string_view b, bool ignore_case) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = ignore_case ? lowerAscii(a[i]) : a[i];
    const char y = ignore_case ? lowerAscii(b[i]) : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace archive_plugin
