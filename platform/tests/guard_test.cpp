#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "vistelle_platform.h"

#ifndef __has_feature
#define __has_feature(x) 0
#endif

namespace {

using Entry = intptr_t (*)(void*);

class Faulty : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { module_ = LoadLibrary(FAULTY_MODULE); }
  static void TearDownTestSuite() { FreeLibrary(module_); }
  static Entry entry(const char* name) {
    auto fn = reinterpret_cast<Entry>(GetProcAddress(module_, name));
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }
  static HMODULE module_;
};
HMODULE Faulty::module_ = nullptr;

long residentKiB() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * 4;
}

struct FaultCase {
  const char* entry;
  int fault;
};

}  // namespace

TEST_F(Faulty, EveryKindOfFaultBecomesTheFaultValue) {
  const FaultCase cases[] = {
      {"WriteNull", SIGSEGV},   {"DivideByZero", SIGFPE}, {"IllegalInstruction", SIGILL},
      {"Abort", SIGABRT},       {"RaiseBus", SIGBUS},     {"Throw", VP_FAULT_EXCEPTION},
      {"ThrowInt", VP_FAULT_EXCEPTION}, {"OverflowStack", SIGSEGV},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VpGuardedCall(entry(c.entry), nullptr, 255), 255) << c.entry;
    EXPECT_EQ(VpLastFault(), c.fault) << c.entry;
  }
  EXPECT_EQ(VpGuardedCall(entry("Answer"), reinterpret_cast<void*>(2), 255), 42);
}

TEST_F(Faulty, ThousandsOfFaultsLeaveTheProcessHealthy) {
  const Entry kinds[] = {entry("WriteNull"), entry("Abort"), entry("Throw"), entry("DivideByZero")};
  for (int i = 0; i < 200; ++i) VpGuardedCall(kinds[i % 4], nullptr, 255);
  VpGuardedCall(entry("OverflowStack"), nullptr, 255);  // the whole stack is resident from here on
  [[maybe_unused]] const long before = residentKiB();
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(VpGuardedCall(kinds[i % 4], nullptr, -7), -7);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(VpGuardedCall(entry("OverflowStack"), nullptr, 255), 255);
#if !defined(__SANITIZE_ADDRESS__) && !__has_feature(address_sanitizer)
  // AddressSanitizer keeps freed memory in quarantine by design; LeakSanitizer checks there.
  EXPECT_LT(residentKiB() - before, 4096) << "memory must stay bounded";
#endif
  // Signals still work normally afterwards: nothing is left blocked.
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) EXPECT_FALSE(sigismember(&blocked, sig)) << sig;
  EXPECT_EQ(VpGuardedCall(entry("Answer"), nullptr, 255), 40);
}

TEST_F(Faulty, GuardsNestAndTheInnermostCatches) {
  static Entry write_null = entry("WriteNull");
  intptr_t inner_result = 0;
  const intptr_t outer = VpGuarded(-1, [&] {
    inner_result = VpGuardedCall(write_null, nullptr, 255);
    return 7;
  });
  EXPECT_EQ(inner_result, 255);
  EXPECT_EQ(outer, 7);
  // After the inner fault the outer guard still protects its caller.
  EXPECT_EQ(VpGuarded(-1, [] { return VpGuardedCall(write_null, nullptr, 255) + write_null(nullptr); }), -1);
}

TEST_F(Faulty, ThreadsFaultIndependently) {
  const Entry write_null = entry("WriteNull");
  const Entry overflow = entry("OverflowStack");
  const Entry answer = entry("Answer");
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const Entry fn = (i % 3 == 0) ? answer : (i % 100 == 1 ? overflow : write_null);
        const intptr_t expected = fn == answer ? 40 : 255;
        if (VpGuardedCall(fn, nullptr, 255) != expected) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

using FaultyDeathTest = Faulty;

TEST_F(FaultyDeathTest, FaultOutsideAGuardCrashesAsWithoutTheGuard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VpGuardedCall(entry("WriteNull"), nullptr, 255);  // handlers are installed now
  const Entry write_null = entry("WriteNull");
  EXPECT_DEATH(write_null(nullptr), "");
  const Entry abort_now = entry("Abort");
  EXPECT_DEATH(abort_now(nullptr), "");
}

TEST_F(FaultyDeathTest, BreakpointsAreLeftToTheDebugger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(VpGuarded(255, [] { return raise(SIGTRAP); }), ::testing::KilledBySignal(SIGTRAP), "");
}
