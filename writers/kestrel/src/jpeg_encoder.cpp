#include "jpeg_encoder.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>

#include "kestrel.h"

namespace kestrel {
namespace {

struct ErrorTrap {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

[[noreturn]] void OnJpegError(j_common_ptr codec) { longjmp(reinterpret_cast<ErrorTrap*>(codec->err)->jump, 1); }
void OnJpegMessage(j_common_ptr) {}

int Quality(int32_t word) { return std::clamp(word & KESTREL_WORD_QUALITY_MASK, 1, 100); }

// libjpeg leaves the functions below by longjmp on an error, so they hold nothing that
// needs a destructor.
void Configure(jpeg_compress_struct& codec, const BgrPicture& picture, int32_t word) {
  codec.image_width = picture.width;
  codec.image_height = picture.height;
  codec.input_components = 3;
  codec.in_color_space = JCS_EXT_BGR;  // the DIB's byte order, so rows go in unconverted
  jpeg_set_defaults(&codec);
  jpeg_set_quality(&codec, Quality(word), TRUE);
  codec.optimize_coding = (word & KESTREL_WORD_OPTIMIZE) ? TRUE : FALSE;
  if (word & KESTREL_WORD_PROGRESSIVE) jpeg_simple_progression(&codec);
}

void WriteRows(jpeg_compress_struct& codec, const BgrPicture& picture) {
  for (uint32_t y = 0; y < picture.height; ++y) {
    // libjpeg only reads the rows it is given.
    JSAMPROW row = const_cast<JSAMPLE*>(picture.Row(y));
    jpeg_write_scanlines(&codec, &row, 1);
  }
}

}  // namespace

int32_t EncodeJpeg(FILE* out, const BgrPicture& picture, int32_t word) {
  jpeg_compress_struct codec{};
  ErrorTrap trap{};
  codec.err = jpeg_std_error(&trap.manager);
  trap.manager.error_exit = OnJpegError;
  trap.manager.output_message = OnJpegMessage;
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&codec);
    return KESTREL_ERR_WRITE;
  }
  jpeg_create_compress(&codec);
  jpeg_stdio_dest(&codec, out);
  Configure(codec, picture, word);
  jpeg_start_compress(&codec, TRUE);
  WriteRows(codec, picture);
  jpeg_finish_compress(&codec);
  jpeg_destroy_compress(&codec);
  return KESTREL_OK;
}

}  // namespace kestrel
