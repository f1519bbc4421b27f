// Header reading and validation.
#include "bmp_layout.h"

using namespace bmpkit;

extern "C" {

BMPKIT_EXPORT int32_t WINAPI LoadBITMAPFILEHeader(const char* path, BITMAPINFOHEADER* info_header) {
  if (!info_header) return BMPKIT_HEADER_UNREADABLE;
  File file = openForReading(path);
  if (!file) return BMPKIT_HEADER_UNREADABLE;
  BITMAPFILEHEADER file_header;
  BITMAPINFOHEADER info;
  if (!readWhole(file.get(), &file_header, kFileHeaderSize) || !readWhole(file.get(), &info, kInfoHeaderSize))
    return BMPKIT_HEADER_UNREADABLE;
  *info_header = info;
  return BMPKIT_HEADER_OK;
}

BMPKIT_EXPORT int32_t WINAPI LoadBITMAPFILEHeaderEx(const char* path, BITMAPFILEHEADER* file_header,
                                                    BITMAPINFOHEADER* info_header, RGBQUAD* color_table) {
  if (!file_header || !info_header || !color_table) return BMPKIT_HEADER_EX_UNREADABLE;
  File file = openForReading(path);
  if (!file) return BMPKIT_HEADER_EX_UNREADABLE;
  BITMAPFILEHEADER file_read;
  BITMAPINFOHEADER info_read;
  if (!readWhole(file.get(), &file_read, kFileHeaderSize) || !readWhole(file.get(), &info_read, kInfoHeaderSize))
    return BMPKIT_HEADER_EX_UNREADABLE;
  *file_header = file_read;
  *info_header = info_read;
  // Whatever follows the headers, as far as the file goes: a short read is not a failure.
  std::fread(color_table, 1, kMaxColorTableSize, file.get());
  return BMPKIT_HEADER_EX_OK;
}

BMPKIT_EXPORT int32_t WINAPI IsRealBITMAPFILEEx(const char* path, BITMAPFILEHEADER* file_header,
                                                BITMAPINFOHEADER* info_header, RGBQUAD* color_table) {
  if (LoadBITMAPFILEHeaderEx(path, file_header, info_header, color_table) != BMPKIT_HEADER_EX_OK)
    return BMPKIT_NOT_REAL;
  return validationResult(*file_header, *info_header);
}

BMPKIT_EXPORT int32_t WINAPI IsRealBITMAPFILE(const char* path) {
  BITMAPFILEHEADER file_header;
  BITMAPINFOHEADER info_header;
  RGBQUAD color_table[256];
  return IsRealBITMAPFILEEx(path, &file_header, &info_header, color_table);
}

}  // extern "C"
