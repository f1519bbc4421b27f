/*
 * spi_interface.h - the plug-in interface of Vistelle on Linux.
 *
 * A plug-in is a shared object with the extension ".spi" that exports, with C linkage, the
 * entry points declared below: every plug-in exports GetPluginInfo and IsSupported; a picture
 * plug-in adds GetPictureInfo and GetPicture (GetPreview is optional); an archive plug-in adds
 * GetArchiveInfo, GetFileInfo and GetFile. All entry points return 0 for success.
 *
 * Plug-ins allocate every block they hand back with LocalAlloc of the platform layer
 * (vistelle_platform.h); the caller frees it with LocalFree.
 *
 * Sources. The low three bits of `flag` (SPI_SOURCE_MASK) give the source type: 0 means `buf`
 * is a file name and `len` the byte offset at which the picture or archive data begins in the
 * file; 1 means `buf` is the address of a memory image and `len` its size in bytes.
 *
 * Info numbers of GetPluginInfo: 0 the interface version ("00IN" for a picture plug-in, "00AM"
 * for an archive plug-in), 1 the product name, then in pairs 2n the file-name patterns
 * ("*.jpg;*.jpeg") and 2n+1 their description. The result is the number of characters written
 * (without the terminating zero), 0 when there is no such info number.
 *
 * Pictures (GetPicture, GetPreview) come back as two local memory handles: a BITMAPINFO
 * (40-byte header and its colour table) and the pixel rows, bottom-up, each padded to a
 * multiple of 4 bytes: 8 bits with a colour table for palettised pictures, 24 bits for opaque
 * full colour, 32 bits for pictures with alpha.
 *
 * Archives. GetArchiveInfo hands back one block of SpiFileInfo records, ended by a record
 * whose method begins with a zero byte. Member names are UTF-8. GetFile extracts one member,
 * found by its position: bits 8-10 of `flag` (SPI_DEST_MASK) 0 means `dest` is a folder name
 * into which the member is written under its own name; otherwise `dest` points to an HLOCAL
 * that receives a local memory handle holding the member's bytes.
 *
 * Progress. A plug-in calls the callback with (done, total, user value) while it works; a
 * result other than 0 asks it to stop, and the entry point then returns 1.
 */
#ifndef VISTELLE_SPI_INTERFACE_H
#define VISTELLE_SPI_INTERFACE_H

#include <stdint.h>

#include "vistelle_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPI_SOURCE_MASK 0x007u
#define SPI_SOURCE_FILE 0x000u
#define SPI_SOURCE_MEMORY 0x001u
#define SPI_DEST_MASK 0x700u
#define SPI_DEST_FOLDER 0x000u
#define SPI_DEST_MEMORY 0x100u
/* GetFileInfo: compare member names without regard to case. */
#define SPI_IGNORE_CASE 0x080u

/* Results of the published interface. */
#define SPI_OK 0
#define SPI_NOT_IMPLEMENTED (-1)
#define SPI_ABORTED 1        /* the progress callback asked to stop */
#define SPI_UNKNOWN_FORMAT 2 /* not a file this plug-in reads */
#define SPI_BROKEN_DATA 3    /* the data is damaged or truncated */
#define SPI_NO_MEMORY 4
#define SPI_MEMORY_ERROR 5
#define SPI_FILE_READ_ERROR 6
#define SPI_RESERVED 7
#define SPI_INTERNAL_ERROR 8

#pragma pack(push, 1)
/* Picture information: 16 + 6 + pointer-sized handle = 30 bytes on x86_64. */
typedef struct SpiPictureInfo {
  int32_t left;
  int32_t top;
  int32_t width;
  int32_t height;
  uint16_t x_density;
  uint16_t y_density;
  int16_t color_depth; /* bits per pixel */
  HLOCAL text_info;    /* local block of text information, or 0 */
} SpiPictureInfo;

