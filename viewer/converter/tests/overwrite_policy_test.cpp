#include <gtest/gtest.h>

#include <QStringList>

#include <deque>

#include "overwrite_policy.h"
#include "viewer_host.h"

using namespace vistelle;

namespace {

// Answers the overwrite question from a script and counts the questions.
class ScriptedHost final : public Host {
 public:
  std::deque<OverwriteAnswer> answers;
  QStringList asked;

  void SetCaption(const QString&) override {}
  QString Caption() const override { return {}; }
  void ProcessEvents() override {}
  bool AppRunning() const override { return true; }
  MessageAnswer ShowMessage(const QString&, MessageIcon, MessageButtons, const QString&) override {
    return MessageAnswer::Ok;
  }
  OverwriteAnswer AskOverwriteQuestion(const QString& path) override {
    asked << path;
    OverwriteAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void OpenTextFile(const QString&) override {}
  void Beep() override {}
};

class Overwrite : public ::testing::Test {
 protected:
  void SetUp() override { SetHost(&host); }
  void TearDown() override { SetHost(nullptr); }
  ScriptedHost host;
  OverwritePolicy policy;
};

}  // namespace

TEST_F(Overwrite, OutsideARunExistingFilesAreOverwrittenWithoutAQuestion) {
  EXPECT_EQ(policy.Mode(), kYesToAll);
  EXPECT_TRUE(policy.AskOverwrite("a.bmp"));
  EXPECT_TRUE(host.asked.isEmpty());
  EXPECT_EQ(OverwritePrompt().Mode(), kYesToAll) << "the shared instance starts the same way";
}

TEST_F(Overwrite, SingleAnswersAndClosingAskAgainForTheNextFile) {
  policy.SetOverwriteMode(kAskUser);
  host.answers = {kOverwriteYes, kOverwriteNo, kOverwriteClosed, kOverwriteYes};
  EXPECT_TRUE(policy.AskOverwrite("1"));
  EXPECT_FALSE(policy.AskOverwrite("2"));
  EXPECT_FALSE(policy.AskOverwrite("3")) << "closing the window counts as No";
  EXPECT_TRUE(policy.AskOverwrite("4"));
  EXPECT_EQ(host.asked, QStringList({"1", "2", "3", "4"}));
  EXPECT_EQ(policy.Mode(), kAskUser);
}

TEST_F(Overwrite, AllAnswersHoldUntilTheRunEnds) {
  struct Case {
    OverwriteAnswer answer;
    bool overwrite;
  };
  for (const Case c : {Case{kOverwriteNoToAll, false}, Case{kOverwriteYesToAll, true}}) {
    host.asked.clear();
    policy.SetOverwriteMode(kAskUser);  // a run starts
    host.answers = {c.answer};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(policy.AskOverwrite(QString::number(i)), c.overwrite);
    EXPECT_EQ(host.asked.size(), 1);
    policy.SetOverwriteMode(kYesToAll);  // the run ends
    EXPECT_TRUE(policy.AskOverwrite("after"));
    EXPECT_EQ(host.asked.size(), 1);
  }
}
