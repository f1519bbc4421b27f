// Shared pieces of the window tests: one QApplication, a settings store of the test's own,
// and answers to the modal windows a command opens.
#pragma once

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

inline void EnsureApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "lookbox_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

// Calls `answer` with the first modal window of type T that opens, then stops looking; stops
// looking with `owner` too.
template <class T>
void AnswerModal(QObject* owner, std::function<void(T*)> answer) {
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
