/*
 * quantix.h - colour reduction: a 24-bit picture becomes an 8-bit palettised picture of at
 * most 256 colours.
 *
 * The library pulls the source one scan line at a time through a line reader and pushes each
 * finished line of palette indices through a line writer, so memory stays bounded whatever the
 * picture's height: a colour grid of 2 bytes per cell (1,458 bytes at grid level 0 up to
 * 4,293,378 bytes at grid level 4; 549,250 bytes at the finest exported quality), while mapping
 * a lookup cache of about 4 bytes per cell, windows of at most 1 MiB of a BMP file source's
 * and target's rows, and a few buffers of about 6 x width bytes. Readers and writers are built in for
 * pictures in memory (SplitDib) and BMP files, or supplied by the caller (kind 2).
 *
 * Palette styles: adaptive (the picture's colour space cut into boxes by repeated halving, each
 * box giving its pixel-weighted mean colour), a fixed 256-colour halftone palette, or 256 grey
 * levels. Adaptive and fixed pictures are mapped with error diffusion in serpentine order; grey
 * pictures take each pixel's luminance directly.
 *
 * Choices this library pins down (the output depends on them, byte for byte):
 *  - Boxes with equal pixel counts keep their box-index order when the palette is sorted
 *    (a stable sort, largest count first).
 *  - The channel sums of the box means are 64-bit, so every mean is exact.
 *  - A colorCount of 0 or above 256 in a caller's QuantixRequest for the adaptive style is an
 *    invalid argument (result 6).
 *  - A source line of a BMP file that cannot be read whole (a truncated file) gives result 3.
 *  - A split refused because only single-cell boxes are left ends the palette construction
 *    without a progress call for that refused attempt.
 *  - Quantix / QuantixEx / QuantixMain with a BMP file target that is the very file of the
 *    source (the same file, by any path) give result 6 and leave that file untouched.
 *  - The largest picture accepted: (width + 2) x 6 bytes for a line and
 *    ((width + 3) rounded down to 4) x height + 1078 bytes for the 8-bit picture must each stay
 *    within 2^31 - 1; a larger width or height gives result 2 before any buffer is allocated.
 *  - A memory source whose bits pointer is null fails its line reads (result 3).
 *  - A BMP file target gathers up to 1 MiB of rows before it writes them, so a write error is
 *    reported (result 4) by the line whose write finds it, or at the end of the call; a target
 *    whose last rows cannot be written or that cannot be closed cleanly turns an otherwise
 *    successful call into result 4.
 *  - A BMP file target is written under a temporary name in the target's folder and renamed
 *    over the target only when the call succeeds: after a failure or a cancel an existing file
 *    of that name is as it was and no partial file is left. A link at the target's name is
 *    replaced, never written through; a character device (/dev/null) is written in place, and a
 *    block device, pipe or socket there is not replaced (6).
 *
 * Blocks of a memory target come from GlobalAlloc(GMEM_ZEROINIT) of the platform layer and
 * belong to the caller, who releases them with GlobalFree (also after a failure, which can leave
 * the header block, or both blocks, allocated).
 *
 * The library keeps no state between calls; calls may run on several threads at once as long as
 * they do not share a target. Callbacks run on the calling thread, inside the call.
 */
#ifndef QUANTIX_H
#define QUANTIX_H

#include <stdint.h>

#include "vistelle_dib.h"
#include "vistelle_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* WINAPI comes from the platform layer, which also frees the blocks of a memory target. */
#define QUANTIX_EXPORT VP_EXPORT

#define QUANTIX_VERSION_MAJOR 1
#define QUANTIX_VERSION_MINOR 0

/* Result codes of every export. */
#define QUANTIX_OK 0               /* success */
#define QUANTIX_NOT_24BIT 1        /* the source is not 24 bits per pixel; nothing was written */
#define QUANTIX_OUT_OF_MEMORY 2    /* colour grid or line buffers could not be had, or too large */
#define QUANTIX_READ_FAILED 3      /* the source header or a source line could not be read */
#define QUANTIX_WRITE_FAILED 4     /* the target header or a target line could not be written */
#define QUANTIX_INVALID_ARGUMENT 6 /* bad flags or request, null source or target, file not opened */
#define QUANTIX_CANCELLED (-1)     /* the progress callback returned 0 */

/* Flags word of Quantix, QuantixEx, QuantixM and QuantixMEx. */
#define QUANTIX_COLORS_MASK 0x00FFu  /* colour count of the adaptive style, 1-255; 0 means 256 */
#define QUANTIX_STYLE_ADAPTIVE 0x0000u
#define QUANTIX_STYLE_HALFTONE 0x0100u /* fixed 256-colour palette; the count is ignored */
#define QUANTIX_STYLE_GREY 0x0200u     /* 256 grey levels; the count is ignored */
#define QUANTIX_STYLE_MASK 0x0300u     /* 0x0300 is invalid (result 6) */
#define QUANTIX_QUALITY_FINEST 0x0000u /* grid level 3: 64 steps per channel */
#define QUANTIX_QUALITY_MEDIUM 0x0400u /* grid level 2: 32 steps */
#define QUANTIX_QUALITY_COARSE 0x0800u /* grid level 1: 16 steps */
#define QUANTIX_QUALITY_MASK 0x0C00u   /* 0x0C00 is invalid (result 6) */

