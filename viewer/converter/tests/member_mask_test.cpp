#include <gtest/gtest.h>

#include "member_mask.h"

using namespace vistelle;

namespace {

struct MaskCase {
  const char* name;
  const char* mask;
  bool matches;
};

TEST(MemberMask, WildcardRules) {
  static constexpr MaskCase kCases[] = {
      {"A.JPG", "*.JPG", true},       {"A.JPG.BAK", "*.JPG", false},  {".JPG", "*.JPG", true},
      {"AB.PNG", "?B.PNG", true},     {"B.PNG", "?B.PNG", false},     {"IMG07.GIF", "IMG##.GIF", true},
      {"IMGA7.GIF", "IMG##.GIF", false}, {"C1.BMP", "[ABC]#.BMP", true}, {"D1.BMP", "[ABC]#.BMP", false},
      {"D1.BMP", "[!ABC]#.BMP", true}, {"A1.BMP", "[!ABC]#.BMP", false}, {"M.X", "[A-Z].X", true},
      {"-.X", "[A-]X", false},        {"-X", "[A-]X", true},          {"]", "[]]", true},
      {"[A", "[A", true},             {"AXXBXXC", "A*B*C", true},     {"AXXBXX", "A*B*C", false},
      {"ABC", "", false},             {"ABC", "*", true},             {"A[1].PNG", "A[[]1].PNG", true},
  };
  for (const MaskCase& c : kCases) {
    EXPECT_EQ(MatchesMemberMask(QString::fromUtf8(c.name), QString::fromUtf8(c.mask)), c.matches)
        << c.name << " against " << c.mask;
  }
}

TEST(MemberMask, SelectionByBothSensesAndCase) {
  const MemberSelection include(QStringLiteral("*.JPG;*.PNG"), false);
  const MemberSelection exclude(QStringLiteral("*.JPG;*.PNG"), true);
  EXPECT_TRUE(include.Selects(QStringLiteral("a.jpg")));
  EXPECT_FALSE(include.Selects(QStringLiteral("b.gif")));
  EXPECT_FALSE(exclude.Selects(QStringLiteral("a.jpg")));
  EXPECT_TRUE(exclude.Selects(QStringLiteral("b.gif")));
  EXPECT_TRUE(MemberSelection(QStringLiteral("*.png"), false).Selects(QStringLiteral("X.PNG")));
}

TEST(MemberMask, EmptyMasks) {
  // No masks at all selects everything, whatever the sense.
  EXPECT_TRUE(MemberSelection(QString(), true).Selects(QStringLiteral("a.jpg")));
  // A trailing ";" adds an empty mask that matches nothing.
  const MemberSelection trailing(QStringLiteral("*.JPG;"), false);
  EXPECT_TRUE(trailing.Selects(QStringLiteral("a.jpg")));
  EXPECT_FALSE(trailing.Selects(QStringLiteral("b.gif")));
  EXPECT_FALSE(MemberSelection(QStringLiteral(";"), false).Selects(QStringLiteral("b.gif")));
}

}  // namespace
