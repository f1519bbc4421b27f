#include "channel.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static HANDLE g_in;
static HANDLE g_out;
static HANDLE g_transfer;
static uint16_t g_module;

void ChannelOpen(HANDLE in, HANDLE out) {
  g_in = in;
  g_out = out;
}

uint16_t ChannelModule(uint16_t module) {
  const uint16_t previous = g_module;
  g_module = module;
  return previous;
}

HANDLE ChannelTransfer(HANDLE transfer) {
  HANDLE previous = g_transfer;
  g_transfer = transfer;
  return previous;
}

void Report(const char* format, ...) {
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  if (length > (int)sizeof line - 2) length = (int)sizeof line - 2;
  line[length++] = '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, (DWORD)length, &written, NULL);
}

void ProtocolFailure(const char* what) {
  Report("vistelle-spihost32: %s", what);
  ExitProcess(VSH_EXIT_PROTOCOL);
}

/* Reads exactly `size` bytes; 0 when the pipe closed before the first byte. */
static int ReadExact(void* data, uint32_t size) {
  unsigned char* out = data;
  uint32_t done = 0;
  while (done < size) {
    DWORD got = 0;
    if (!ReadFile(g_in, out + done, size - done, &got, NULL) || got == 0) {
      if (done == 0) return 0;
      ProtocolFailure("the request pipe closed inside a frame");
    }
    done += got;
  }
  return 1;
}

static void WriteExact(const void* data, uint32_t size) {
  const unsigned char* in = data;
  while (size > 0) {
    DWORD put = 0;
    if (!WriteFile(g_out, in, size, &put, NULL) || put == 0) ProtocolFailure("the answer pipe failed");
    in += put;
    size -= put;
  }
}

Frame ReadFrame(void) {
  VshFrame header;
  if (!ReadExact(&header, sizeof header)) ExitProcess(0); /* the user has gone */
  if (header.magic != VSH_MAGIC || header.module > VSH_MAX_HOSTED) {
    ProtocolFailure("a frame with a bad header");
  }
  if (header.length > VSH_MAX_PAYLOAD) ProtocolFailure("a frame longer than the protocol allows");
  Frame frame;
  frame.kind = header.kind;
  frame.module = header.module;
  frame.length = header.length;
  frame.payload = malloc(header.length + 1);
  if (!frame.payload) ProtocolFailure("no memory for a frame");
  if (header.length > 0 && !ReadExact(frame.payload, header.length)) {
    ProtocolFailure("the request pipe closed inside a frame");
  }
  return frame;
}

void WriteFrame(uint16_t kind, const void* payload, uint32_t length) {
  VshFrame header = {VSH_MAGIC, kind, g_module, length};
  /* One write where it is small: the user reads the header and the payload together. */
  unsigned char small[4096];
  if (length <= sizeof small - sizeof header) {
    memcpy(small, &header, sizeof header);
    if (length) memcpy(small + sizeof header, payload, length);
    WriteExact(small, sizeof header + length);
    return;
  }
  WriteExact(&header, sizeof header);
  WriteExact(payload, length);
}

HANDLE OpenTransfer(const WCHAR* path) {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                     OPEN_EXISTING, 0, NULL);
}

uint64_t TransferSize(void) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(g_transfer, &size)) ProtocolFailure("the transfer file is gone");
  return (uint64_t)size.QuadPart;
}

void PutInTransfer(uint64_t offset, const void* data, uint64_t size) {
  const unsigned char* in = data;
  while (size > 0) {
    const DWORD piece = size > (1u << 30) ? (1u << 30) : (DWORD)size;
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = (DWORD)offset;
    at.OffsetHigh = (DWORD)(offset >> 32);
    DWORD put = 0;
    if (!WriteFile(g_transfer, in, piece, &put, &at) || put == 0) ProtocolFailure("the transfer file cannot be written");
    in += put;
    offset += put;
    size -= put;
  }
}

