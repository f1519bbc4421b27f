#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "viewer_paths.h"
#include "viewer_test_support.h"

namespace {

struct PathCase {
  const char* path;
  const char* fileName;
  const char* folder;
  const char* baseName;
  const char* extension;
};

TEST(PathRoutines, SplitPathsIntoFolderNameBaseAndExtension) {
  const PathCase cases[] = {
      {"", "", "", "", ""},
      {"/", "", "/", "", ""},
      {"name", "name", "", "name", ""},
      {"/a/b/photo.jpg", "photo.jpg", "/a/b/", "photo", "jpg"},
      {"/a/b.d/photo", "photo", "/a/b.d/", "photo", ""},  // a dot in the folder is no extension
      {"/a/archive.tar.gz", "archive.tar.gz", "/a/", "archive.tar", "gz"},
      {"/a/.hidden", ".hidden", "/a/", ".hidden", ""},  // a leading dot does not count
      {"/a/.hidden.txt", ".hidden.txt", "/a/", ".hidden", "txt"},
      {"/a/trailing.", "trailing.", "/a/", "trailing", ""},
      {"/a/folder/", "", "/a/folder/", "", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    const QString path = QString::fromUtf8(c.path);
    EXPECT_EQ(GetFileNamePart(path), QString::fromUtf8(c.fileName));
    EXPECT_EQ(GetFolderPart(path), QString::fromUtf8(c.folder));
    EXPECT_EQ(GetBaseName(path), QString::fromUtf8(c.baseName));
    EXPECT_EQ(GetExtension(path), QString::fromUtf8(c.extension));
  }
}

TEST(PathRoutines, SeparatorsAreAddedAndRemovedButTheRootKeepsItsOnlyOne) {
  const std::pair<const char*, const char*> add[] = {
      {"", ""}, {"/", "/"}, {"a", "a/"}, {"/tmp", "/tmp/"}, {"/tmp/", "/tmp/"}};
  for (const auto& [in, out] : add) EXPECT_EQ(AddPathSeparator(in), QString(out)) << in;
  const std::pair<const char*, const char*> remove[] = {
      {"", ""}, {"/", "/"}, {"a/", "a"}, {"/tmp/", "/tmp"}, {"/tmp", "/tmp"}, {"abc", "abc"}};
  for (const auto& [in, out] : remove) EXPECT_EQ(RemovePathSeparator(in), QString(out)) << in;
}

TEST(PathRoutines, TrimAtNullCutsTextsAndFixedFields) {
  EXPECT_EQ(TrimAtNull(QStringLiteral("abc")), QStringLiteral("abc"));
  EXPECT_EQ(TrimAtNull(QString::fromUtf8("ab\0cd", 5)), QStringLiteral("ab"));
  const char field[6] = {'\xe7', '\x94', '\xbb', 'x', 'y', 'z'};  // no terminating zero
  EXPECT_EQ(TrimAtNull(field, 4), QString::fromUtf8("画x"));
  EXPECT_EQ(TrimAtNull("ab\0cd", 5), QStringLiteral("ab"));
}

TEST(PathRoutines, WildcardsMatchWholeNames) {
  struct Case {
    const char* name;
    const char* pattern;
    bool sensitive;
    bool insensitive;
  };
  const Case cases[] = {
      {"PHOTO.JPG", "*.JPG", true, true},   {"photo.jpg", "*.JPG", false, true},
      {"a.jpg.bak", "*.jpg", false, false}, {"abc", "a?c", true, true},
      {"ac", "a?c", false, false},          {"README", "*.*", false, false},
      {"", "*", true, true},                {"aXbXc", "a*b*c", true, true},
      {"aaaaaaaaaaaaaaaab", "*a*a*a*a*c", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " ~ " + c.pattern);
    EXPECT_EQ(MatchesWildcard(QString(c.name), QString(c.pattern), Qt::CaseSensitive), c.sensitive);
    EXPECT_EQ(MatchesWildcard(QString(c.name), QString(c.pattern), Qt::CaseInsensitive),
              c.insensitive);
  }
  EXPECT_TRUE(MatchesFilePattern(u"README", u"*.*"));
  EXPECT_TRUE(MatchesFilePattern(u"ifpng.SPI", u"*.spi"));
  EXPECT_FALSE(MatchesFilePattern(u"ifpng.spi.txt", u"*.spi"));
}

class FileSystemPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    root_ = dir_.path();
  }
  void Touch(const QString& relative) {
    QFile file(root_ + u'/' + relative);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  QTemporaryDir dir_;
  QString root_;
};

TEST_F(FileSystemPaths, MakeFolderTreeCreatesEveryMissingFolder) {
  EXPECT_TRUE(MakeFolderTree(root_ + QStringLiteral("/a/b/c")));
  EXPECT_TRUE(QDir(root_ + QStringLiteral("/a/b/c")).exists());
  EXPECT_TRUE(MakeFolderTree(root_ + QStringLiteral("/a/b/c/")));  // exists already
  Touch(QStringLiteral("file"));
  EXPECT_TRUE(MakeFolderTree(root_ + QStringLiteral("/file")));  // an existing file counts
  EXPECT_FALSE(MakeFolderTree(root_ + QStringLiteral("/file/sub")));
  EXPECT_FALSE(MakeFolderTree(root_ + QStringLiteral("/x*/y")));
  EXPECT_FALSE(QDir(root_ + QStringLiteral("/x*")).exists());
  EXPECT_FALSE(MakeFolderTree(QString()));
}

TEST_F(FileSystemPaths, FoundNamesComeFromTheFolder) {
  Touch(QStringLiteral("Beta.PNG"));
  Touch(QStringLiteral("alpha.png"));
  EXPECT_EQ(GetFoundName(root_ + QStringLiteral("/Beta.PNG")), QStringLiteral("Beta.PNG"));
  EXPECT_EQ(GetFoundName(root_ + QStringLiteral("/beta.png")), QString());  // names are exact
  EXPECT_EQ(GetFoundName(root_ + QStringLiteral("/*.PNG")), QStringLiteral("Beta.PNG"));
  EXPECT_EQ(GetFoundName(root_ + QStringLiteral("/a*")), QStringLiteral("alpha.png"));
  EXPECT_EQ(GetFoundName(root_ + QStringLiteral("/*.gif")), QString());
  EXPECT_EQ(GetFoundName(root_ + u'/'), QString());
}

TEST_F(FileSystemPaths, LongPathKeepsExistingAndMissingComponents) {
  ASSERT_TRUE(QDir(root_).mkpath(QStringLiteral("Sub/Deeper")));
  const QString deeper = root_ + QStringLiteral("/Sub/Deeper");
  EXPECT_EQ(GetLongPath(deeper), deeper);
  EXPECT_EQ(GetLongPath(root_ + QStringLiteral("//Sub///Deeper/")), deeper + u'/');
  EXPECT_EQ(GetLongPath(root_ + QStringLiteral("/Sub/missing")), root_ + QStringLiteral("/Sub/missing"));
  EXPECT_EQ(GetLongPath(root_ + QStringLiteral("/S*")), QString());
  EXPECT_EQ(GetLongPath(QStringLiteral("/")), QStringLiteral("/"));
}

}  // namespace
