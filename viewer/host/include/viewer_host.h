// The one way the viewer's headless routines reach the user.
//
// The conversion run, the picture pipeline and the progress callbacks never touch a widget:
// they set the status caption, let pending events run, ask whether the program is still
// running, show a message, ask the overwrite question, open a text file and beep through the
// current host. The windows install a host built on Qt widgets; tests and command-line tools
// install their own, so the whole core runs without a display.
#pragma once

#include <QString>

namespace vistelle {

enum class MessageIcon { None, Information, Exclamation, Critical, Question };
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MessageAnswer { Ok, Cancel, Yes, No };

// Buttons of the overwrite question, in their order on the window; kClosed when it was closed
// without one.
enum OverwriteAnswer : int {
  kOverwriteClosed = -1,
  kOverwriteYes = 0,
  kOverwriteNo = 1,
  kOverwriteYesToAll = 2,
  kOverwriteNoToAll = 3,
};

class Host {
 public:
  virtual ~Host() = default;

  // The main window's caption, which is the viewer's status line.
  virtual void SetCaption(const QString& text) = 0;
  virtual QString Caption() const = 0;
  // Lets pending window messages run (handlers may be re-entered from here).
  virtual void ProcessEvents() = 0;
  // False once the program has begun to shut down: running work stops at its next callback.
  virtual bool AppRunning() const = 0;
  // A message box; `title` empty means the product name.
  virtual MessageAnswer ShowMessage(const QString& text, MessageIcon icon,
                                    MessageButtons buttons = MessageButtons::Ok, const QString& title = {}) = 0;
  // Shows the modal overwrite question for an existing file and returns the button pressed.
  virtual OverwriteAnswer AskOverwriteQuestion(const QString& path) = 0;
  // Opens a text file (the conversion log) with the desktop's handler for text files.
  virtual void OpenTextFile(const QString& path) = 0;
  virtual void Beep() = 0;
};

// The product name, title of message boxes that have none of their own.
inline constexpr const char* kProductName = "Vistelle";

// The host every routine talks to. Until one is installed it is a quiet host: the caption is
// only remembered, the program counts as running, messages go to standard error, the overwrite
// question is answered No and nothing is opened.
Host& CurrentHost();
// Installs `host` (not owned) and returns the previous one; nullptr restores the quiet host.
Host* SetHost(Host* host);

}  // namespace vistelle
