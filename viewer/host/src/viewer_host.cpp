#include "viewer_host.h"

#include <cstdio>

namespace vistelle {
namespace {

class QuietHost final : public Host {
 public:
  void SetCaption(const QString& text) override { caption_ = text; }
  QString Caption() const override { return caption_; }
  void ProcessEvents() override {}
  bool AppRunning() const override { return true; }
  MessageAnswer ShowMessage(const QString& text, MessageIcon, MessageButtons buttons, const QString& title) override {
    std::fprintf(stderr, "%s: %s\n", (title.isEmpty() ? QString(kProductName) : title).toUtf8().constData(),
                 text.toUtf8().constData());
    return buttons == MessageButtons::Ok ? MessageAnswer::Ok : MessageAnswer::Cancel;
  }
  OverwriteAnswer AskOverwriteQuestion(const QString&) override { return kOverwriteNo; }
  void OpenTextFile(const QString&) override {}
  void Beep() override {}

 private:
  QString caption_;
};

QuietHost g_quiet_host;
Host* g_host = &g_quiet_host;

}  // namespace

Host& CurrentHost() { return *g_host; }

Host* SetHost(Host* host) {
  Host* previous = g_host == &g_quiet_host ? nullptr : g_host;
  g_host = host ? host : &g_quiet_host;
  return previous;
}

}  // namespace vistelle
