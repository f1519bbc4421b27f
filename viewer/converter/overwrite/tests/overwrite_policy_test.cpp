#include <gtest/gtest.h>

#include <QStringList>

#include "overwrite_policy.h"
#include "viewer_host.h"
#include "viewer_test_support.h"

using namespace vistelle;

namespace {

class Overwrite : public ::testing::Test {
 protected:
  void SetUp() override { SetHost(&host); }
  void TearDown() override { SetHost(nullptr); }
  FakeHost host;
  OverwritePolicy policy;
};

}  // namespace

TEST_F(Overwrite, OutsideARunExistingFilesAreOverwrittenWithoutAQuestion) {
  EXPECT_EQ(policy.Mode(), kYesToAll);
  EXPECT_TRUE(policy.AskOverwrite("a.bmp"));
  EXPECT_TRUE(host.overwriteQuestions.isEmpty());
  EXPECT_EQ(OverwritePrompt().Mode(), kYesToAll) << "the shared instance starts the same way";
}

TEST_F(Overwrite, SingleAnswersAndClosingAskAgainForTheNextFile) {
  policy.SetOverwriteMode(kAskUser);
  host.overwriteAnswers = {kOverwriteYes, kOverwriteNo, kOverwriteClosed, kOverwriteYes};
  EXPECT_TRUE(policy.AskOverwrite("1"));
  EXPECT_FALSE(policy.AskOverwrite("2"));
  EXPECT_FALSE(policy.AskOverwrite("3")) << "closing the window counts as No";
  EXPECT_TRUE(policy.AskOverwrite("4"));
  EXPECT_EQ(host.overwriteQuestions, QStringList({"1", "2", "3", "4"}));
  EXPECT_EQ(policy.Mode(), kAskUser);
}

TEST_F(Overwrite, AllAnswersHoldUntilTheRunEnds) {
  struct Case {
    OverwriteAnswer answer;
    bool overwrite;
  };
  for (const Case c : {Case{kOverwriteNoToAll, false}, Case{kOverwriteYesToAll, true}}) {
    host.overwriteQuestions.clear();
    policy.SetOverwriteMode(kAskUser);  // a run starts
    host.overwriteAnswers = {c.answer};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(policy.AskOverwrite(QString::number(i)), c.overwrite);
    EXPECT_EQ(host.overwriteQuestions.size(), 1);
    policy.SetOverwriteMode(kYesToAll);  // the run ends
    EXPECT_TRUE(policy.AskOverwrite("after"));
    EXPECT_EQ(host.overwriteQuestions.size(), 1);
  }
}
