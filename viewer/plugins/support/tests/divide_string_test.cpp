#include <gtest/gtest.h>

#include <QStringList>

#include <string>

#include "viewer_spi_support.h"
#include "viewer_test_support.h"

namespace {

TEST(DivideString, SplitsAtTheCharacter) {
  struct Case {
    QString text;
    int32_t code;
    int32_t count;
    QStringList pieces;
  };
  const Case cases[] = {
      {QStringLiteral("a,b"), ',', 2, {"a", "b"}},
      {QStringLiteral("a,"), ',', 2, {"a", ""}},
      {QStringLiteral(",a,,b"), ',', 4, {"", "a", "", "b"}},
      {QStringLiteral("abc"), ',', 1, {"abc"}},
      {QString(), ',', 0, {""}},
      {QStringLiteral("a,b"), 256, -1, {""}},
      {QStringLiteral("a,b"), -1, -1, {""}},
      {QString::fromUtf8("x\0y", 3), 0, 2, {"x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString() + " / " + std::to_string(c.code));
    QStringList pieces{QStringLiteral("stale"), QStringLiteral("stale")};
    EXPECT_EQ(DivideString(c.text, c.code, pieces), c.count);
    EXPECT_EQ(pieces, c.pieces);
  }
}

}  // namespace
