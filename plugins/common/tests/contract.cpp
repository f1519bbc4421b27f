#include "contract.h"

#include <string>

using spitest::Picture;
using spitest::Plugin;
using spitest::ProgressLog;

namespace {

void expectSamePicture(const Picture& a, const Picture& b) {
  EXPECT_EQ(a.header.biWidth, b.header.biWidth);
  EXPECT_EQ(a.header.biHeight, b.header.biHeight);
  EXPECT_EQ(a.header.biBitCount, b.header.biBitCount);
  EXPECT_TRUE(a.rgba() == b.rgba());
}

void expectAnswer(int32_t got, int32_t expected, const char* road) {
  if (expected == spitest::kAnyFailure) {
    EXPECT_NE(got, SPI_OK) << road;
  } else {
    EXPECT_EQ(got, expected) << road;
  }
}

}  // namespace

TEST_P(PluginContract, AnswersInfoNumbersAndCutsToTheBuffer) {
  Plugin plugin(GetParam().module);
  ASSERT_TRUE(plugin.loaded());
  EXPECT_EQ(plugin.info(0), "00IN");
  const std::string product = plugin.info(1);
  EXPECT_NE(product.find("65535"), std::string::npos) << product;
  EXPECT_NE(product.find("268435456"), std::string::npos) << product;
  EXPECT_NE(plugin.info(2).find(GetParam().pattern), std::string::npos);
  EXPECT_FALSE(plugin.info(3).empty());
  EXPECT_EQ(plugin.info(4), "");
  EXPECT_EQ(plugin.info(-1), "");
  EXPECT_EQ(plugin.info(0, 3), "00");
  EXPECT_EQ(plugin.info(0, 0), "");
  EXPECT_EQ(plugin.hasPreview(), GetParam().preview) << "GetPreview only where there is a reduced picture to offer";
}

TEST_P(PluginContract, KnowsItsFilesByTheirHead) {
  Plugin plugin(GetParam().module);
  ASSERT_TRUE(plugin.loaded());
  const std::string picture = spitest::fixture(GetParam().picture);
  EXPECT_EQ(plugin.isSupported(picture), 1);
  EXPECT_EQ(plugin.isSupported(spitest::withHeader(picture)), 1);
  EXPECT_EQ(plugin.isSupported(picture, false), 1) << "reads the head itself when given a handle";
  EXPECT_EQ(plugin.isSupported(spitest::fixture(GetParam().foreign)), 0);
  EXPECT_EQ(plugin.isSupported(spitest::fixture("no-such-file"), false), 0);
}

TEST_P(PluginContract, FileOffsetAndMemorySourcesGiveTheSamePicture) {
  Plugin plugin(GetParam().module);
  ASSERT_TRUE(plugin.loaded());
  const std::string path = spitest::fixture(GetParam().picture);
  Picture plain, headed, memory;
  ASSERT_EQ(plugin.decode(path, 0, plain), SPI_OK);
  ASSERT_EQ(plugin.decode(spitest::withHeader(path), 128, headed), SPI_OK);
  ASSERT_EQ(plugin.decode(spitest::readBytes(path), memory), SPI_OK);
  expectSamePicture(plain, headed);
  expectSamePicture(plain, memory);

  SpiPictureInfo fromFile{}, fromMemory{};
  ASSERT_EQ(plugin.pictureInfo(path, 0, fromFile), SPI_OK);
  ASSERT_EQ(plugin.pictureInfo(spitest::readBytes(path), fromMemory), SPI_OK);
  EXPECT_EQ(fromFile.width, plain.width());
  EXPECT_EQ(fromFile.height, plain.height());
  EXPECT_EQ(fromFile.color_depth, plain.header.biBitCount);
  const HLOCAL text = fromFile.text_info;  // copied out of the packed record
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(fromMemory.width, fromFile.width);
  EXPECT_EQ(fromMemory.color_depth, fromFile.color_depth);
  EXPECT_EQ(plain.header.biSize, 40u);
  EXPECT_EQ(plain.header.biCompression, BI_RGB);
  EXPECT_GT(plain.height(), 0) << "rows are stored bottom-up";
}