/* One archive member: 428 bytes, holding no pointer. */
typedef struct SpiFileInfo {
  unsigned char method[8]; /* ASCII, zero-padded; a zero first byte ends a list */
  uint32_t position;       /* where GetFile finds the member */
  uint32_t compressed_size;
  uint32_t original_size;
  uint32_t timestamp; /* C time value */
  char path[200];     /* folder inside the archive, zero-terminated UTF-8 */
  char filename[200]; /* name, zero-terminated UTF-8 */
  uint32_t crc;
} SpiFileInfo;
#pragma pack(pop)

#ifdef __cplusplus
#define SPI_STATIC_ASSERT static_assert
#else
#define SPI_STATIC_ASSERT _Static_assert
#endif
#if defined(__x86_64__) || defined(_M_X64)
SPI_STATIC_ASSERT(sizeof(SpiPictureInfo) == 30, "SpiPictureInfo must be 30 bytes");
#endif
SPI_STATIC_ASSERT(sizeof(SpiFileInfo) == 428, "SpiFileInfo must be 428 bytes");

typedef int32_t(WINAPI* SpiProgressCallback)(int32_t done, int32_t total, intptr_t user_value);

/* Entry-point types, for callers that look the entry points up with GetProcAddress. */
typedef int32_t(WINAPI* SpiGetPluginInfoFn)(int32_t info_number, char* buffer, int32_t buffer_length);
typedef int32_t(WINAPI* SpiIsSupportedFn)(const char* file_name, void* head);
typedef int32_t(WINAPI* SpiGetPictureInfoFn)(const char* buf, intptr_t len, uint32_t flag,
                                            SpiPictureInfo* info);
typedef int32_t(WINAPI* SpiGetPictureFn)(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                        HLOCAL* bits_handle, SpiProgressCallback progress,
                                        intptr_t user_value);
typedef SpiGetPictureFn SpiGetPreviewFn;
typedef int32_t(WINAPI* SpiGetArchiveInfoFn)(const char* buf, intptr_t len, uint32_t flag, HLOCAL* list_handle);
typedef int32_t(WINAPI* SpiGetFileInfoFn)(const char* buf, intptr_t len, const char* member_name, uint32_t flag,
                                         SpiFileInfo* info);
typedef int32_t(WINAPI* SpiGetFileFn)(const char* src, intptr_t len, char* dest, uint32_t flag,
                                     SpiProgressCallback progress, intptr_t user_value);

/*
 * Prototypes for plug-in sources. A plug-in defines SPI_PLUGIN before including this header
 * and implements the entry points it offers. (The bridge exports functions of the same names
 * with other arguments, so the two sets are never declared in one translation unit.)
 *
 * IsSupported: `head` is either the first 2048 bytes of the file (zero-filled beyond its end)
 * or, when its value is below 0x10000, a small file handle that a plug-in may ignore.
 */
#ifdef SPI_PLUGIN
#define SPI_EXPORT VP_EXPORT
SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length);
SPI_EXPORT int32_t WINAPI IsSupported(const char* file_name, void* head);
SPI_EXPORT int32_t WINAPI GetPictureInfo(const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo* info);
SPI_EXPORT int32_t WINAPI GetPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value);
SPI_EXPORT int32_t WINAPI GetPreview(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value);
SPI_EXPORT int32_t WINAPI GetArchiveInfo(const char* buf, intptr_t len, uint32_t flag, HLOCAL* list_handle);
SPI_EXPORT int32_t WINAPI GetFileInfo(const char* buf, intptr_t len, const char* member_name, uint32_t flag,
                                      SpiFileInfo* info);
SPI_EXPORT int32_t WINAPI GetFile(const char* src, intptr_t len, char* dest, uint32_t flag,
                                  SpiProgressCallback progress, intptr_t user_value);
#endif

#ifdef __cplusplus
}
#endif

#endif /* VISTELLE_SPI_INTERFACE_H */
