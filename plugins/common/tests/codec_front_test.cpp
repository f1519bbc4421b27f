// The fronts in the plug-in folder: they answer GetPluginInfo as their plug-ins do without
// loading them, load a plug-in's codec at the first call that reads a file, and release it
// when they are released themselves.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "spi_interface.h"

namespace fs = std::filesystem;

namespace {

const fs::path kPlugins = VISTELLE_PLUGIN_DIR;

// LibRaw's OpenMP runtime allocates when it is loaded and cannot give that back when it is
// unloaded. Kept in the process, as in a program that links LibRaw, so that releasing the RAW
// codec is not taken for a leak by the sanitizer build.
[[maybe_unused]] void* const kOpenMpRuntime = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NODELETE);

// Every front, with a file its plug-in reads.
const struct Front {
  const char* name;
  const char* file;
} kFronts[] = {
    {"tiff", VISTELLE_FIXTURES "/tiff/afl-not_kitty.tiff"},
    {"archive", VISTELLE_FIXTURES "/archives/fixtures.zip"},
    {"heif", VISTELLE_SOURCE_DIR "/plugins/heif/tests/data/chelsea-64x48.heic"},
    {"avif", VISTELLE_SOURCE_DIR "/plugins/avif/tests/data/chelsea-64x48.avif"},
    {"jxl", VISTELLE_SOURCE_DIR "/plugins/jxl/tests/data/chelsea-64x48-lossless.jxl"},
    {"raw", VISTELLE_SOURCE_DIR "/plugins/raw/tests/data/synthetic-64x48.dng"},
};

void PrintTo(const Front& front, std::ostream* out) { *out << front.name; }

fs::path codecOf(const Front& front) { return kPlugins / "codecs" / (std::string(front.name) + ".so"); }

bool loaded(const fs::path& module) {
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

template <class Fn>
Fn entry(void* module, const char* name) {
  return reinterpret_cast<Fn>(dlsym(module, name));
}

// The answer to `number` into a buffer of `size`, with what the call returned.
std::string answer(SpiGetPluginInfoFn info, int32_t number, int32_t size) {
  std::vector<char> buffer(static_cast<size_t>(size) + 1, '#');
  const int32_t written = info(number, buffer.data(), size);
  return std::to_string(written) + ":" + std::string(buffer.data(), buffer.size());
}

std::vector<char> head(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes(2048, 0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

class CodecFront : public testing::TestWithParam<Front> {
 protected:
  void SetUp() override {
    if (!fs::exists(codecOf(GetParam()))) GTEST_SKIP() << GetParam().name << " is not built behind a front";
  }
};

TEST_P(CodecFront, AnswersGetPluginInfoAsItsCodecDoesWithoutLoadingIt) {
  const Front& front = GetParam();
  void* module = dlopen((kPlugins / (std::string(front.name) + ".spi")).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  const auto info = entry<SpiGetPluginInfoFn>(module, "GetPluginInfo");
  ASSERT_NE(info, nullptr);
  std::vector<std::string> answers;
  for (int32_t number = -1; number <= 40; ++number) {
    for (const int32_t size : {0, 1, 5, 255, 4096}) answers.push_back(answer(info, number, size));
  }
  EXPECT_FALSE(loaded(codecOf(front))) << "the codec was loaded by GetPluginInfo";

  void* codec = dlopen(codecOf(front).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(codec, nullptr) << dlerror();
  const auto own = entry<SpiGetPluginInfoFn>(codec, "GetPluginInfo");
  ASSERT_NE(own, nullptr);
  size_t k = 0;
  for (int32_t number = -1; number <= 40; ++number) {
    for (const int32_t size : {0, 1, 5, 255, 4096}) {
      EXPECT_EQ(answers[k++], answer(own, number, size)) << "info " << number << ", buffer of " << size;
    }
  }
  dlclose(codec);
  dlclose(module);
}

TEST_P(CodecFront, LoadsItsCodecAtTheFirstFileAndReleasesItWithItself) {
  const Front& front = GetParam();
  void* module = dlopen((kPlugins / (std::string(front.name) + ".spi")).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_FALSE(loaded(codecOf(front)));
  std::vector<char> bytes = head(front.file);
  EXPECT_EQ(entry<SpiIsSupportedFn>(module, "IsSupported")(front.file, bytes.data()), 1);
  EXPECT_TRUE(loaded(codecOf(front)));
  if (const auto info = entry<SpiGetPictureInfoFn>(module, "GetPictureInfo")) {
    SpiPictureInfo record{};
    EXPECT_EQ(info(front.file, 0, SPI_SOURCE_FILE, &record), SPI_OK);
    EXPECT_GT(record.width, 0);
  }
  dlclose(module);
  EXPECT_FALSE(loaded(codecOf(front))) << "the codec outlived its front";
}

INSTANTIATE_TEST_SUITE_P(Shipped, CodecFront, testing::ValuesIn(kFronts),
                         [](const testing::TestParamInfo<Front>& info) { return std::string(info.param.name); });

}  // namespace
