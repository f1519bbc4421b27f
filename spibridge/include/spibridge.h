/*
 * spibridge.h - the plug-in bridge of Vistelle (libspibridge.so).
 *
 * The viewer never calls a plug-in's entry point itself: it looks the entry point up with
 * GetProcAddress on the plug-in's module and hands the address, followed by the entry point's
 * own arguments, to the bridge export of the same name. The bridge makes the call under the
 * platform layer's fault guard, so that a fault inside the plug-in (a bad pointer, an abort,
 * an escaping C++ exception, a stack overflow) becomes the result SPIBRIDGE_FAULT instead of
 * ending the process. Nothing the plug-in did before the fault is undone.
 *
 * The bridge keeps no state between calls; every export may be called from any thread.
 * (These exports share their names with the plug-in entry points of spi_interface.h, so a
 * plug-in source, which defines SPI_PLUGIN, never includes this header.)
 *
 * Sources. When the source bits of `flag` (SPI_SOURCE_MASK) are 0, the source string is a file
 * name and `len` the offset of the data in the file. Otherwise the source string holds the
 * address of a memory image written in decimal (leading white space, an optional sign, digits
 * up to the first non-digit, wrapping modulo 2^64), and `len` is the image's size; the bridge
 * hands the plug-in the address itself. An address of 0 (also an empty string or one that is
 * not a number) is a bad memory source: the call returns SPIBRIDGE_BAD_SOURCE
 * (SPIBRIDGE_BAD_SOURCE_GETFILE for GetFile) without calling the plug-in.
 *
 * Order of checks in every plug-in call: bad memory source first, then a missing entry
 * (SPIBRIDGE_NO_ENTRY), then the guarded call. Any other result is the plug-in's own.
 */
#ifndef VISTELLE_SPIBRIDGE_H
#define VISTELLE_SPIBRIDGE_H

#include <stddef.h>
#include <stdint.h>

#include "spi_interface.h"
#include "vistelle_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPIBRIDGE_EXPORT VP_EXPORT

#define SPIBRIDGE_VERSION_MAJOR 1
#define SPIBRIDGE_VERSION_MINOR 0

/* Results added by the bridge to those of the plug-ins. */
#define SPIBRIDGE_FAULT 255              /* the plug-in faulted inside the call */
#define SPIBRIDGE_NO_ENTRY (-2)          /* the entry address was 0 */
#define SPIBRIDGE_BAD_SOURCE 1           /* memory source whose address is 0 */
#define SPIBRIDGE_BAD_SOURCE_GETFILE (-1) /* the same, from GetFile */

/* Size of the head that IsSupported reads from the file and hands to the plug-in. */
#define SPIBRIDGE_HEAD_SIZE 2048
/* Words from this value up are buffer addresses, to which IsSupported answers 0. */
#define SPIBRIDGE_FIRST_ADDRESS 0x10000u
/* The most that the second attempt of GetPictureInfo reads from the file. */
#define SPIBRIDGE_RETRY_READ_LIMIT 614400

/* Loads a plug-in module (its start-up code runs under the guard). A module of that name that
 * is already loaded is returned as it is, without raising its load count. 0 for an empty name,
 * a failed load or a fault. */
SPIBRIDGE_EXPORT HMODULE WINAPI SPILoadLibrary(const char* file_name);
/* Releases a module (its shut-down code runs under the guard): 1, or 0 for module 0 or a fault. */
SPIBRIDGE_EXPORT int32_t WINAPI SPIFreeLibrary(HMODULE module);

/* The plug-in's result: the number of characters written. */
SPIBRIDGE_EXPORT int32_t WINAPI GetPluginInfo(SpiGetPluginInfoFn entry, int32_t info_number, char* buffer,
                                              int32_t buffer_length);
/* 1 supported, 0 not supported or not readable. `word` below SPIBRIDGE_FIRST_ADDRESS (0 or a
 * small file handle, which is ignored) makes the bridge read the first SPIBRIDGE_HEAD_SIZE bytes
 * of the file (zero-filled beyond its end) and pass them to the plug-in; a larger word is a
 * buffer address and gets 0 without calling the plug-in. An empty name gets 0. */
