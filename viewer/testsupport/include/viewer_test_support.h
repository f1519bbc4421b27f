// What the viewer's tests share: a host that records what the routines show and answers as
// told, the one application object, answers to modal windows, and a settings store of the
// test's own.
#pragma once

#include <QApplication>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <deque>
#include <functional>
#include <ostream>

#include "viewer_host.h"

// Lets GoogleTest print a QString in a failure as its text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

// Records every caption, message, question, opened file and beep; answers an OK box with OK,
// any other box with `answer`, and the overwrite question from `overwriteAnswers` while it
// holds answers, else with `overwriteAnswer`.
class FakeHost : public vistelle::Host {
 public:
  QStringList captions;
  QStringList messages;
  QStringList overwriteQuestions;  // the files it was asked about
  QStringList opened;
  int beeps = 0;
  int eventRuns = 0;

  bool running = true;
  vistelle::MessageAnswer answer = vistelle::MessageAnswer::Ok;
  std::deque<vistelle::OverwriteAnswer> overwriteAnswers;
  vistelle::OverwriteAnswer overwriteAnswer = vistelle::kOverwriteNo;
  // Run at every message box (to look at it or at the window behind it) and at every yield.
  std::function<void(const QString& text, vistelle::MessageIcon icon, const QString& title)> onMessage;
  std::function<void()> onProcessEvents;

  void SetCaption(const QString& text) override;
  QString Caption() const override;
  void ProcessEvents() override;
  bool AppRunning() const override;
  vistelle::MessageAnswer ShowMessage(const QString& text, vistelle::MessageIcon icon,
                                      vistelle::MessageButtons buttons, const QString& title) override;
  vistelle::OverwriteAnswer AskOverwriteQuestion(const QString& path) override;
  void OpenTextFile(const QString& path) override;
  void Beep() override;
};

// The application object of the test program (Qt allows one a process), made on the first
// call: a QApplication; a QGuiApplication for pictures without widgets; or for tests of the
// headless core a QCoreApplication, under which no window can be made.
void EnsureApplication();
void EnsureGuiApplication();
void EnsureCoreApplication();

// Calls `answer` with the first modal window of type T that shows, then stops looking; stops
// looking with `owner` too.
template <class T>
void WhenShown(QObject* owner, std::function<void(T*)> answer) {
  auto* poll = new QTimer(owner);
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, [poll, answer] {
    if (auto* window = qobject_cast<T*>(QApplication::activeModalWidget())) {
      poll->stop();
      poll->deleteLater();
      answer(window);
    }
  });
  poll->start();
}

// A settings store of the test's own: XDG_CONFIG_HOME points into a temporary folder and the
// store is reopened there. When it goes, the store is reopened once more, so that pending
// writes land in the folder before it is removed.
class ScratchSettings {
 public:
  ScratchSettings();
  ~ScratchSettings();
  ScratchSettings(const ScratchSettings&) = delete;
  ScratchSettings& operator=(const ScratchSettings&) = delete;

  bool isValid() const { return folder_.isValid(); }
  QString path() const { return folder_.path(); }

 private:
  QTemporaryDir folder_;
};
