/*
 * plover.h - the PNG writer of Vistelle (libplover.so).
 *
 * EncodePNGFile2 writes a picture held as a SplitDib (vistelle_dib.h) to a PNG file:
 *   header  address of a BITMAPINFOHEADER followed by its colour table
 *   bits    address of the pixel rows, bottom-up, each padded to a multiple of 4 bytes
 *   target  path of the file to write, UTF-8
 *   mode    bits 0-1 compression: 3 strongest (zlib level 9), 2 normal (level 6),
 *           1 fastest (level 1), 0 the same as 2; bit 2 Adam7 interlacing; other bits unused.
 *
 * Pictures accepted (uncompressed BI_RGB only, width and height 1 to PLOVER_MAX_DIMENSION):
 *   1, 4, 8 bits  palette PNG of the same depth. The colour table holds biClrUsed entries
 *                 (2^bits when 0, never more than 2^bits), fewer when the header block, a
 *                 block of the platform layer, ends before them (VpBlockSize); it is read no
 *                 further, and pixels that index past it are written black.
 *   16 bits       5-5-5 (top bit unused), written as 8-bit RGB with an sBIT chunk of 5 bits.
 *   24 bits       BGR, written as RGB.
 *   32 bits       BGRA, written as RGBA. When the fourth byte is 0 in every pixel it is read as
 *                 unused padding (BGRX), and when it is 255 in every pixel the picture is opaque:
 *                 both are written as RGB.
 *
 * The file is written under a temporary name in the target's folder and renamed over the
 * target only when it is complete, so a failed call leaves no partial file behind and an
 * existing target untouched. The function keeps no state and may be called from any thread.
 */
#ifndef VISTELLE_PLOVER_H
#define VISTELLE_PLOVER_H

#include <stdint.h>

#include "vistelle_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLOVER_EXPORT VP_EXPORT

#define PLOVER_VERSION_MAJOR 1
#define PLOVER_VERSION_MINOR 0

/* The largest width and height accepted: what libpng reads back without raising its limits. */
#define PLOVER_MAX_DIMENSION 1000000

#define PLOVER_MODE_LEVEL_MASK 0x3
#define PLOVER_MODE_INTERLACE 0x4

/* Results. */
#define PLOVER_OK 0             /* the file is complete under the target's name */
#define PLOVER_ERR_ARGUMENT 1   /* header, bits or target is missing, or target is empty */
#define PLOVER_ERR_HEADER 2     /* biSize outside 40..124, width or height not above 0, or a block of
                                   the platform layer smaller than the header and rows need */
#define PLOVER_ERR_FORMAT 3     /* compressed, or a bit count other than 1, 4, 8, 16, 24, 32 */
#define PLOVER_ERR_TOO_LARGE 4  /* width or height above PLOVER_MAX_DIMENSION */
#define PLOVER_ERR_CREATE 5     /* no temporary file could be made in the target's folder */
#define PLOVER_ERR_WRITE 6      /* encoding or writing the file failed (disk full, I/O error) */
#define PLOVER_ERR_REPLACE 7    /* the finished file could not be renamed to the target */
#define PLOVER_ERR_MEMORY 8     /* out of memory */

PLOVER_EXPORT int32_t WINAPI EncodePNGFile2(const void* header, const void* bits,
                                            const char* target, int32_t mode);

/* The entry point's type, for callers that bind to it at run time. */
typedef int32_t(WINAPI* EncodePNGFile2Fn)(const void* header, const void* bits, const char* target,
                                          int32_t mode);

#ifdef __cplusplus
}
#endif

#endif /* VISTELLE_PLOVER_H */
