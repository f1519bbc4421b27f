// A synthetic DNG written with libtiff: an RGGB Bayer mosaic of 16-bit samples (a smooth
// colour ramp) in a sub-IFD, with an 8-bit RGB preview in the first IFD, as cameras store them.
#ifndef VISTELLE_SYNTHETIC_DNG_H
#define VISTELLE_SYNTHETIC_DNG_H

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace synthetic {

// The preview's pixel (x, y) is red 255 x / width, green 255 y / height, blue 128.
inline bool writeDng(const std::string& path, uint32_t width, uint32_t height, uint32_t preview_width,
                     uint32_t preview_height, uint16_t orientation = 1) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (!tiff) return false;
  const uint8_t version[] = {1, 4, 0, 0};
  const float colour_matrix[] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  const float neutral[] = {0.5f, 1.0f, 0.8f};
  uint64_t sub_ifd = 0;
  TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, preview_width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, preview_height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, preview_height);
  TIFFSetField(tiff, TIFFTAG_MAKE, "Vistelle");
  TIFFSetField(tiff, TIFFTAG_MODEL, "Synthetic");
  TIFFSetField(tiff, TIFFTAG_DNGVERSION, version);
  TIFFSetField(tiff, TIFFTAG_UNIQUECAMERAMODEL, "Vistelle Synthetic");
  TIFFSetField(tiff, TIFFTAG_COLORMATRIX1, 9, colour_matrix);
  TIFFSetField(tiff, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
  TIFFSetField(tiff, TIFFTAG_SUBIFD, 1, &sub_ifd);
  std::vector<uint8_t> preview;
  for (uint32_t y = 0; y < preview_height; ++y) {
    for (uint32_t x = 0; x < preview_width; ++x) {
      preview.insert(preview.end(), {uint8_t(255 * x / preview_width), uint8_t(255 * y / preview_height), 128});
    }
  }
  TIFFWriteEncodedStrip(tiff, 0, preview.data(), static_cast<tmsize_t>(preview.size()));
  TIFFWriteDirectory(tiff);

  const uint16_t pattern_dim[] = {2, 2};
  const uint8_t pattern[] = {0, 1, 1, 2};
  TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, 32803);  // colour filter array
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
  TIFFSetField(tiff, TIFFTAG_CFAREPEATPATTERNDIM, pattern_dim);
  TIFFSetField(tiff, TIFFTAG_CFAPATTERN, 4, pattern);
  std::vector<uint16_t> row(width);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned colour = pattern[(y % 2) * 2 + x % 2];
      const unsigned level = colour == 0 ? 60000 * x / width : colour == 1 ? 60000 * y / height : 30000;
      row[x] = static_cast<uint16_t>(level);
    }
    TIFFWriteScanline(tiff, row.data(), y, 0);
  }
  TIFFWriteDirectory(tiff);
  TIFFClose(tiff);
  return true;
}

}  // namespace synthetic

#endif
