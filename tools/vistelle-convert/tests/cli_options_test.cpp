#include <gtest/gtest.h>

#include "cli_options.h"

using namespace vistelle;
using namespace vistelle::cli;

namespace {

QStringList Args(std::initializer_list<const char*> words) {
  QStringList list;
  for (const char* word : words) list << QString::fromUtf8(word);
  return list;
}

TEST(CliOptions, EveryOptionOverridesItsSetting) {
  const ParseResult parsed =
      ParseCommandLine(Args({"--to", "/out", "--full-colour=JPG", "--other", "png", "--no-unpack", "--mask",
                             "*.JPG;*.PNG", "--exclude", "--keep-unknown", "--log", "run.log", "--append", "--reduce",
                             "--overwrite", "yes", "--jobs", "4", "--quiet", "a.png", "--", "--odd-name.png"}));
  ASSERT_TRUE(parsed.error.isEmpty()) << parsed.error.toStdString();
  const CliOptions& options = parsed.options;
  EXPECT_EQ(options.files, Args({"a.png", "--odd-name.png"}));
  EXPECT_EQ(options.jobs, 4);
  EXPECT_TRUE(options.quiet);

  ConvertSettings settings;
  settings.OutputErrorLog = 0;
  ApplyOverrides(options, settings);
  EXPECT_EQ(settings.SavePath, QStringLiteral("/out"));
  EXPECT_EQ(settings.SaveType1, 2);
  EXPECT_EQ(settings.SaveType2, 1);
  EXPECT_EQ(settings.UnpackArchive, 0);
  EXPECT_EQ(settings.ExpandFileMask, QStringLiteral("*.JPG;*.PNG"));
  EXPECT_EQ(settings.ExpandFileMaskSet, 1);
  EXPECT_EQ(settings.ExpandUnknownFile, 1);
  EXPECT_EQ(settings.OutputErrorLog, 1);
  EXPECT_EQ(settings.OutputAddMode, 1);
  EXPECT_EQ(settings.ReduceColor, 1);
}

TEST(CliOptions, StoredSettingsStandWithoutOptions) {
  ConvertSettings settings;
  settings.SaveType1 = 2;
  settings.ExpandFileMask = QStringLiteral("*.GIF");
  settings.ExpandFileMaskSet = 1;
  settings.OutputAddMode = 1;
  const ConvertSettings before = settings;
  ApplyOverrides(ParseCommandLine(Args({"a.png"})).options, settings);
  EXPECT_EQ(settings.SaveType1, before.SaveType1);
  EXPECT_EQ(settings.ExpandFileMask, before.ExpandFileMask);
  EXPECT_EQ(settings.ExpandFileMaskSet, 1);
  EXPECT_EQ(settings.OutputAddMode, 1);
  // A mask of one's own includes unless told otherwise; a log of one's own is rewritten.
  ApplyOverrides(ParseCommandLine(Args({"--mask", "*.PNG", "--log", "x.log", "a.png"})).options, settings);
  EXPECT_EQ(settings.ExpandFileMaskSet, 0);
  EXPECT_EQ(settings.OutputAddMode, 0);
}

TEST(CliOptions, BadCommandLinesAreExplained) {
  struct Case {
    std::initializer_list<const char*> args;
    const char* complaint;
  };
  const Case cases[] = {
      {{}, "no file"},
      {{"--to"}, "--to needs a value"},
      {{"--full-colour", "gif", "a.png"}, "--full-colour takes one of bmp|png|jpg"},
      {{"--other", "jpg", "a.png"}, "--other takes one of bmp|png"},
      {{"--overwrite", "maybe", "a.png"}, "--overwrite takes ask|yes|no"},
      {{"--jobs", "0", "a.png"}, "--jobs takes a number"},
      {{"--jobs", "x", "a.png"}, "--jobs takes a number"},
      {{"--jobs", "2", "a.png"}, "needs --overwrite yes or --overwrite no"},
      {{"--bogus", "a.png"}, "unknown option \"--bogus\""},
      {{"--quiet=1", "a.png"}, "unknown option"},
  };
  for (const Case& c : cases) {
    const QString error = ParseCommandLine(Args(c.args)).error;
    EXPECT_TRUE(error.contains(QString::fromUtf8(c.complaint))) << error.toStdString();
  }
  EXPECT_TRUE(ParseCommandLine(Args({"--help"})).error.isEmpty());
}

}  // namespace
