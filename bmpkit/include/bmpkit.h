/*
 * bmpkit.h - validate, load and save Windows BMP files as two-block pictures.
 *
 * The library keeps no state: every call opens, uses and closes its file. Paths are UTF-8
 * bytes as the file system takes them; only regular files are read (anything else counts as
 * a file that cannot be opened). A picture is a SplitDib (vistelle_dib.h): `header`
 * holds the BITMAPINFOHEADER and its colour table, `bits` the pixel rows bottom-up, each row
 * padded with zeros to a multiple of 4 bytes.
 *
 * Blocks handed out by LoadBITMAPFILE come from GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT) of the
 * platform layer and belong to the caller, who frees them with GlobalFree or LocalFree.
 *
 * A "real" BMP is what this library can handle: type "BM", a 40-byte info header, width and
 * height above 0 (rows stored bottom-up), one plane, 1, 4, 8, 16, 24 or 32 bits per pixel,
 * and either no compression or a non-zero image size. Only the uncompressed ones load.
 *
 * Header block of a loaded picture by bits per pixel: 1 -> 48 bytes, 4 -> 104, 8 -> 1064,
 * 16/24/32 -> 40 (no colour table). A saved file carries 2, 16 or 256 colour-table entries for
 * 1, 4 and 8 bits, none for more; entries that the picture's header block does not hold are
 * written as zeros (see SaveBITMAPFILE).
 *
 * Sizes taken from a file are never trusted: every size is computed without overflow and
 * checked against the file's real length before anything is allocated.
 */
#ifndef BMPKIT_H
#define BMPKIT_H

#include <stdint.h>

#include "vistelle_dib.h"
#include "vistelle_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* WINAPI comes from the platform layer, which also frees the blocks handed out. */
#define BMPKIT_EXPORT VP_EXPORT

#define BMPKIT_VERSION_MAJOR 1
#define BMPKIT_VERSION_MINOR 0

/* Validation result: BMPKIT_NOT_REAL, or (compression << 16) | bits per pixel.
 * A result from 1 to 32 therefore means an uncompressed real BMP. */
#define BMPKIT_NOT_REAL (-1)
#define BMPKIT_RESULT_BITS(result) ((result) & 0xFFFF)
#define BMPKIT_RESULT_COMPRESSION(result) (((uint32_t)(result)) >> 16)

/* Results of LoadBITMAPFILEHeader. */
#define BMPKIT_HEADER_OK 0
#define BMPKIT_HEADER_UNREADABLE 1 /* file not opened, shorter than 54 bytes, or a null argument */

/* Results of LoadBITMAPFILEHeaderEx. */
#define BMPKIT_HEADER_EX_OK 0
#define BMPKIT_HEADER_EX_UNREADABLE (-1) /* file not opened, shorter than 54 bytes, or a null argument */

/* Results of LoadBITMAPFILE. */
#define BMPKIT_LOAD_OK 0
#define BMPKIT_LOAD_NOT_LOADABLE 1 /* not a real uncompressed BMP, pixel-data offset below 54, or no SplitDib */
#define BMPKIT_LOAD_CANNOT_OPEN 2  /* the file cannot be opened for loading */
#define BMPKIT_LOAD_TRUNCATED 3    /* the file is shorter than its headers say */
#define BMPKIT_LOAD_NO_MEMORY 4    /* a block could not be allocated */

/* Results of SaveBITMAPFILE. */
#define BMPKIT_SAVE_OK 0
#define BMPKIT_SAVE_NO_PICTURE 1     /* no SplitDib, `header` or `bits` null, a header no BMP can hold, or
                                        blocks smaller than the header says */
#define BMPKIT_SAVE_CANNOT_CREATE 2  /* the file cannot be created, or the finished file not renamed to it */
#define BMPKIT_SAVE_WRITE_FAILED 3   /* a write failed; an existing file of that name is left as it was */

/* Validates `path` as a real BMP; the validation result. */
BMPKIT_EXPORT int32_t WINAPI IsRealBITMAPFILE(const char* path);

/* As IsRealBITMAPFILE, and fills the three buffers as LoadBITMAPFILEHeaderEx does. */
BMPKIT_EXPORT int32_t WINAPI IsRealBITMAPFILEEx(const char* path, BITMAPFILEHEADER* file_header,
                                                BITMAPINFOHEADER* info_header, RGBQUAD* color_table);

/* Reads the 40-byte info header that follows the 14-byte file header. No field is checked. */
BMPKIT_EXPORT int32_t WINAPI LoadBITMAPFILEHeader(const char* path, BITMAPINFOHEADER* info_header);

/* Reads both headers, then up to 256 colour-table entries (1024 bytes) into `color_table`,
 * whatever the bits per pixel: a short read leaves the rest of the table as it was, and for a
 * picture without colour table the table receives the first pixel bytes. On failure the two
 * header buffers are left as they were. */
BMPKIT_EXPORT int32_t WINAPI LoadBITMAPFILEHeaderEx(const char* path, BITMAPFILEHEADER* file_header,
                                                    BITMAPINFOHEADER* info_header, RGBQUAD* color_table);

/* Loads a real uncompressed BMP into `dib`, which is set only on success. A colour table
 * shorter than the header block leaves the rest of the block zero; bytes between the header
 * block and the pixel-data offset are skipped. */
BMPKIT_EXPORT int32_t WINAPI LoadBITMAPFILE(const char* path, SplitDib* dib);

/* Writes `dib` as a BMP file: file header, info header as given, the colour table its bits per
 * pixel (bit count x planes) call for, then height rows of the stride.
 *
 * The colour table is read only as far as the header block holds it: up to the block's size for
 * a block of the platform layer (VpBlockSize), else up to biClrUsed entries (all of them when
 * 0); the entries past that are written as zeros, so the file keeps its fixed layout (pixel
 * data at 54 + table size) and carries no stray memory. Blocks of the platform layer smaller
 * than the header and rows need are refused with 1.
 *
 * The file is written under a temporary name in the target's folder and renamed over the
 * target when complete: a failed save leaves an existing file untouched, and a link at the
 * target's name is replaced by the new file, never written through. A character device
 * (/dev/null) is written in place; a block device, pipe or socket at the name is not
 * replaced (2). */
BMPKIT_EXPORT int32_t WINAPI SaveBITMAPFILE(const char* path, const SplitDib* dib);

#ifdef __cplusplus
}
#endif

#endif /* BMPKIT_H */
