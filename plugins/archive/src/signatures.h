// Which files the plug-in takes, judged from their first bytes.
#pragma once

#include <cstddef>

namespace archive_plugin {

// True when `head` (the first `size` bytes of a file) starts a ZIP, LZH, 7z, tar, cab or rar
// archive, directly or behind a 128-byte header. A compressed stream (gzip, bzip2, xz) counts
// only when `file_name` ends in a tar extension, because its head does not show what it holds.
bool looksLikeArchive(const unsigned char* head, size_t size, const char* file_name);

}  // namespace archive_plugin
