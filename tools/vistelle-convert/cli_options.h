// Command line of vistelle-convert: the stored converter settings are the defaults, and each
// option overrides one of them for this run only.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "viewer_settings.h"

namespace vistelle::cli {

enum class OverwriteAnswerPolicy { Ask, Yes, No };

struct CliOptions {
  QStringList files;
  std::optional<QString> targetFolder;
  std::optional<int32_t> fullColourFormat;  // 0 BMP, 1 PNG, 2 JPEG
  std::optional<int32_t> otherFormat;       // 0 BMP, 1 PNG
  std::optional<bool> unpack;
  std::optional<QString> masks;
  bool exclude = false;
  bool keepUnknown = false;
  std::optional<QString> logFile;
  bool append = false;
  bool reduce = false;
  OverwriteAnswerPolicy overwrite = OverwriteAnswerPolicy::Ask;
  int jobs = 1;
  bool quiet = false;
  bool isolate = false;  // every plug-in in a worker process, whatever the settings say
  bool help = false;
  bool worker = false;  // internal: one of the processes of --jobs
};

// The most worker processes --jobs starts.
inline constexpr int kMostJobs = 256;

struct ParseResult {
  CliOptions options;
  QString error;  // empty when the command line is good
};

// `arguments` without the program name.
ParseResult ParseCommandLine(const QStringList& arguments);

// The overrides of `options` applied to the converter's settings.
void ApplyOverrides(const CliOptions& options, ConvertSettings& settings);

// Where the run writes: --to, else the stored target folder when one was stored, else the
// current folder (the settings' default, the program's folder, is no place for a tool's output).
QString TargetFolder(const CliOptions& options, const ConvertSettings& settings, bool stored);

QString HelpText();

}  // namespace vistelle::cli
