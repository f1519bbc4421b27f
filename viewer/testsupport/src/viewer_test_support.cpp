#include "viewer_test_support.h"

#include <QFile>

#include "viewer_settings.h"

using namespace vistelle;

void FakeHost::SetCaption(const QString& text) { captions << text; }

QString FakeHost::Caption() const { return captions.isEmpty() ? QString() : captions.back(); }

void FakeHost::ProcessEvents() {
  ++eventRuns;
  if (onProcessEvents) onProcessEvents();
}

bool FakeHost::AppRunning() const { return running; }

MessageAnswer FakeHost::ShowMessage(const QString& text, MessageIcon icon, MessageButtons buttons,
                                    const QString& title) {
  messages << text;
  if (onMessage) onMessage(text, icon, title);
  return buttons == MessageButtons::Ok ? MessageAnswer::Ok : answer;
}

OverwriteAnswer FakeHost::AskOverwriteQuestion(const QString& path) {
  overwriteQuestions << path;
  if (overwriteAnswers.empty()) return overwriteAnswer;
  const OverwriteAnswer next = overwriteAnswers.front();
  overwriteAnswers.pop_front();
  return next;
}

void FakeHost::OpenTextFile(const QString& path) { opened << path; }

void FakeHost::Beep() { ++beeps; }

namespace {

int argc = 1;
char name[] = "vistelle_viewer_tests";
char* argv[] = {name, nullptr};

}  // namespace

void EnsureApplication() {
  if (!QCoreApplication::instance()) new QApplication(argc, argv);
}

void EnsureGuiApplication() {
  if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
}

void EnsureCoreApplication() {
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// The application's fonts and desktop bus stay loaded for the life of the process, so
// LeakSanitizer would report what those system libraries keep; leaks of ours are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

ScratchSettings::ScratchSettings() {
  if (!folder_.isValid()) return;
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder_.path()));
  ReopenSettingsStore();
}

ScratchSettings::~ScratchSettings() {
  if (folder_.isValid()) ReopenSettingsStore();
}