TEST_P(PluginContract, RejectsSourcesItCannotRead) {
  Plugin plugin(GetParam().module);
  ASSERT_TRUE(plugin.loaded());
  const std::string path = spitest::fixture(GetParam().picture);
  const std::vector<uint8_t> bytes = spitest::readBytes(path);
  Picture picture;
  SpiPictureInfo info{};
  EXPECT_EQ(plugin.decode(spitest::fixture("no-such-file"), 0, picture), SPI_FILE_READ_ERROR);
  EXPECT_EQ(plugin.decode(path, static_cast<intptr_t>(bytes.size()), picture), SPI_FILE_READ_ERROR);
  EXPECT_EQ(plugin.decode(path, -1, picture), SPI_FILE_READ_ERROR);
  EXPECT_EQ(plugin.decode(spitest::fixture(GetParam().foreign), 0, picture), SPI_UNKNOWN_FORMAT);
  EXPECT_EQ(plugin.pictureInfo(spitest::fixture(GetParam().foreign), 0, info), SPI_UNKNOWN_FORMAT);
  EXPECT_EQ(plugin.decode(std::vector<uint8_t>{}, picture), SPI_MEMORY_ERROR);
  EXPECT_NE(plugin.decode(path, 128, picture), SPI_OK) << "no picture begins at 128";
  for (double cut : GetParam().cuts) {
    const std::vector<uint8_t> truncated(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() * cut));
    EXPECT_NE(plugin.decode(truncated, picture), SPI_OK) << "cut at " << cut;
  }
}

TEST_P(PluginContract, ReportsProgressInBandsAndStopsWhenAsked) {
  Plugin plugin(GetParam().module);
  ASSERT_TRUE(plugin.loaded());
  const std::string path = spitest::fixture(GetParam().picture);
  ProgressLog log;
  Picture picture;
  ASSERT_EQ(plugin.decode(path, 0, picture, &log), SPI_OK);
  ASSERT_GE(log.calls.size(), 3u);
  EXPECT_EQ(log.userSeen, reinterpret_cast<intptr_t>(&log));
  EXPECT_EQ(log.calls.front().first, 0);
  const int32_t total = log.calls.front().second;
  EXPECT_GT(total, 0);
  for (size_t i = 1; i < log.calls.size(); ++i) {
    EXPECT_GE(log.calls[i].first, log.calls[i - 1].first);
    EXPECT_EQ(log.calls[i].second, total);
  }
  EXPECT_EQ(log.calls.back().first, total);

  for (int stopAt : {0, 1}) {
    ProgressLog stopping;
    stopping.stopAt = stopAt;
    EXPECT_EQ(plugin.decode(path, 0, picture, &stopping), SPI_ABORTED) << "stop at call " << stopAt;
    EXPECT_EQ(static_cast<int>(stopping.calls.size()), stopAt + 1) << "no call after the stop";
  }
}

TEST_P(PluginContract, RefusesDamagedDataAndAbsurdSizesWithTheirReason) {
  ASSERT_FALSE(GetParam().refusals.empty()) << "each plug-in names sources it refuses";
  Plugin plugin(GetParam().module);
  ASSERT_TRUE(plugin.loaded());
  for (const spitest::Refusal& row : GetParam().refusals) {
    SCOPED_TRACE(row.what);
    const std::vector<uint8_t> bytes = row.bytes();
    ASSERT_FALSE(bytes.empty());
    const std::string path = spitest::writeTemp("refused", bytes);
    Picture picture;
    expectAnswer(plugin.decode(bytes, picture), row.picture, "GetPicture, memory");
    expectAnswer(plugin.decode(path, 0, picture), row.picture, "GetPicture, file");
    if (row.info == spitest::kNotAsked) continue;
    SpiPictureInfo info{};
    expectAnswer(plugin.pictureInfo(bytes, info), row.info, "GetPictureInfo, memory");
    expectAnswer(plugin.pictureInfo(path, 0, info), row.info, "GetPictureInfo, file");
    if (row.width != 0) {
      EXPECT_EQ(info.width, row.width);
    }
  }
}
