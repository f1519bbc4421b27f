/*
 * kestrel.h - the JPEG writer of Vistelle (libkestrel.so), on libjpeg-turbo.
 *
 * EncodeJPEGFile2 writes a picture held as a SplitDib (vistelle_dib.h) to a JFIF file:
 *   header  address of a BITMAPINFOHEADER (a colour table after it is not read)
 *   bits    address of the pixel rows, bottom-up, each padded to a multiple of 4 bytes
 *   target  path of the file to write, UTF-8
 *   word    bits 0-7 quality, 1 to 100 (0 is read as 1, above 100 as 100);
 *           bit 8 optimised Huffman tables; bit 9 progressive; other bits unused.
 *
 * Only uncompressed (BI_RGB) 24-bit pictures, BGR, are accepted, with width and height from
 * 1 to KESTREL_MAX_DIMENSION; everything else is refused with its code below.
 *
 * The file is written under a temporary name in the target's folder and renamed over the
 * target only when it is complete, so a failed call leaves no partial file behind and an
 * existing target untouched. The function keeps no state and may be called from any thread.
 */
#ifndef VISTELLE_KESTREL_H
#define VISTELLE_KESTREL_H

#include <stdint.h>

#include "vistelle_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KESTREL_EXPORT VP_EXPORT

#define KESTREL_VERSION_MAJOR 1
#define KESTREL_VERSION_MINOR 0

/* The largest width and height a JPEG file can hold in libjpeg. */
#define KESTREL_MAX_DIMENSION 65500

#define KESTREL_WORD_QUALITY_MASK 0xFF
#define KESTREL_WORD_OPTIMIZE 0x100
#define KESTREL_WORD_PROGRESSIVE 0x200

/* Results. */
#define KESTREL_OK 0             /* the file is complete under the target's name */
#define KESTREL_ERR_ARGUMENT 1   /* header, bits or target is missing, or target is empty */
#define KESTREL_ERR_HEADER 2     /* biSize outside 40..124, width or height not above 0, or a block of
                                    the platform layer smaller than the header and rows need */
#define KESTREL_ERR_FORMAT 3     /* compressed, or a bit count other than 24 */
#define KESTREL_ERR_TOO_LARGE 4  /* width or height above KESTREL_MAX_DIMENSION */
#define KESTREL_ERR_CREATE 5     /* no temporary file could be made in the target's folder */
#define KESTREL_ERR_WRITE 6      /* encoding or writing the file failed (disk full, I/O error) */
#define KESTREL_ERR_REPLACE 7    /* the finished file could not be renamed to the target */
#define KESTREL_ERR_MEMORY 8     /* out of memory */

KESTREL_EXPORT int32_t WINAPI EncodeJPEGFile2(const void* header, const void* bits,
                                              const char* target, int32_t word);

/* The entry point's type, for callers that bind to it at run time. */
typedef int32_t(WINAPI* EncodeJPEGFile2Fn)(const void* header, const void* bits, const char* target,
                                           int32_t word);

#ifdef __cplusplus
}
#endif

#endif /* VISTELLE_KESTREL_H */
