#include "terminal_ui.h"

#include <QCoreApplication>
#include <QTextStream>

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "viewer_paths.h"
#include "vistelle_staging.h"

namespace vistelle::cli {

namespace {

constexpr int kBarWidth = 30;
// Longest file name shown beside the bar, in characters.
constexpr int kShownName = 40;

void Print(FILE* stream, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
  std::fflush(stream);
}

ConversionRun* g_run = nullptr;
volatile sig_atomic_t g_interrupted = 0;

void StopAtOnce(int signal) {
  VpRemoveRegisteredTempFiles();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

extern "C" void OnStopSignal(int signal) {
  if (signal == SIGINT && !g_interrupted && g_run) {
    g_interrupted = 1;
    g_run->RequestCancel();
    return;
  }
  StopAtOnce(signal);
}

}  // namespace

void TerminalHost::ProcessEvents() { QCoreApplication::processEvents(); }

MessageAnswer TerminalHost::ShowMessage(const QString& text, MessageIcon, MessageButtons buttons, const QString&) {
  Print(stderr, text + u'\n');
  return buttons == MessageButtons::Ok || buttons == MessageButtons::OkCancel ? MessageAnswer::Ok : MessageAnswer::No;
}

OverwriteAnswer TerminalHost::AskOverwriteQuestion(const QString& path) {
  if (overwrite_ == OverwriteAnswerPolicy::Yes) return kOverwriteYesToAll;
  if (overwrite_ == OverwriteAnswerPolicy::No) return kOverwriteNoToAll;
  for (;;) {
    Print(stderr, QStringLiteral("\n%1 exists. Overwrite? [y]es, [n]o, [a]ll, [N]one: ").arg(path));
    std::string line;
    if (!std::getline(std::cin, line)) {
      // No answer ends the line either, so what follows starts on a line of its own.
      Print(stderr, QStringLiteral("\n"));
      return kOverwriteClosed;
    }
    if (line == "y" || line == "Y" || line == "yes") return kOverwriteYes;
    if (line == "n" || line == "no") return kOverwriteNo;
    if (line == "a" || line == "A" || line == "all") return kOverwriteYesToAll;
    if (line == "N" || line == "none") return kOverwriteNoToAll;
  }
}

TerminalObserver::TerminalObserver(const QStringList& files, bool quiet)
    : files_(files), quiet_(quiet), bar_(!quiet && isatty(STDERR_FILENO) == 1) {}

void TerminalObserver::SetConvertLog(const QString& text) {
  const bool failedMember = TellsOfFailedMember(text);
  if (failedMember) {
    ++failedMembers_;
    entriesWithFailedMembers_.insert(done_);
  }
  // Quiet, the errors still show.
  if (quiet_ && !failedMember && !text.startsWith(QStringLiteral("ERROR"))) return;
  PrintLine(text);
}

void TerminalObserver::ExplainFailure(const QString& text) { PrintLine(text); }

void TerminalObserver::PrintLine(const QString& text) {
  ClearBar();
  Print(stdout, text + u'\n');
  DrawBar();
}

void TerminalObserver::SetListProgress(int32_t done, int32_t total) {
  done_ = total > 0 ? done : 0;
  members_ = membersDone_ = 0;
  DrawBar();
}

void TerminalObserver::SetArchiveProgress(int32_t done, int32_t total) {
  membersDone_ = done;
  members_ = total;
  DrawBar();
}

void TerminalObserver::Beep() {
  if (bar_) Print(stderr, QStringLiteral("\a"));
}

void TerminalObserver::OpenConvertLog(const QString& path) {
  if (quiet_) return;
  ClearBar();
  Print(stdout, QStringLiteral("log: %1\n").arg(path));
}

void TerminalObserver::EndProgress() { ClearBar(); }

void TerminalObserver::DrawBar() {
  if (!bar_ || files_.isEmpty()) return;
  const auto total = static_cast<int32_t>(files_.size());
  const int32_t filled = done_ * kBarWidth / total;
  QString line = QStringLiteral("\r[") + QString(filled, u'#') + QString(kBarWidth - filled, u'-') +
                 QStringLiteral("] %1/%2").arg(done_).arg(total);
  if (done_ < total) {
    line += u' ' + GetFileNamePart(files_[done_]).left(kShownName);
    if (members_ > 0) line += QStringLiteral(" (%1/%2)").arg(membersDone_).arg(members_);
  }
  Print(stderr, line + QStringLiteral("\x1b[K"));
  barShown_ = true;
}

void TerminalObserver::ClearBar() {
  if (!barShown_) return;
  Print(stderr, QStringLiteral("\r\x1b[K"));
  barShown_ = false;
}

void CatchStopSignals(ConversionRun& run) {
  g_run = &run;
  g_interrupted = 0;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace vistelle::cli
