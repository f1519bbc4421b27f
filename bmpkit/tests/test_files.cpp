#include "test_files.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "vistelle_platform.h"

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bmpkit-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
  root_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint32_t strideOf(int32_t width, int bits_per_pixel) {
  return ((static_cast<uint32_t>(width) * bits_per_pixel + 31) & ~31u) / 8;
}

namespace {

void put16(Bytes& out, uint16_t value) {
  out.push_back(value & 0xFF);
  out.push_back(value >> 8);
}

void put32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back((value >> shift) & 0xFF);
}

int defaultTableEntries(int bits) { return bits == 1 ? 2 : bits == 4 ? 16 : bits == 8 ? 256 : 0; }

}  // namespace

Bytes buildBmp(const BmpRecipe& recipe) {
  const int entries = recipe.table_entries >= 0 ? recipe.table_entries : defaultTableEntries(recipe.bit_count);
  const uint32_t natural_offset = 14 + recipe.info_size + 4u * entries + recipe.gap;
  const uint32_t offset = recipe.offset >= 0 ? static_cast<uint32_t>(recipe.offset) : natural_offset;
  const int64_t pixels = recipe.pixel_bytes >= 0
                             ? recipe.pixel_bytes
                             : int64_t{strideOf(std::abs(recipe.width), recipe.bit_count * recipe.planes)} *
                                   std::abs(recipe.height);
  Bytes out;
  put16(out, recipe.type);
  put32(out, static_cast<uint32_t>(natural_offset + pixels));
  put32(out, 0);
  put32(out, offset);
  put32(out, recipe.info_size);
  put32(out, static_cast<uint32_t>(recipe.width));
  put32(out, static_cast<uint32_t>(recipe.height));
  put16(out, recipe.planes);
  put16(out, recipe.bit_count);
  put32(out, recipe.compression);
  put32(out, recipe.image_size);
  put32(out, 2835);
  put32(out, 2835);
  put32(out, static_cast<uint32_t>(entries));
  put32(out, 0);
  out.resize(14 + recipe.info_size, 0);
  for (int i = 0; i < entries; ++i) {
    out.push_back(i & 0xFF);
    out.push_back((2 * i) & 0xFF);
    out.push_back((3 * i) & 0xFF);
    out.push_back(0);
  }
  out.insert(out.end(), recipe.gap, 0xEE);
  for (int64_t i = 0; i < pixels; ++i) out.push_back((7 * i + 1) & 0xFF);
  return out;
}

void freeDib(SplitDib& dib) {
  EXPECT_EQ(LocalFree(dib.header), nullptr) << "header is not a live block";
  EXPECT_EQ(LocalFree(dib.bits), nullptr) << "bits is not a live block";
  dib = SplitDib{nullptr, nullptr};
}