/* Source and target kinds of a QuantixRequest. */
#define QUANTIX_KIND_MEMORY 0 /* a SplitDib */
#define QUANTIX_KIND_FILE 1   /* the path of a BMP file */
#define QUANTIX_KIND_OWN 2    /* a value only the caller's own callbacks understand */

/* Palette styles of a QuantixRequest. */
#define QUANTIX_PALETTE_ADAPTIVE 0
#define QUANTIX_PALETTE_HALFTONE 1
#define QUANTIX_PALETTE_GREY 2

/* Progress phases (first argument of the progress callback). */
#define QUANTIX_PHASE_COUNTING 16 /* after each line of the adaptive colour count: line, height */
#define QUANTIX_PHASE_PALETTE 17  /* after each box split: split counter, colour count; once at the
                                     end: colour count, colour count. Its result is ignored. */
#define QUANTIX_PHASE_MAPPING 256 /* after each line of the mapping pass: line, height */
#define QUANTIX_PHASE_GREY 257    /* after each line of the grey pass: line, height */

/* The 1064-byte block a target header writer receives: the target's info header and its
 * 256-entry colour table (entries the palette does not use are black). */
typedef struct QuantixTargetHeader {
  BITMAPINFOHEADER info;
  RGBQUAD colors[256];
} QuantixTargetHeader;

/* Callbacks return non-zero for success. A caller's own callbacks (kind 2) receive as `handle`
 * the source or target value given to QuantixMain. Lines count from 1 at the top of the picture
 * to `height` at the bottom. */
/* Fills the 40-byte info header of the source. */
typedef int32_t(WINAPI* QuantixReadHeader)(void* handle, BITMAPINFOHEADER* header);
/* Fills width x 3 bytes (blue, green, red per pixel) with source line `line`. */
typedef int32_t(WINAPI* QuantixReadLine)(void* handle, int32_t line, int32_t height, int32_t width,
                                         uint8_t* buffer);
/* Stores the target header and colour table. */
typedef int32_t(WINAPI* QuantixWriteHeader)(void* handle, QuantixTargetHeader* header);
/* Stores `width` palette indices as target line `line`. */
typedef int32_t(WINAPI* QuantixWriteLine)(void* handle, int32_t line, int32_t height, int32_t width,
                                          const uint8_t* indices);
/* Reports progress; 0 asks the reduction to stop (except in the palette phase). */
typedef int32_t(WINAPI* QuantixProgress)(int32_t phase, int32_t current, int32_t total);

/* The request every export comes down to. QuantixMain reads it and works on a copy. */
typedef struct QuantixRequest {
  uint16_t sourceKind;   /* QUANTIX_KIND_* */
  uint16_t targetKind;   /* QUANTIX_KIND_* */
  uint16_t paletteStyle; /* QUANTIX_PALETTE_* */
  uint16_t gridLevel;    /* 0-4: 2^(gridLevel + 3) steps per channel */
  uint16_t colorCount;   /* adaptive style: 1-256; set to 256 for the other styles */
  QuantixReadHeader readHeader; /* used for kind 2 only; */
  QuantixReadLine readLine;     /* the built-in ones serve kinds 0 and 1 */
  QuantixWriteHeader writeHeader;
  QuantixWriteLine writeLine;
  QuantixProgress progress; /* may be null */
} QuantixRequest;

/* Reduces the 24-bit BMP file `source` into a new 8-bit BMP file `target`. */
QUANTIX_EXPORT int32_t WINAPI Quantix(const char* source, const char* target, uint32_t flags);
QUANTIX_EXPORT int32_t WINAPI QuantixEx(const char* source, const char* target, uint32_t flags,
                                        QuantixProgress progress);
/* Reduces a 24-bit picture in memory; the library sets both fields of `target` (to null first,
 * before anything is checked). */
QUANTIX_EXPORT int32_t WINAPI QuantixM(const SplitDib* source, SplitDib* target, uint32_t flags);
QUANTIX_EXPORT int32_t WINAPI QuantixMEx(const SplitDib* source, SplitDib* target, uint32_t flags,
                                         QuantixProgress progress);
/* The general entry: source and target are paths, SplitDib addresses or the caller's own values,
 * according to the request's kinds. */
QUANTIX_EXPORT int32_t WINAPI QuantixMain(const void* source, void* target,
                                          const QuantixRequest* request);

#ifdef __cplusplus
static_assert(sizeof(QuantixTargetHeader) == 1064, "the target header block is 1064 bytes");
static_assert(sizeof(QuantixRequest) == 56, "five 16-bit fields, then five aligned pointers");
}
#endif

#endif /* QUANTIX_H */
