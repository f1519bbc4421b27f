#include <gtest/gtest.h>

#include <stdexcept>

#include "viewer_spi_support.h"
#include "viewer_test_support.h"

namespace {

TEST(SpiErrors, NumbersAreRelativeToTheObjectErrorBase) {
  EXPECT_EQ(kSpiErrorBase, static_cast<int32_t>(0x80040000u));
  EXPECT_EQ(kSpiErrNotValidPlugin, -2147221505);
  EXPECT_EQ(kSpiErrBadParameter, -2147221452);
  EXPECT_EQ(kSpiErrShowFailed, -2147221374);
  EXPECT_EQ(SpiErrorText(kSpiErrBadIndex), QString::fromUtf8("指定されたインデックス番号は無効です"));
  EXPECT_EQ(SpiErrorText(kSpiErrNotValidPlugin),
            QString::fromUtf8("登録されようとしたSPIファイルは有効な形式ではありません"));
  EXPECT_TRUE(SpiErrorText(SpiErrorNumber(0)).isEmpty());
  EXPECT_TRUE(SpiErrorText(SpiErrorNumber(33)).isEmpty());
}

TEST(SpiErrors, HandlerKeepsOwnDescriptionsAndMarksAllOthersUnexpected) {
  const QString unexpected = QString::fromUtf8("予期されていないエラーが発生しました:");
  struct Case {
    int32_t number;
    bool own;
  };
  const Case cases[] = {{SpiErrorNumber(1), true},     {SpiErrorNumber(255), true},
                        {kSpiErrBadHandle, true},      {SpiErrorNumber(0), false},
                        {SpiErrorNumber(256), false},  {kSpiErrNotValidPlugin, false},
                        {0, false},                    {INT32_MAX, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(HandlerErrorString(c.number, QStringLiteral("text")),
              c.own ? QStringLiteral("text") : unexpected + QStringLiteral("text"));
  }
}

TEST(SpiErrors, HandlersStoreTextAndLabelForAnyCaughtError) {
  QString errorString, errorFunction;
  try {
    throw SpiError(kSpiErrNoFile);
  } catch (const std::exception& e) {
    StoreHandlerTexts(e, QStringLiteral("Property Get File"), errorString, errorFunction);
  }
  EXPECT_EQ(errorString, QString::fromUtf8("画像(圧縮)ファイルがクラスに登録されていません"));
  EXPECT_EQ(errorFunction, QStringLiteral("Property Get File"));
  try {
    throw std::runtime_error("boom");
  } catch (const std::exception& e) {
    StoreHandlerTexts(e, QStringLiteral("DecodePicture("), errorString, errorFunction);
  }
  EXPECT_EQ(errorString, QString::fromUtf8("予期されていないエラーが発生しました:boom"));
  EXPECT_EQ(errorFunction, QStringLiteral("DecodePicture("));
}

TEST(WrapperResults, FaultsAndMissingEntriesAreMappedWithTheirTexts) {
  QString text = QStringLiteral("before");
  EXPECT_EQ(MapWrapperResult(255, text), 255);
  EXPECT_EQ(text, QString::fromUtf8("SPIファイル内の関数で致命的エラーが発生しました"));
  EXPECT_EQ(MapWrapperResult(-1, text), 21);
  EXPECT_EQ(text, QString::fromUtf8("呼び出そうとした関数はSPIファイルでサポートされていません"));
  text = QStringLiteral("before");
  for (int32_t plain : {0, 1, 2, -2, 20, 21}) EXPECT_EQ(MapWrapperResult(plain, text), plain);
  EXPECT_EQ(text, QStringLiteral("before"));
  EXPECT_EQ(WrapperErrorText(kWrapperTrapped),
            QString::fromUtf8("SPI内部の関数呼び出し時に予期されていないエラーが発生しました"));
}

}  // namespace
