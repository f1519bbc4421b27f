#include "cli_options.h"

#include <QDir>

#include <functional>
#include <map>

namespace vistelle::cli {

namespace {

// The list index of `value` in `names`, or nullopt.
std::optional<int32_t> IndexOf(const QString& value, const QStringList& names) {
  const auto index = names.indexOf(value.toLower());
  return index < 0 ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(index));
}

struct Parser {
  CliOptions& options;
  QString error;

  using ValueOption = std::function<bool(const QString&)>;

  bool Fail(const QString& text) {
    error = text;
    return false;
  }

  std::map<QString, ValueOption> ValueOptions() {
    return {
        {QStringLiteral("--to"), [this](const QString& v) { return SetText(options.targetFolder, v, "--to"); }},
        {QStringLiteral("--full-colour"),
         [this](const QString& v) { return SetFormat(options.fullColourFormat, v, {"bmp", "png", "jpg"}, "--full-colour"); }},
        {QStringLiteral("--other"),
         [this](const QString& v) { return SetFormat(options.otherFormat, v, {"bmp", "png"}, "--other"); }},
        {QStringLiteral("--mask"), [this](const QString& v) { return SetText(options.masks, v, "--mask", true); }},
        {QStringLiteral("--log"), [this](const QString& v) { return SetText(options.logFile, v, "--log"); }},
        {QStringLiteral("--overwrite"), [this](const QString& v) { return SetOverwrite(v); }},
        {QStringLiteral("--jobs"), [this](const QString& v) { return SetJobs(v); }},
    };
  }

  std::map<QString, std::function<void()>> Switches() {
    return {
        {QStringLiteral("--unpack"), [this] { options.unpack = true; }},
        {QStringLiteral("--no-unpack"), [this] { options.unpack = false; }},
        {QStringLiteral("--exclude"), [this] { options.exclude = true; }},
        {QStringLiteral("--keep-unknown"), [this] { options.keepUnknown = true; }},
        {QStringLiteral("--append"), [this] { options.append = true; }},
        {QStringLiteral("--reduce"), [this] { options.reduce = true; }},
        {QStringLiteral("--quiet"), [this] { options.quiet = true; }},
        {QStringLiteral("--isolate"), [this] { options.isolate = true; }},
        {QStringLiteral("--help"), [this] { options.help = true; }},
        {QStringLiteral("-h"), [this] { options.help = true; }},
        {QStringLiteral("--worker"), [this] { options.worker = true; }},
    };
  }

  bool SetText(std::optional<QString>& field, const QString& value, const char* name, bool emptyAllowed = false) {
    if (value.isEmpty() && !emptyAllowed) return Fail(QStringLiteral("%1 needs a value").arg(QLatin1String(name)));
    field = value;
    return true;
  }

  bool SetFormat(std::optional<int32_t>& field, const QString& value, const QStringList& names, const char* name) {
    field = IndexOf(value, names);
    if (!field)
      return Fail(QStringLiteral("%1 takes one of %2, not \"%3\"").arg(QLatin1String(name), names.join(u'|'), value));
    return true;
  }

  bool SetOverwrite(const QString& value) {
    static const QStringList kNames = {QStringLiteral("ask"), QStringLiteral("yes"), QStringLiteral("no")};
    const std::optional<int32_t> index = IndexOf(value, kNames);
    if (!index) return Fail(QStringLiteral("--overwrite takes ask|yes|no, not \"%1\"").arg(value));
    options.overwrite = static_cast<OverwriteAnswerPolicy>(*index);
    return true;
  }

  bool SetJobs(const QString& value) {
    bool ok = false;
    const int jobs = value.toInt(&ok);
    if (!ok || jobs < 1 || jobs > kMostJobs)
      return Fail(QStringLiteral("--jobs takes a number from 1 to %1, not \"%2\"").arg(kMostJobs).arg(value));
    options.jobs = jobs;
    return true;
  }

  bool Parse(const QStringList& arguments) {
    const auto values = ValueOptions();
    const auto switches = Switches();
    bool filesOnly = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
      const QString& argument = arguments[i];
      if (filesOnly || !argument.startsWith(u'-') || argument == QStringLiteral("-")) {
        options.files << argument;
        continue;
      }
      if (argument == QStringLiteral("--")) {
        filesOnly = true;
        continue;
      }
      const qsizetype equals = argument.indexOf(u'=');
      const QString name = equals < 0 ? argument : argument.left(equals);
      if (const auto sw = switches.find(name); sw != switches.end() && equals < 0) {
        sw->second();
        continue;
      }
      const auto option = values.find(name);
      if (option == values.end()) return Fail(QStringLiteral("unknown option \"%1\"").arg(argument));
      if (equals < 0 && i + 1 >= arguments.size()) return Fail(QStringLiteral("%1 needs a value").arg(name));
      if (!option->second(equals < 0 ? arguments[++i] : argument.mid(equals + 1))) return false;
    }
    return Check();
  }

