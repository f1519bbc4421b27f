// Member names as the plug-in hands them out: UTF-8, relative, short enough for a record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace archive_plugin {

// Longest text a 200-byte record field holds, without its terminating zero.
inline constexpr size_t kMaxFieldBytes = 199;

bool isValidUtf8(std::string_view text);

// The member's name in UTF-8: the archive's own UTF-8 name when it has one, else the raw
// bytes when they already are UTF-8, else the raw bytes read as CP932 (legacy Japanese
// archives), else the raw bytes with every undecodable byte replaced by '_'; "_" when there
// is no name at all.
std::string decodeMemberName(const char* utf8_name, const char* raw_name);

// A member name that cannot leave the folder it is extracted to: separators are '/' or '\',
// empty and "." parts are dropped, ".." removes the part before it and never climbs above the
// top, control characters become '_'. Both parts are cut at a UTF-8 boundary to fit a record
// field; a cut file name keeps its extension. Empty when nothing of a name is left.
struct SafeName {
  std::string folder;  // "" or "a/b", no leading or trailing '/'
  std::string name;
};
std::optional<SafeName> makeSafeName(std::string_view utf8_name);

// Equal texts; with ignore_case, ASCII letters match either case.
bool sameName(std::string_view a, std::string_view b, bool ignore_case);

}  // namespace archive_plugin
