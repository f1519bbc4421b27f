// Test helpers for the picture plug-ins: load a built plug-in module, decode through its
// entry points, and turn the DIB it hands back into top-down RGBA for comparisons.
#ifndef VISTELLE_SPI_HARNESS_H
#define VISTELLE_SPI_HARNESS_H

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "spi_interface.h"
#include "vistelle_dib.h"

namespace spitest {

// A file of the shared fixtures by its path below them; an absolute path is taken as it is.
std::string fixture(const std::string& relative);
std::vector<uint8_t> readBytes(const std::string& path);
// A path in the temporary folder that no other test process uses.
std::string tempPath(const std::string& name);
// Writes `bytes` to a new file in the test's temporary folder and returns its path.
std::string writeTemp(const std::string& name, const std::vector<uint8_t>& bytes);
// A copy of the file behind a 128-byte header of junk.
std::string withHeader(const std::string& path);

// Top-down RGBA pixels of a `width` x `height` picture as seen upright under an EXIF
// orientation (1 to 8); `width` and `height` become the upright sides.
std::vector<uint8_t> seenUpright(const std::vector<uint8_t>& rgba, int& width, int& height, int orientation);

// A decoded picture as the plug-in handed it back.
struct Picture {
  BITMAPINFOHEADER header{};
  std::vector<RGBQUAD> colours;
  std::vector<uint8_t> bits;
  size_t localSize = 0;  // size of the bits block

  int32_t width() const { return header.biWidth; }
  int32_t height() const { return header.biHeight; }
  size_t stride() const { return ((static_cast<size_t>(width()) * header.biBitCount + 31) / 32) * 4; }
  // Pixels top-down, 4 bytes R, G, B, A each; 24-bit and 8-bit pictures are opaque.
  std::vector<uint8_t> rgba() const;
  // Pixels top-down as R, G, B only.
  std::vector<uint8_t> rgb() const;
};

// Records the progress callback's calls; answers non-zero from call number `stopAt` on.
struct ProgressLog {
  std::vector<std::pair<int32_t, int32_t>> calls;
  intptr_t userSeen = 0;
  int stopAt = -1;
};
int32_t WINAPI recordProgress(int32_t done, int32_t total, intptr_t user_value);

class Plugin {
 public:
  // Loads `<plug-in folder>/<file_name>`; the test fails when it cannot be loaded, and every
  // call on a module that did not load fails it again and answers an error.
  explicit Plugin(const std::string& file_name);
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  ~Plugin();

  bool loaded() const { return module_ != nullptr; }
  std::string info(int32_t number, int32_t buffer_length = 256) const;
  int32_t isSupported(const std::string& path, bool pass_head = true) const;
  int32_t pictureInfo(const std::string& path, intptr_t offset, SpiPictureInfo& info) const;
  int32_t pictureInfo(const std::vector<uint8_t>& image, SpiPictureInfo& info) const;
  // Decodes a file at an offset; on success fills `out` and frees the plug-in's handles.
  int32_t decode(const std::string& path, intptr_t offset, Picture& out, ProgressLog* log = nullptr) const;
  int32_t decode(const std::vector<uint8_t>& image, Picture& out, ProgressLog* log = nullptr) const;
  // Raw call that leaves both handles to the caller.
  int32_t getPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL& info, HLOCAL& bits,
                     ProgressLog* log) const;
  bool hasPreview() const { return preview_ != nullptr; }
  // GetPreview of a file, as decode does GetPicture.
  int32_t preview(const std::string& path, Picture& out) const;

 private:
  // Fails the test, rather than crashing it, when the module or one of its entry points is missing.
  bool callable(bool present) const;

  void* module_ = nullptr;
  SpiGetPluginInfoFn pluginInfo_ = nullptr;
  SpiIsSupportedFn isSupported_ = nullptr;
  SpiGetPictureInfoFn pictureInfo_ = nullptr;
  SpiGetPictureFn picture_ = nullptr;
  SpiGetPreviewFn preview_ = nullptr;
};

// What a refused source must be answered with, when not one result: any result but SPI_OK,
// or (for GetPictureInfo) no call at all.
inline constexpr int32_t kAnyFailure = INT32_MIN;
inline constexpr int32_t kNotAsked = INT32_MIN + 1;

// A source the plug-in refuses (damaged data, sides beyond the limits), through a file and as
// a memory image alike.
struct Refusal {
  std::string what;                              // names the row in failures
  std::function<std::vector<uint8_t>()> bytes;  // made when the row runs
  int32_t picture;                               // what GetPicture answers
  int32_t info = kNotAsked;                      // what GetPictureInfo answers
  int32_t width = 0;                             // the width it describes when SPI_OK (0: any)
};
// A row of a damaged file of the shared fixtures, taken as it is.
Refusal damagedFixture(const std::string& relative, int32_t picture, int32_t info = kNotAsked);

// What the shared contract tests need to know about one plug-in.
struct ContractCase {
  std::string module;             // "png.spi"
  std::string picture;            // a fixture the plug-in decodes
  std::string foreign;            // a fixture of another format
  std::string pattern;            // one of its patterns, as info 2 gives it
  std::vector<double> cuts;       // fractions of `picture` at which a truncated copy must fail
  bool preview = false;           // whether it offers GetPreview
  std::vector<Refusal> refusals;  // sources it must refuse, with their answers
};
// Names the case by its module in test output.
inline void PrintTo(const ContractCase& c, std::ostream* out) { *out << c.module; }

}  // namespace spitest

#endif
