#include "member_name.h"

#include <gtest/gtest.h>

using namespace archive_plugin;

TEST(MemberName, DecodesUtf8FirstThenCp932ThenReplacesWhatIsLeft) {
  EXPECT_EQ(decodeMemberName("日本.txt", "\x93\xfa\x96\x7b.txt"), "日本.txt");
  EXPECT_EQ(decodeMemberName(nullptr, "日本.txt"), "日本.txt");
  EXPECT_EQ(decodeMemberName(nullptr, "\x93\xfa\x96\x7b.txt"), "日本.txt");
  EXPECT_EQ(decodeMemberName("\xff", "\x83\x5c.txt"), "ソ.txt") << "a trail byte 0x5C is no separator";
  EXPECT_EQ(decodeMemberName(nullptr, "a\x80\xff.txt"), "a__.txt");
  EXPECT_EQ(decodeMemberName(nullptr, nullptr), "_") << "a member without any name stays listed";
}

TEST(MemberName, ValidatesUtf8Strictly) {
  const std::pair<const char*, bool> cases[] = {
      {"plain", true},          {"日本", true},          {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},      {"\xE0\x80\xAF", false}, {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false}, {"\xE6\x97", false},  {"\x80", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(isValidUtf8(text), valid) << text;
}

TEST(MemberName, SafeNamesStayInsideTheirFolder) {
  struct Case {
    const char* raw;
    const char* folder;
    const char* name;
  };
  const Case cases[] = {
      {"a/b/c.txt", "a/b", "c.txt"},  {"../../evil", "", "evil"},      {"/etc/passwd", "etc", "passwd"},
      {"a/../../b", "", "b"},         {"a\\..\\..\\win.ini", "", "win.ini"}, {"./x//y/./z", "x/y", "z"},
      {"tab\there", "", "tab_here"},  {"sub/", "", "sub"},
  };
  for (const Case& c : cases) {
    const auto safe = makeSafeName(c.raw);
    ASSERT_TRUE(safe) << c.raw;
    EXPECT_EQ(safe->folder, c.folder) << c.raw;
    EXPECT_EQ(safe->name, c.name) << c.raw;
  }
  for (const char* nothing : {"", "/", "..", "../..", "./"}) EXPECT_FALSE(makeSafeName(nothing)) << nothing;
}

TEST(MemberName, LongNamesAreCutAtACharacterBoundaryKeepingTheExtension) {
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "日";  // 300 bytes
  const auto safe = makeSafeName(long_name + "/" + long_name + ".jpeg");
  ASSERT_TRUE(safe);
  EXPECT_LE(safe->name.size(), kMaxFieldBytes);
  EXPECT_LE(safe->folder.size(), kMaxFieldBytes);
  EXPECT_TRUE(isValidUtf8(safe->name) && isValidUtf8(safe->folder));
  EXPECT_TRUE(safe->name.ends_with("日.jpeg")) << safe->name;
  EXPECT_EQ(safe->name.size(), 64 * 3 + 5u);
  EXPECT_EQ(safe->folder.size(), 66 * 3u);
}

TEST(MemberName, ComparesIgnoringAsciiCaseOnlyWhenAsked) {
  EXPECT_TRUE(sameName("Sub/A.PNG", "sub/a.png", true));
  EXPECT_FALSE(sameName("Sub/A.PNG", "sub/a.png", false));
  EXPECT_FALSE(sameName("a.png", "a.pn", true));
  EXPECT_TRUE(sameName("日本", "日本", true));
}
