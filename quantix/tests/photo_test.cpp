// Real photographs through every style, quality and a spread of colour counts: the invariants
// that hold exactly, and the recorded digests of every output, which guard the exact bytes
// against any change to the passes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iomanip>
#include <map>
#include <sstream>

#include "support.h"

namespace {

using qt::Picture;
using qt::Reduced;

const char* const kPhotos[] = {"bmp24/chelsea-451x300.bmp", "bmp24/friends-320x480.bmp"};

std::vector<uint32_t> AllFlags() {
  std::vector<uint32_t> flags;
  for (uint32_t quality : {0x0000u, 0x0400u, 0x0800u}) {
    for (uint32_t count : {1u, 2u, 16u, 100u, 255u, 0u}) flags.push_back(quality | count);
    flags.push_back(quality | QUANTIX_STYLE_HALFTONE);
  }
  flags.push_back(QUANTIX_STYLE_GREY);
  return flags;
}

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ull;
  return hash;
}

std::string Key(const std::string& photo, uint32_t flags) {
  std::ostringstream key;
  key << photo << " 0x" << std::hex << std::setw(4) << std::setfill('0') << flags;
  return key.str();
}

void ExpectInvariants(const Picture& photo, const Reduced& out, uint32_t flags) {
  const BITMAPINFOHEADER& info = out.Header().info;
  ASSERT_EQ(info.biWidth, photo.Width());
  ASSERT_EQ(info.biHeight, photo.Height());
  EXPECT_EQ(info.biBitCount, 8);
  EXPECT_EQ(info.biSizeImage, out.Stride() * static_cast<uint32_t>(photo.Height()));
  const uint32_t style = flags & QUANTIX_STYLE_MASK;
  const uint32_t count = style == 0 && (flags & 0xFF) != 0 ? (flags & 0xFF) : 256;
  for (uint32_t i = count; i < 256; ++i) {
    const RGBQUAD& q = out.Header().colors[i];
    EXPECT_EQ(q.rgbRed | q.rgbGreen | q.rgbBlue | q.rgbReserved, 0);
  }
  for (int y = 0; y < photo.Height(); ++y) {
    for (int x = 0; x < photo.Width(); ++x) {
      const uint8_t index = out.Index(x, y);
      ASSERT_LT(index, count);
      if (style == QUANTIX_STYLE_GREY) {
        const qt::Rgb c = photo.At(x, y);
        ASSERT_EQ(index, (299u * c.red + 587u * c.green + 114u * c.blue) / 1000u);
      }
    }
    for (size_t pad = static_cast<size_t>(photo.Width()); pad < out.Stride(); ++pad) {
      ASSERT_EQ(static_cast<const uint8_t*>(out.dib.bits)[out.Stride() * y + pad], 0);
    }
  }
}

TEST(Photos, EveryStyleAndQualityKeepsTheInvariantsAndItsRecordedBytes) {
  const std::string goldenPath = std::string(QUANTIX_TESTS_DIR) + "/golden-outputs.txt";
  std::map<std::string, std::string> golden;
  {
    std::ifstream in(goldenPath);
    for (std::string photo, flags, digest; in >> photo >> flags >> digest;) golden[photo + " " + flags] = digest;
  }
  const char* record = std::getenv("QUANTIX_RECORD_GOLDEN");
  std::ofstream recorded;
  if (record) recorded.open(record);
  for (const char* name : kPhotos) {
    const Picture photo = qt::LoadBmp24(qt::Fixture(name));
    for (uint32_t flags : AllFlags()) {
      Reduced out;
      ASSERT_EQ(QuantixM(photo.Dib(), &out.dib, flags), QUANTIX_OK);
      ExpectInvariants(photo, out, flags);
      std::ostringstream digest;
      digest << std::hex << std::setw(16) << std::setfill('0') << Fnv1a(out.Bytes());
      const std::string key = Key(name, flags);
      if (record) recorded << key << " " << digest.str() << "\n";
      EXPECT_EQ(golden[key], digest.str()) << key;
    }
  }
}

TEST(Photos, FileToFileGivesTheMemoryResult) {
  const auto folder = qt::ScratchFolder("photos");
  const std::string target = (folder / "out.bmp").string();
  for (const char* name : kPhotos) {
    const Picture photo = qt::LoadBmp24(qt::Fixture(name));
    for (uint32_t flags : {0x0000u, 0x0410u, 0x0900u, 0x0200u}) {
      ASSERT_EQ(Quantix(qt::Fixture(name).c_str(), target.c_str(), flags), QUANTIX_OK);
      Reduced memory;
      ASSERT_EQ(QuantixM(photo.Dib(), &memory.dib, flags), QUANTIX_OK);
      const std::vector<uint8_t> file = qt::ReadFile(target);
      ASSERT_EQ(file.size(), 1078 + memory.Stride() * static_cast<size_t>(photo.Height()));
      // The info headers differ where the loaded copy's own header does (resolutions); the
      // colour table and the rows must not.
      const std::vector<uint8_t> bytes = memory.Bytes();
      EXPECT_TRUE(std::equal(file.begin() + 54, file.end(), bytes.begin() + 40)) << name << flags;
    }
  }
}

}  // namespace
