// Pictures, reduced results and recording callbacks shared by the quantix tests.
#ifndef QUANTIX_TESTS_SUPPORT_H
#define QUANTIX_TESTS_SUPPORT_H

#include <cstdint>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quantix.h"
#include "vistelle_platform.h"

namespace qt {

struct Rgb {
  uint8_t red, green, blue;
  bool operator==(const Rgb&) const = default;
};

// A 24-bit picture in memory as a SplitDib; pixel (x, y) with y = 0 at the top.
class Picture {
 public:
  Picture(int32_t width, int32_t height, uint16_t bitCount = 24) {
    header_.biSize = 40;
    header_.biWidth = width;
    header_.biHeight = height;
    header_.biPlanes = 1;
    header_.biBitCount = bitCount;
    header_.biXPelsPerMeter = 2835;
    header_.biYPelsPerMeter = 2834;
    if (width > 0 && height > 0) bits_.assign(Stride() * static_cast<size_t>(height), 0);
    dib_ = SplitDib{&header_, bits_.empty() ? nullptr : bits_.data()};
  }
  Picture(int32_t width, int32_t height, const std::function<Rgb(int, int)>& colorAt)
      : Picture(width, height) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) Set(x, y, colorAt(x, y));
  }

  size_t Stride() const { return (static_cast<size_t>(header_.biWidth) * 3 + 3) & ~size_t{3}; }
  void Set(int x, int y, Rgb c) {
    uint8_t* p = bits_.data() + Stride() * (header_.biHeight - 1 - y) + 3 * x;
    p[0] = c.blue;
    p[1] = c.green;
    p[2] = c.red;
  }
  Rgb At(int x, int y) const {
    const uint8_t* p = bits_.data() + Stride() * (header_.biHeight - 1 - y) + 3 * x;
    return Rgb{p[2], p[1], p[0]};
  }
  int32_t Width() const { return header_.biWidth; }
  int32_t Height() const { return header_.biHeight; }
  const SplitDib* Dib() const { return &dib_; }
  BITMAPINFOHEADER& Header() { return header_; }

  // The picture as a BMP file with 54 bytes of headers.
  void WriteFile(const std::string& path) const {
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfSize = static_cast<uint32_t>(54 + bits_.size());
    file.bfOffBits = 54;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&header_), sizeof header_);
    out.write(reinterpret_cast<const char*>(bits_.data()), static_cast<std::streamsize>(bits_.size()));
  }

 private:
  BITMAPINFOHEADER header_{};
  std::vector<uint8_t> bits_;
  SplitDib dib_{};
};

// Reads a 24-bit bottom-up BMP file with a 54-byte header into a Picture.
inline Picture LoadBmp24(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  BITMAPINFOHEADER info;
  std::memcpy(&info, bytes.data() + 14, sizeof info);
  Picture picture(info.biWidth, info.biHeight);
  for (int y = 0; y < info.biHeight; ++y) {
    const char* row = bytes.data() + 54 + picture.Stride() * (info.biHeight - 1 - y);
    for (int x = 0; x < info.biWidth; ++x) {
      picture.Set(x, y, Rgb{static_cast<uint8_t>(row[3 * x + 2]), static_cast<uint8_t>(row[3 * x + 1]),
                            static_cast<uint8_t>(row[3 * x])});
    }
  }
  return picture;
}

// A memory target; releases whatever blocks the library left in it.
class Reduced {
 public:
  Reduced() = default;
  Reduced(const Reduced&) = delete;
  ~Reduced() {
    if (dib.header) GlobalFree(dib.header);
    if (dib.bits) GlobalFree(dib.bits);
  }
  const QuantixTargetHeader& Header() const { return *static_cast<const QuantixTargetHeader*>(dib.header); }
  int32_t Width() const { return Header().info.biWidth; }
  int32_t Height() const { return Header().info.biHeight; }
  size_t Stride() const { return (static_cast<size_t>(Width()) + 3) & ~size_t{3}; }
  uint8_t Index(int x, int y) const {
    return static_cast<const uint8_t*>(dib.bits)[Stride() * (Height() - 1 - y) + x];
  }
  Rgb Color(int x, int y) const {
    const RGBQUAD& q = Header().colors[Index(x, y)];
    return Rgb{q.rgbRed, q.rgbGreen, q.rgbBlue};
  }
  // Header block and rows, as a file target would hold them after its file header.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(dib.header),
                               static_cast<const uint8_t*>(dib.header) + sizeof(QuantixTargetHeader));
    if (dib.bits) {
      const auto* bits = static_cast<const uint8_t*>(dib.bits);
      bytes.insert(bytes.end(), bits, bits + Stride() * static_cast<size_t>(Height()));
    }
    return bytes;
  }

  SplitDib dib{};
};

using ProgressCall = std::tuple<int32_t, int32_t, int32_t>;

// Records every progress call; answers 0 (stop) at the call `stopAt` (phase, current) if set.
struct ProgressLog {
  static inline std::vector<ProgressCall> calls;
  static inline int32_t stopPhase = 0;
  static inline int32_t stopCurrent = 0;

  static void Reset(int32_t phase = 0, int32_t current = 0) {
    calls.clear();
    stopPhase = phase;
    stopCurrent = current;
  }
  static int32_t WINAPI Callback(int32_t phase, int32_t current, int32_t total) {
    calls.emplace_back(phase, current, total);
    return phase == stopPhase && current == stopCurrent ? 0 : 1;
  }
  static size_t Count(int32_t phase) {
    size_t n = 0;
    for (const auto& call : calls) n += std::get<0>(call) == phase;
    return n;
  }
};

inline QuantixRequest Request(uint16_t style, uint16_t gridLevel, uint16_t colorCount,
                              uint16_t sourceKind = QUANTIX_KIND_MEMORY,
                              uint16_t targetKind = QUANTIX_KIND_MEMORY) {
  QuantixRequest request{};
  request.sourceKind = sourceKind;
  request.targetKind = targetKind;
  request.paletteStyle = style;
  request.gridLevel = gridLevel;
  request.colorCount = colorCount;
  return request;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::set<std::string> Listing(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A fresh folder for one test's files; every folder made goes when the program ends.
inline std::filesystem::path ScratchFolder(const std::string& name) {
  struct Made {
    std::vector<std::filesystem::path> folders;
    ~Made() {
      std::error_code ignored;
      for (const auto& folder : folders) std::filesystem::remove_all(folder, ignored);
    }
  };
  static Made made;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("quantix-test-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  made.folders.push_back(folder);
  return folder;
}

inline std::string Fixture(const std::string& name) { return std::string(VISTELLE_FIXTURES) + "/" + name; }

}  // namespace qt

#endif  // QUANTIX_TESTS_SUPPORT_H
