/*
 * Shared parts of the Windows test plug-ins: reading a source (a file from an offset, or a
 * memory image) whole, and answering GetPluginInfo from a table of CP932 texts.
 */
#ifndef SPI32_TEST_COMMON_H
#define SPI32_TEST_COMMON_H

#include <string.h>
#include <windows.h>

#include "records.h"

#define SOURCE_MASK 0x007u
#define DEST_MASK 0x700u

/* The source's bytes in a LocalAlloc block (freed by the caller), or NULL. */
static inline unsigned char* ReadSource(const char* buf, long len, unsigned flag, DWORD* size) {
  if (flag & SOURCE_MASK) {
    if (len <= 0) return NULL;
    unsigned char* copy = LocalAlloc(LMEM_FIXED, (SIZE_T)len);
    if (copy) memcpy(copy, buf, (size_t)len);
    *size = (DWORD)len;
    return copy;
  }
  HANDLE file = CreateFileA(buf, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return NULL;
  const DWORD whole = GetFileSize(file, NULL);
  unsigned char* bytes = NULL;
  if (whole != INVALID_FILE_SIZE && (DWORD)len <= whole && SetFilePointer(file, len, NULL, FILE_BEGIN) == (DWORD)len) {
    *size = whole - (DWORD)len;
    bytes = LocalAlloc(LMEM_FIXED, *size ? *size : 1);
    DWORD got = 0;
    if (bytes && (!ReadFile(file, bytes, *size, &got, NULL) || got != *size)) {
      LocalFree(bytes);
      bytes = NULL;
    }
  }
  CloseHandle(file);
  return bytes;
}

static inline int InfoText(const char* const* texts, int count, int number, char* buffer, int length) {
  if (number < 0 || number >= count || length <= 0) return 0;
  int n = lstrlenA(texts[number]);
  if (n > length - 1) n = length - 1;
  memcpy(buffer, texts[number], (size_t)n);
  buffer[n] = '\0';
  return n;
}

#endif
