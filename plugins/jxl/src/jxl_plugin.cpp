// JPEG XL picture plug-in on libjxl: lossless and lossy pictures brought to 8 bits, 24-bit when
// opaque and 32-bit with (unpremultiplied) alpha; of an animation the first frame, composited
// on the canvas. Pictures come back upright: turned and mirrored as the orientation of the
// codestream says, with the sides GetPictureInfo reports swapped to match.
#define SPI_PLUGIN
#include <jxl/decode.h>
#include <jxl/resizable_parallel_runner.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "spi_interface.h"
#include "spi_picture.h"

namespace {

struct JxlDeleter {
  void operator()(JxlDecoder* decoder) const { JxlDecoderDestroy(decoder); }
};

struct RunnerDeleter {
  void operator()(void* runner) const { JxlResizableParallelRunnerDestroy(runner); }
};

bool hasSignature(std::span<const uint8_t> head) {
  const JxlSignature signature = JxlSignatureCheck(head.data(), head.size());
  return signature == JXL_SIG_CODESTREAM || signature == JXL_SIG_CONTAINER;
}

class Reader {
 public:
  // SPI_OK when the decoder is set up to read `source` as far as `events` ask.
  int32_t start(const spi::Source& source, int events) {
    decoder_.reset(JxlDecoderCreate(nullptr));
    runner_.reset(JxlResizableParallelRunnerCreate(nullptr));
    if (!decoder_ || !runner_) return SPI_NO_MEMORY;
    JxlDecoder* decoder = decoder_.get();
    if (JxlDecoderSetParallelRunner(decoder, JxlResizableParallelRunner, runner_.get()) != JXL_DEC_SUCCESS ||
        JxlDecoderSubscribeEvents(decoder, events) != JXL_DEC_SUCCESS ||
        JxlDecoderSetKeepOrientation(decoder, JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetUnpremultiplyAlpha(decoder, JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(decoder, source.data(), source.size()) != JXL_DEC_SUCCESS) {
      return SPI_INTERNAL_ERROR;
    }
    JxlDecoderCloseInput(decoder);
    return SPI_OK;
  }

  // Runs to the basic information: SPI_OK with the stored sides within the limits, or why not.
  int32_t readBasicInfo() {
    if (JxlDecoderProcessInput(decoder_.get()) != JXL_DEC_BASIC_INFO) return SPI_BROKEN_DATA;
    if (JxlDecoderGetBasicInfo(decoder_.get(), &info_) != JXL_DEC_SUCCESS) return SPI_BROKEN_DATA;
    if (const int32_t code = spi::checkDimensions(info_.xsize, info_.ysize); code != SPI_OK) return code;
    JxlResizableParallelRunnerSetThreads(runner_.get(),
                                         JxlResizableParallelRunnerSuggestThreads(info_.xsize, info_.ysize));
    return SPI_OK;
  }

  // Decodes the first frame into top-down rows of R, G, B (and A) samples. The rows are not
  // cleared first, so that a forged header costs no more than the memory the decoder fills.
  int32_t readFirstFrame(std::unique_ptr<uint8_t[]>& rows) {
    const JxlPixelFormat format{static_cast<uint32_t>(channels()), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    for (;;) {
      const JxlDecoderStatus status = JxlDecoderProcessInput(decoder_.get());
      if (status == JXL_DEC_FULL_IMAGE) return rows ? SPI_OK : SPI_BROKEN_DATA;
      if (status != JXL_DEC_NEED_IMAGE_OUT_BUFFER) return SPI_BROKEN_DATA;
      size_t size = 0;
      const size_t expected = size_t{info_.xsize} * info_.ysize * static_cast<size_t>(channels());
      if (JxlDecoderImageOutBufferSize(decoder_.get(), &format, &size) != JXL_DEC_SUCCESS || size != expected) {
        return SPI_BROKEN_DATA;
      }
      rows.reset(new (std::nothrow) uint8_t[size]);
      if (!rows) return SPI_NO_MEMORY;
      if (JxlDecoderSetImageOutBuffer(decoder_.get(), &format, rows.get(), size) != JXL_DEC_SUCCESS) {
        return SPI_BROKEN_DATA;
      }
    }
  }

  int channels() const { return info_.alpha_bits > 0 ? 4 : 3; }
  spi::Upright upright() const {
    return spi::Upright(static_cast<int>(info_.orientation), static_cast<int32_t>(info_.xsize),
                        static_cast<int32_t>(info_.ysize));
  }

 private:
  std::unique_ptr<JxlDecoder, JxlDeleter> decoder_;
  std::unique_ptr<void, RunnerDeleter> runner_;
  JxlBasicInfo info_{};
};

int32_t readPicture(const spi::Source& source, spi::Dib& dib, SpiProgressCallback callback, intptr_t user_value) {
  Reader reader;
  if (const int32_t code = reader.start(source, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE); code != SPI_OK) return code;
  if (const int32_t code = reader.readBasicInfo(); code != SPI_OK) return code;
  const spi::Upright upright = reader.upright();
  spi::Progress progress(callback, user_value, upright.storedHeight());
  if (progress.cancelled(0)) return SPI_ABORTED;
  std::unique_ptr<uint8_t[]> rows;
  if (const int32_t code = reader.readFirstFrame(rows); code != SPI_OK) return code;
  if (const int32_t code = dib.allocate(upright.width(), upright.height(), reader.channels() * 8); code != SPI_OK) {
    return code;
  }
  const size_t stride = static_cast<size_t>(upright.storedWidth()) * static_cast<size_t>(reader.channels());
  return spi::placeRgbRows(dib, upright, rows.get(), stride, reader.channels(), progress);
}

std::string decoderVersion() {
  const uint32_t version = JxlDecoderVersion();
  return std::to_string(version / 1000000) + "." + std::to_string(version / 1000 % 1000) + "." +
         std::to_string(version % 1000);
}

const std::vector<std::string>& answers() {
  static const std::vector<std::string> table = {
      "00IN",
      "Vistelle JPEG XL plug-in 1.0 (libjxl " + decoderVersion() + "; first frame of animations; " +
          spi::limitsText() + ")",
      "*.jxl",
      "JPEG XL picture",
  };
  return table;
}

int32_t describe(const spi::Source& source, SpiPictureInfo* info) {
  Reader reader;
  if (const int32_t code = reader.start(source, JXL_DEC_BASIC_INFO); code != SPI_OK) return code;
  if (const int32_t code = reader.readBasicInfo(); code != SPI_OK) return code;
  const spi::Upright upright = reader.upright();
  spi::fillInfo(info, upright.width(), upright.height(), reader.channels() * 8, 0, 0);
  return SPI_OK;
}

}  // namespace

extern "C" {

SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  return spi::pluginInfo(answers(), info_number, buffer, buffer_length);
}

SPI_EXPORT int32_t WINAPI IsSupported(const char* file_name, void* head) {
  return spi::isSupported(file_name, head, hasSignature);
}

SPI_EXPORT int32_t WINAPI GetPictureInfo(const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo* info) {
  return spi::getPictureInfo(buf, len, flag, info, hasSignature, describe);
}

SPI_EXPORT int32_t WINAPI GetPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value) {
  return spi::getPicture(buf, len, flag, info_handle, bits_handle, progress, user_value, hasSignature, readPicture);
}

}  // extern "C"
