/*
 * The plug-in records in the 32-bit Windows layout the plug-ins fill, beside the user's layout
 * that travels in the protocol (a 64-bit Linux process: the picture record's handle is 8
 * bytes), and the entry points with their calling convention.
 */
#ifndef SPIHOST32_RECORDS_H
#define SPIHOST32_RECORDS_H

#include <stdint.h>
#include <windows.h>

#pragma pack(push, 1)
typedef struct PictureInfo32 {
  int32_t left;
  int32_t top;
  int32_t width;
  int32_t height;
  uint16_t x_density;
  uint16_t y_density;
  int16_t color_depth;
  uint32_t text_info;
} PictureInfo32;

typedef struct UserPictureInfo {
  int32_t left;
  int32_t top;
  int32_t width;
  int32_t height;
  uint16_t x_density;
  uint16_t y_density;
  int16_t color_depth;
  uint64_t text_info;
} UserPictureInfo;

/* The same 428 bytes on both sides; the names are CP932 here and UTF-8 for the user. */
typedef struct FileInfo32 {
  unsigned char method[8];
  uint32_t position;
  uint32_t compressed_size;
  uint32_t original_size;
  uint32_t timestamp;
  char path[200];
  char filename[200];
  uint32_t crc;
} FileInfo32;
#pragma pack(pop)

_Static_assert(sizeof(PictureInfo32) == 26, "the plug-in's picture record is 26 bytes");
_Static_assert(sizeof(UserPictureInfo) == 30, "the user's picture record is 30 bytes");
_Static_assert(sizeof(FileInfo32) == 428, "an archive entry is 428 bytes");

typedef int(WINAPI* ProgressFn)(int done, int total, long user_value);
typedef int(WINAPI* GetPluginInfoFn)(int number, char* buffer, int length);
typedef int(WINAPI* IsSupportedFn)(const char* name, void* head);
typedef int(WINAPI* GetPictureInfoFn)(const char* buf, long len, unsigned flag, PictureInfo32* info);
typedef int(WINAPI* GetPictureFn)(const char* buf, long len, unsigned flag, HLOCAL* info, HLOCAL* bits,
                                  ProgressFn progress, long user_value);
typedef int(WINAPI* GetArchiveInfoFn)(const char* buf, long len, unsigned flag, HLOCAL* list);
typedef int(WINAPI* GetFileInfoFn)(const char* buf, long len, const char* name, unsigned flag, FileInfo32* info);
typedef int(WINAPI* GetFileFn)(const char* src, long len, char* dest, unsigned flag, ProgressFn progress,
                               long user_value);

#endif
