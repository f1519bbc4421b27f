// The converter on a terminal: the host that answers for the viewer's routines, and the
// observer that prints the run's status texts under a progress bar.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdio>
#include <set>

#include "cli_options.h"
#include "conversion_run.h"
#include "viewer_host.h"

namespace vistelle::cli {

class TerminalHost final : public Host {
 public:
  explicit TerminalHost(OverwriteAnswerPolicy overwrite) : overwrite_(overwrite) {}

  void SetCaption(const QString& text) override { caption_ = text; }
  QString Caption() const override { return caption_; }
  void ProcessEvents() override;
  bool AppRunning() const override { return true; }
  MessageAnswer ShowMessage(const QString& text, MessageIcon icon, MessageButtons buttons,
                            const QString& title) override;
  // Answers by the --overwrite policy; "ask" asks on the terminal (end of input counts as a
  // window closed without an answer).
  OverwriteAnswer AskOverwriteQuestion(const QString& path) override;
  void OpenTextFile(const QString&) override {}
  void Beep() override {}

 private:
  OverwriteAnswerPolicy overwrite_;
  QString caption_;
};

class TerminalObserver final : public ConversionObserver {
 public:
  TerminalObserver(const QStringList& files, bool quiet);

  void SetConvertLog(const QString& text) override;
  void ExplainFailure(const QString& text) override;
  void SetListProgress(int32_t done, int32_t total) override;
  void SetArchiveProgress(int32_t done, int32_t total) override;
  void Beep() override;
  void OpenConvertLog(const QString& path) override;
  // Clears the bar before the program writes something else.
  void EndProgress();

  // Archive members that were not converted, and the list entries that held them.
  int FailedMembers() const { return failedMembers_; }
  bool HasFailedMembers(int32_t entry) const { return entriesWithFailedMembers_.contains(entry); }

 private:
  void PrintLine(const QString& text);
  void DrawBar();
  void ClearBar();

  QStringList files_;
  bool quiet_;
  bool bar_;  // standard error is a terminal
  int32_t done_ = 0;
  int32_t members_ = 0, membersDone_ = 0;
  bool barShown_ = false;
  int failedMembers_ = 0;
  std::set<int32_t> entriesWithFailedMembers_;
};

// SIGINT stops the run after the current file or member; a second SIGINT, or a SIGTERM, ends
// the program at once, removing first the files in hand (a member moved aside, a picture being
// written under its temporary name).
void CatchStopSignals(ConversionRun& run);

}  // namespace vistelle::cli
