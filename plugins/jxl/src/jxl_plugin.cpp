// JPEG XL picture plug-in on libjxl: lossless and lossy pictures brought to 8 bits, 24-bit when
// opaque and 32-bit with (unpremultiplied) alpha; of an animation the first frame, composited
// on the canvas. Pictures come back upright: turned and mirrored by libjxl as the orientation
// of the codestream says, with the sides GetPictureInfo reports swapped to match. libjxl's
// threads write the decoded rows straight into the DIB's block, turned into DIB rows in place.
#define SPI_PLUGIN
#include <jxl/decode.h>
#include <jxl/resizable_parallel_runner.h>

#include <algorithm>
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

// The source is handed to the decoder in this many slices, so that progress can be reported
// and the work stopped between them. Each slice narrows what libjxl's threads can share out, so
// there are only two.
constexpr size_t kSlices = 2;
constexpr size_t kMinSlice = 1024;

class Reader {
 public:
  // SPI_OK when the decoder is set up to read `source` as far as `events` ask, the picture
  // turned upright by libjxl when `upright`.
  int32_t start(const spi::Source& source, int events, bool upright) {
    decoder_.reset(JxlDecoderCreate(nullptr));
    runner_.reset(JxlResizableParallelRunnerCreate(nullptr));
    if (!decoder_ || !runner_) return SPI_NO_MEMORY;
    JxlDecoder* decoder = decoder_.get();
    if (JxlDecoderSetParallelRunner(decoder, JxlResizableParallelRunner, runner_.get()) != JXL_DEC_SUCCESS ||
        JxlDecoderSubscribeEvents(decoder, events) != JXL_DEC_SUCCESS ||
        JxlDecoderSetKeepOrientation(decoder, upright ? JXL_FALSE : JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetUnpremultiplyAlpha(decoder, JXL_TRUE) != JXL_DEC_SUCCESS) {
      return SPI_INTERNAL_ERROR;
    }
    data_ = source.data();
    size_ = source.size();
    slice_ = std::max(size_ / kSlices, kMinSlice);
    return feed(0) ? SPI_OK : SPI_INTERNAL_ERROR;
  }

  // Runs to the basic information: SPI_OK with the stored sides within the limits, or why not.
  int32_t readBasicInfo() {
    if (const int32_t code = next(JXL_DEC_BASIC_INFO); code != SPI_OK) return code;
    if (JxlDecoderGetBasicInfo(decoder_.get(), &info_) != JXL_DEC_SUCCESS) return SPI_BROKEN_DATA;
    if (const int32_t code = spi::checkDimensions(info_.xsize, info_.ysize); code != SPI_OK) return code;
    JxlResizableParallelRunnerSetThreads(runner_.get(),
                                         JxlResizableParallelRunnerSuggestThreads(info_.xsize, info_.ysize));
    return SPI_OK;
  }

  // Decodes the first frame into the block of `dib`, allocated with the upright sides and the
  // channels' depth: top-down rows of R, G, B (and A) samples at the DIB's own stride, which
  // libjxl's threads write in place. Progress is reported as the source is consumed.
  int32_t readFirstFrame(spi::Dib& dib, spi::Progress& progress) {
    progress_ = &progress;
    total_ = upright().storedHeight();
    if (const int32_t code = next(JXL_DEC_NEED_IMAGE_OUT_BUFFER); code != SPI_OK) return code;
    // DIB rows end on four-byte boundaries.
    const JxlPixelFormat format{static_cast<uint32_t>(channels()), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 4};
    const size_t size = dib.stride() * static_cast<size_t>(dib.height());
    size_t expected = 0;
    if (JxlDecoderImageOutBufferSize(decoder_.get(), &format, &expected) != JXL_DEC_SUCCESS || expected != size ||
        JxlDecoderSetImageOutBuffer(decoder_.get(), &format, dib.bits(), size) != JXL_DEC_SUCCESS) {
      return SPI_BROKEN_DATA;
    }
    return next(JXL_DEC_FULL_IMAGE);
  }

  int channels() const { return info_.alpha_bits > 0 ? 4 : 3; }
  spi::Upright upright() const {
    return spi::Upright(static_cast<int>(info_.orientation), static_cast<int32_t>(info_.xsize),
                        static_cast<int32_t>(info_.ysize));
  }

 private:
  // Hands the decoder the bytes from `from` up to the end of the next slice.
  bool feed(size_t from) {
    fed_ = std::min(fed_ + slice_, size_);
    if (JxlDecoderSetInput(decoder_.get(), data_ + from, fed_ - from) != JXL_DEC_SUCCESS) return false;
    if (fed_ == size_) JxlDecoderCloseInput(decoder_.get());
    return true;
  }

  // Runs the decoder to the `expected` event, feeding it slice after slice.
  int32_t next(JxlDecoderStatus expected) {
    for (;;) {
      const JxlDecoderStatus status = JxlDecoderProcessInput(decoder_.get());
      if (status == expected) return SPI_OK;
      if (status != JXL_DEC_NEED_MORE_INPUT || fed_ == size_) return SPI_BROKEN_DATA;
      if (progress_ && progress_->cancelled(static_cast<int32_t>(static_cast<double>(fed_) / size_ * total_))) {
        return SPI_ABORTED;
      }
      const size_t unread = JxlDecoderReleaseInput(decoder_.get());
      if (unread > fed_ || !feed(fed_ - unread)) return SPI_INTERNAL_ERROR;
    }
  }

  std::unique_ptr<JxlDecoder, JxlDeleter> decoder_;
  std::unique_ptr<void, RunnerDeleter> runner_;
  JxlBasicInfo info_{};
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t slice_ = 0;
  size_t fed_ = 0;
  spi::Progress* progress_ = nullptr;
  int32_t total_ = 0;
};

int32_t readPicture(const spi::Source& source, spi::Dib& dib, SpiProgressCallback callback, intptr_t user_value) {
  Reader reader;
  if (const int32_t code = reader.start(source, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE, true); code != SPI_OK) {
    return code;
  }
  if (const int32_t code = reader.readBasicInfo(); code != SPI_OK) return code;
  const spi::Upright upright = reader.upright();
  spi::Progress progress(callback, user_value, upright.storedHeight());
  if (progress.cancelled(0)) return SPI_ABORTED;
  if (const int32_t code = dib.allocate(upright.width(), upright.height(), reader.channels() * 8); code != SPI_OK) {
    return code;
  }
  if (const int32_t code = reader.readFirstFrame(dib, progress); code != SPI_OK) return code;
  spi::rgbRowsToDibInPlace(dib, reader.channels());
  return progress.cancelled(upright.storedHeight()) ? SPI_ABORTED : SPI_OK;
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
  if (const int32_t code = reader.start(source, JXL_DEC_BASIC_INFO, false); code != SPI_OK) return code;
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