  bool Check() {
    if (options.help) return true;
    if (options.files.isEmpty()) return Fail(QStringLiteral("no file to convert"));
    if (options.jobs > 1 && options.overwrite == OverwriteAnswerPolicy::Ask)
      return Fail(QStringLiteral("--jobs above 1 needs --overwrite yes or --overwrite no"));
    return true;
  }
};

}  // namespace

ParseResult ParseCommandLine(const QStringList& arguments) {
  ParseResult result;
  Parser parser{result.options, {}};
  parser.Parse(arguments);
  result.error = parser.error;
  return result;
}

void ApplyOverrides(const CliOptions& options, ConvertSettings& settings) {
  if (options.targetFolder) settings.SavePath = *options.targetFolder;
  if (options.fullColourFormat) settings.SaveType1 = *options.fullColourFormat;
  if (options.otherFormat) settings.SaveType2 = *options.otherFormat;
  if (options.unpack) settings.UnpackArchive = *options.unpack ? 1 : 0;
  if (options.masks) {
    settings.ExpandFileMask = *options.masks;
    settings.ExpandFileMaskSet = 0;
  }
  if (options.exclude) settings.ExpandFileMaskSet = 1;
  if (options.keepUnknown) settings.ExpandUnknownFile = 1;
  if (options.logFile) {
    settings.OutputErrorLog = 1;
    settings.OutputAddMode = 0;
  }
  if (options.append) settings.OutputAddMode = 1;
  if (options.reduce) settings.ReduceColor = 1;
}

QString TargetFolder(const CliOptions& options, const ConvertSettings& settings, bool stored) {
  if (options.targetFolder) return *options.targetFolder;
  return stored ? settings.SavePath : QDir::currentPath();
}

QString HelpText() {
  return QStringLiteral(
      "Usage: vistelle-convert [options] FILE...\n"
      "\n"
      "Converts pictures, and the pictures inside archives, into one target folder, as the\n"
      "converter window does. The converter settings stored by Vistelle are the defaults; each\n"
      "option changes one of them for this run only (nothing is saved).\n"
      "\n"
      "Options:\n"
      "  --to DIR              target folder (default: the target folder stored by the\n"
      "                        converter window, else the current folder)\n"
      "  --full-colour FORMAT  format of full-colour pictures: bmp, png or jpg\n"
      "  --other FORMAT        format of all other pictures: bmp or png\n"
      "  --unpack              expand archives into a folder PIC_<archive name> and convert\n"
      "                        their members\n"
      "  --no-unpack           skip archives\n"
      "  --mask LIST           archive members to convert, masks separated by \";\" (? any\n"
      "                        character, * any run, # a digit, [list], [!list]); an empty\n"
      "                        LIST selects every member\n"
      "  --exclude             the masks name the members to leave out instead\n"
      "  --keep-unknown        keep extracted members that could not be converted\n"
      "  --log FILE            write the conversion log to FILE (rewritten unless --append)\n"
      "  --append              append to an existing log\n"
      "  --reduce              reduce colours of converted pictures with the colour-reduction\n"
      "                        settings of the viewer\n"
      "  --overwrite POLICY    an existing target file: ask (on the terminal; the default),\n"
      "                        yes (overwrite) or no (keep it; that file fails)\n"
      "  --jobs N              convert with N worker processes (1 to 256, no more than the\n"
      "                        cores; above 1 needs --overwrite yes or no); the log stays\n"
      "                        in list order\n"
      "  --quiet               print nothing but errors\n"
      "  --isolate             run every plug-in in a worker process of its own for this run\n"
      "  --help                show this text\n"
      "\n"
      "Ctrl+C stops after the current file or archive member; a second Ctrl+C, or SIGTERM,\n"
      "ends the program at once.\n"
      "Exit status: 0 when every file converted (every selected member of every archive\n"
      "too), 1 when any failed or was skipped, 2 for a bad command line.\n");
}

}  // namespace vistelle::cli