void* MapTransfer(uint64_t offset, uint64_t size, void** view) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  /* Views begin at a multiple of the allocation granularity. */
  const uint64_t start = offset - offset % system.dwAllocationGranularity;
  const uint64_t span = size + (offset - start);
  *view = NULL;
  if (span > 0x7fffffffu) return NULL;
  HANDLE mapping = CreateFileMappingA(g_transfer, NULL, PAGE_WRITECOPY, 0, 0, NULL);
  if (!mapping) return NULL;
  /* Copy on write: a plug-in that writes into its source does not write into the user's. */
  *view = MapViewOfFile(mapping, FILE_MAP_COPY, (DWORD)(start >> 32), (DWORD)start, (SIZE_T)span);
  CloseHandle(mapping);
  return *view ? (unsigned char*)*view + (offset - start) : NULL;
}

HANDLE CurrentTransfer(void) { return g_transfer; }

int CoverTransfer(uint64_t end, uint64_t* before) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(g_transfer, &size)) return 0;
  *before = (uint64_t)size.QuadPart;
  if (*before >= end) return 1;
  LARGE_INTEGER wanted;
  wanted.QuadPart = (LONGLONG)end;
  return SetFilePointerEx(g_transfer, wanted, NULL, FILE_BEGIN) && SetEndOfFile(g_transfer);
}

void* MapShared(uint64_t offset, uint64_t size, void** view) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const uint64_t start = offset - offset % system.dwAllocationGranularity;
  const uint64_t below = offset - start;
  *view = NULL;
  if (size + below > 0x7fffffffu) return NULL;
  HANDLE mapping = CreateFileMappingA(g_transfer, NULL, PAGE_READWRITE, 0, 0, NULL);
  if (!mapping) return NULL;
  *view = MapViewOfFile(mapping, FILE_MAP_WRITE, (DWORD)(start >> 32), (DWORD)start, (SIZE_T)(size + below));
  CloseHandle(mapping);
  DWORD old = 0;
  /* Those pages belong to whatever lies before: a plug-in that writes below its block faults. */
  if (*view && below && !VirtualProtect(*view, (SIZE_T)below, PAGE_NOACCESS, &old)) {
    UnmapViewOfFile(*view);
    *view = NULL;
  }
  return *view ? (unsigned char*)*view + below : NULL;
}

void Put(Bytes* out, const void* data, uint32_t size) {
  if (size == 0) return;
  if (out->size + size > out->capacity) {
    uint32_t capacity = out->capacity ? out->capacity : 256;
    while (capacity < out->size + size) capacity *= 2;
    unsigned char* grown = realloc(out->data, capacity);
    if (!grown) ProtocolFailure("no memory for an answer");
    out->data = grown;
    out->capacity = capacity;
  }
  memcpy(out->data + out->size, data, size);
  out->size += size;
}

/* The length of the longest run of whole characters of `text` that fits `room` bytes. */
static int WholeCharacters(UINT page, const char* text, int length, int room) {
  if (length <= room) return length;
  int cut = 0;
  while (cut < length) {
    int next = cut + 1;
    const unsigned char lead = (unsigned char)text[cut];
    if (page == CP_UTF8) {
      while (next < length && ((unsigned char)text[next] & 0xc0) == 0x80) ++next;
    } else if (IsDBCSLeadByteEx(page, lead)) {
      next = cut + 2;
    }
    if (next > room) break;
    cut = next;
  }
  return cut;
}

int ConvertText(UINT from, UINT to, const char* text, int text_length, char* out, int room) {
  if (room <= 0) return 0;
  out[0] = '\0';
  if (text_length <= 0) return 0;
  const int wide_length = MultiByteToWideChar(from, 0, text, text_length, NULL, 0);
  if (wide_length <= 0) return 0;
  WCHAR* wide = malloc(sizeof(WCHAR) * (size_t)wide_length);
  if (!wide) return 0;
  MultiByteToWideChar(from, 0, text, text_length, wide, wide_length);
  const int length = WideCharToMultiByte(to, 0, wide, wide_length, NULL, 0, NULL, NULL);
  char* converted = length > 0 ? malloc((size_t)length) : NULL;
  int kept = 0;
  if (converted) {
    WideCharToMultiByte(to, 0, wide, wide_length, converted, length, NULL, NULL);
    kept = WholeCharacters(to, converted, length, room - 1);
    memcpy(out, converted, (size_t)kept);
    free(converted);
  }
  free(wide);
  out[kept] = '\0';
  return kept;
}