SPIBRIDGE_EXPORT int32_t WINAPI IsSupported(SpiIsSupportedFn entry, const char* file_name, uintptr_t word);
/* When a memory-source call fails, a second attempt reads up to SPIBRIDGE_RETRY_READ_LIMIT bytes
 * from the file named by the source string and describes them to the plug-in as a memory image
 * (flag 1, the buffer's address, the number of bytes read); its result is returned. A source
 * string that names no readable file keeps the first result. */
SPIBRIDGE_EXPORT int32_t WINAPI GetPictureInfo(SpiGetPictureInfoFn entry, const char* buf, intptr_t len,
                                               uint32_t flag, SpiPictureInfo* info);
/* A `progress` of 0 is replaced by a callback that always lets the plug-in go on. */
SPIBRIDGE_EXPORT int32_t WINAPI GetPicture(SpiGetPictureFn entry, const char* buf, intptr_t len, uint32_t flag,
                                           HLOCAL* info_handle, HLOCAL* bits_handle,
                                           SpiProgressCallback progress, intptr_t user_value);
SPIBRIDGE_EXPORT int32_t WINAPI GetPreview(SpiGetPreviewFn entry, const char* buf, intptr_t len, uint32_t flag,
                                           HLOCAL* info_handle, HLOCAL* bits_handle,
                                           SpiProgressCallback progress, intptr_t user_value);
SPIBRIDGE_EXPORT int32_t WINAPI GetArchiveInfo(SpiGetArchiveInfoFn entry, const char* buf, intptr_t len,
                                               uint32_t flag, HLOCAL* list_handle);
SPIBRIDGE_EXPORT int32_t WINAPI GetFileInfo(SpiGetFileInfoFn entry, const char* buf, intptr_t len,
                                            const char* member_name, uint32_t flag, SpiFileInfo* info);
/* The plug-in receives `flag & 0x707` (source and destination bits only). With destination bits
 * (SPI_DEST_MASK) not 0, `dest` is the address of the caller's HLOCAL slot: the plug-in writes
 * into a slot of the bridge, initialised to 0, which is copied to the caller's slot after the
 * plug-in returns, whatever its result; after a fault the caller's slot is left untouched.
 * With destination bits 0, `dest` is the folder name and goes to the plug-in as it is. */
SPIBRIDGE_EXPORT int32_t WINAPI GetFile(SpiGetFileFn entry, const char* src, intptr_t len, char* dest,
                                        uint32_t flag, SpiProgressCallback progress, intptr_t user_value);

/* Reads a whole regular file into a new fixed, zero-initialised GlobalAlloc block and returns
 * its address (free it with GlobalFree or LocalFree); -1 for an empty name, a missing or empty
 * file, no memory, or a failed read. */
SPIBRIDGE_EXPORT intptr_t WINAPI LoadFile(const char* file_name);
/* Creates or truncates the file and writes `length` bytes from `data`: 0 written; 1 empty name
 * or file not creatable; 2 not written (a length of 0 gives 2 and leaves an empty file). */
SPIBRIDGE_EXPORT int32_t WINAPI WriteToFile(const char* file_name, const void* data, size_t length);

/* File types recognised by GetFileInformation from the first bytes of a file. */
#define SPIBRIDGE_TYPE_BMP 0
#define SPIBRIDGE_TYPE_PNG 1
#define SPIBRIDGE_TYPE_GIF 3
#define SPIBRIDGE_TYPE_LHA 16
#define SPIBRIDGE_TYPE_ZIP 17
#define SPIBRIDGE_TYPE_UNKNOWN (-1)
/* The type of the file by its signature, or -1 when it is none of them or cannot be read. */
SPIBRIDGE_EXPORT int32_t WINAPI GetFileInformation(const char* file_name);

#ifdef __cplusplus
}
#endif

#endif /* VISTELLE_SPIBRIDGE_H */
