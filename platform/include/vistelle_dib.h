/*
 * vistelle_dib.h - the picture records shared by the libraries, the plug-ins and the viewer.
 *
 * A picture in memory is a SplitDib: two blocks, `header` (a BITMAPINFOHEADER followed by its
 * colour table) and `bits` (the pixel rows, bottom-up, each padded with zeros to a multiple of
 * 4 bytes). The BMP file records keep their Windows layout (little-endian, packed).
 */
#ifndef VISTELLE_DIB_H
#define VISTELLE_DIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
typedef struct BITMAPFILEHEADER {
  uint16_t bfType; /* "BM" = 0x4D42 */
  uint32_t bfSize;
  uint16_t bfReserved1;
  uint16_t bfReserved2;
  uint32_t bfOffBits;
} BITMAPFILEHEADER;
#pragma pack(pop)

typedef struct BITMAPINFOHEADER {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight; /* positive: rows stored bottom-up */
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
} BITMAPINFOHEADER;

typedef struct RGBQUAD {
  uint8_t rgbBlue;
  uint8_t rgbGreen;
  uint8_t rgbRed;
  uint8_t rgbReserved;
} RGBQUAD;

#define BI_RGB 0u
#define BI_RLE8 1u
#define BI_RLE4 2u
#define BI_BITFIELDS 3u

/* A picture as two blocks, in this order: header with colour table, then the pixel rows. */
typedef struct SplitDib {
  void* header;
  void* bits;
} SplitDib;

#ifdef __cplusplus
static_assert(sizeof(BITMAPFILEHEADER) == 14, "BITMAPFILEHEADER is 14 bytes");
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
}
#endif

#endif /* VISTELLE_DIB_H */
