// vistelle-convert: the converter's run from a terminal or a script.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <exception>
#include <memory>

#include "CollectionSusie.h"
#include "cli_options.h"
#include "conversion_run.h"
#include "overwrite_policy.h"
#include "picture_pipeline.h"
#include "plugin_folders.h"
#include "terminal_ui.h"
#include "viewer_host.h"
#include "viewer_paths.h"
#include "viewer_settings.h"
#include "viewer_spi_support.h"
#include "vistelle_platform.h"
#include "worker_pool.h"

using namespace vistelle;
using namespace vistelle::cli;

namespace {

void PrintError(const QString& text) {
  std::fprintf(stderr, "vistelle-convert: %s\n", text.toUtf8().constData());
}

QString Absolute(const QString& path) { return QFileInfo(path).absoluteFilePath(); }

QString ShippedPluginFolder() {
  return AddPathSeparator(QDir::cleanPath(GetProgramFolder() + QStringLiteral("../lib/vistelle/plugins")));
}

// The plug-in folders of "General" that the viewer registers at start-up, or the shipped
// plug-ins when there are none.
std::unique_ptr<CollectionSusie> RegisterPlugins() {
  const GeneralSettings& general = CurrentGeneralSettings();
  auto plugins = std::make_unique<CollectionSusie>();
  ApplyPluginSwitches(*plugins, general);
  QStringList folders;
  for (const ChosenPluginFolder& chosen : ChosenPluginFolders(general)) folders << chosen.folder;
  if (folders.isEmpty()) folders << ShippedPluginFolder();
  for (const QString& folder : folders) plugins->AddSPI(folder);
  return plugins;
}

struct Tally {
  int converted = 0, failed = 0, skipped = 0, failedMembers = 0;
};

// An archive counts as converted only when every member it was asked to convert was.
Tally Count(const RunSummary& summary, qsizetype files, const TerminalObserver& observer) {
  Tally tally;
  tally.failedMembers = observer.FailedMembers();
  for (size_t entry = 0; entry < summary.results.size(); ++entry) {
    const int32_t result = summary.results[entry];
    if (result == kPictureConverted && !observer.HasFailedMembers(static_cast<int32_t>(entry))) {
      ++tally.converted;
    } else if (result == kPictureArchiveSkipped) {
      ++tally.skipped;
    } else {
      ++tally.failed;
    }
  }
  tally.skipped += static_cast<int>(files - static_cast<qsizetype>(summary.results.size()));
  return tally;
}

int Convert(const CliOptions& options, const QStringList& files, const QString& target) {
  TerminalObserver observer(files, options.quiet);
  ConversionRun run(observer);
  if (options.logFile) run.SetLogPath(Absolute(*options.logFile));
  CatchStopSignals(run);

  std::unique_ptr<CollectionSusie> plugins;
  std::unique_ptr<WorkerPool> pool;
  if (options.jobs > 1) {
    QStringList workerArguments = QCoreApplication::arguments().mid(1);
    workerArguments.prepend(QStringLiteral("--worker"));
    pool = std::make_unique<WorkerPool>(options.jobs, workerArguments, files, target);
    run.SetFileStep([&](int32_t index, const QString&, const QString&) { return pool->Convert(index, run, observer); });
  } else {
    plugins = RegisterPlugins();
    SetPlugins(plugins.get());
  }

  const RunSummary summary = run.Run(files, target);
  pool.reset();
  SetPlugins(nullptr);
  observer.EndProgress();
  const Tally tally = Count(summary, files.size(), observer);
  if (!options.quiet) {
    std::printf("converted: %d, failed: %d, skipped: %d, failed members: %d, seconds: %lld\n", tally.converted,
                tally.failed, tally.skipped, tally.failedMembers, static_cast<long long>(summary.elapsedSeconds));
  }
  return tally.converted == files.size() ? 0 : 1;
}

int Work(const CliOptions& options, const QStringList& files, const QString& target) {
  WorkerObserver observer;
  ConversionRun run(observer);
  CatchStopSignals(run);
  std::unique_ptr<CollectionSusie> plugins = RegisterPlugins();
  SetPlugins(plugins.get());
  // The first process asks no questions of a worker: --jobs needs a fixed policy.
  OverwritePrompt().SetOverwriteMode(options.overwrite == OverwriteAnswerPolicy::Yes ? kYesToAll : kNoToAll);
  const int status = RunWorker(run, observer, files, target);
  SetPlugins(nullptr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const ParseResult parsed = ParseCommandLine(QCoreApplication::arguments().mid(1));
  if (!parsed.error.isEmpty()) {
    PrintError(parsed.error + QStringLiteral("\nTry 'vistelle-convert --help'."));
    return 2;
  }
  const CliOptions& options = parsed.options;
  if (options.help) {
    std::fputs(HelpText().toUtf8().constData(), stdout);
    return 0;
  }

  CurrentGeneralSettings() = LoadGeneralSettings();
  CurrentConvertSettings() = LoadConvertSettings();
  const bool targetStored = GetSettingKeys(QStringLiteral("CONVERT_PARM")).contains(QStringLiteral("SavePath"), Qt::CaseInsensitive);
  ApplyOverrides(options, CurrentConvertSettings());
  TerminalHost host(options.overwrite);
  SetHost(&host);
  if (CheckRequiredDlls() != 0) return 1;
  ConfigurePluginIsolation(options.isolate);
  if (!options.quiet) {
    VpSetPreparationNotice(
        [](int32_t preparing, void*) {
          if (preparing) std::fputs("vistelle-convert: preparing Wine for Windows plug-ins (first use, a few seconds)\n", stderr);
        },
        nullptr);
  }

  QStringList files;
  for (const QString& file : options.files) files << Absolute(file);
  const QString target = RemovePathSeparator(Absolute(TargetFolder(options, CurrentConvertSettings(), targetStored)));
  try {
    return options.worker ? Work(options, files, target) : Convert(options, files, target);
  } catch (const std::exception& error) {
    PrintError(QString::fromUtf8(error.what()));
    return 1;
  }
}
