#include "platform/crash/CrashPoints.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

TEST(CrashPoints, UnarmedPointsOnlyCount) {
  const uint64_t before = GetCrashPointHitCount(12);
  for (int i = 0; i < 3; ++i) QOR_CRASH_POINT(12);
  EXPECT_EQ(GetCrashPointHitCount(12), before + 3);
  // Numbers past the table share one overflow counter and never fire.
  TriggerCrashPoint(100000);
}

// A process started with QOR_CRASH_POINT set reads it at its first trigger.
// A forked child would inherit what its parent read already, so the child
// runs this test binary afresh, filtered to this test, which then plays the
// armed process.
TEST(CrashPoints, ArmedPointEndsAFreshProcessAtOnce) {
  if (std::getenv("QOR_CRASH_POINTS_TEST_CHILD") != nullptr) {
    TriggerCrashPoint(4);
    TriggerCrashPoint(5);
    _exit(0);  // not reached
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("QOR_CRASH_POINT", "5", 1);
    setenv("QOR_CRASH_POINTS_TEST_CHILD", "1", 1);
    char program[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=CrashPoints.ArmedPointEndsAFreshProcessAtOnce";
    char* arguments[] = {program, filter, nullptr};
    execv(program, arguments);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), QorCrashPointExitCode);
}

TEST(CrashPoints, HitNumberAndListsAreHonoured) {
  struct Case {
    const char* environment;
    uint32_t point;
    int triggers;
    bool dies;
  };
  const Case cases[] = {
      {"QOR_CRASH_POINT=7:3", 7, 2, false},
      {"QOR_CRASH_POINT=7:3", 7, 3, true},
      {"QOR_CRASH_POINT=1,7", 7, 1, true},
      {"QOR_CRASH_POINT=8", 7, 5, false},
      {"QOR_CRASH_POINT=255", 255, 1, true},
      {"QOR_CRASH_POINT=256", 256, 3, false},
      // Mistyped items arm nothing: neither point 0 nor a neighbour of the
      // point meant.
      {"QOR_CRASH_POINT=garbage", 0, 3, false},
      {"QOR_CRASH_POINT=x7", 0, 3, false},
      {"QOR_CRASH_POINT=7x", 7, 3, false},
      {"QOR_CRASH_POINT=7:", 7, 3, false},
      {"QOR_CRASH_POINT=7:0", 7, 3, false},
      {"QOR_CRASH_POINT=:2", 0, 3, false},
      {"QOR_CRASH_POINT=bad,7:2", 7, 2, true},
  };
  for (const auto& c : cases) {
    const auto result = QorTest::RunInChild(
        [&] {
          ReloadCrashPointsFromEnvironment();
          for (int i = 0; i < c.triggers; ++i) TriggerCrashPoint(c.point);
        },
        {c.environment});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, c.dies ? QorCrashPointExitCode : 0)
        << c.environment << " point " << c.point << " x" << c.triggers;
  }
}

TEST(CrashPoints, UnhandledExceptionCallbackRunsBeforeTheEnd) {
  const auto result = QorTest::RunInChild([] {
    InitializeCrashPoints(nullptr);
    RegisterUnhandledExceptionCallback([] { _exit(42); });
    std::terminate();
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 42);
}

TEST(CrashPoints, TheEscapedExceptionIsStillReportedAfterTheCallback) {
  // The callback flushes the server's log; what escaped must still be told
  // by the runtime's own report, as it is without a callback.
  QorTest::TempDirectory directory;
  const std::string errorPath = (directory / "stderr").string();
  const auto result = QorTest::RunInChild([&] {
    const int file = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0 || ::dup2(file, STDERR_FILENO) < 0) _exit(3);
    InitializeCrashPoints(nullptr);
    RegisterUnhandledExceptionCallback([] {
      static const char marker[] = "callback ran\n";
      if (::write(STDERR_FILENO, marker, sizeof marker - 1) < 0) _exit(4);
    });
    std::thread([] { throw std::runtime_error("datastore 17 vanished"); }).join();
  });
  EXPECT_FALSE(result.exited) << result.exitCode;
  EXPECT_EQ(result.signal, SIGABRT);
  const std::string report = QorTest::ReadWholeFile(errorPath);
  const size_t callback = report.find("callback ran");
  const size_t what = report.find("datastore 17 vanished");
  ASSERT_NE(callback, std::string::npos) << report;
  ASSERT_NE(what, std::string::npos) << report;
  EXPECT_LT(callback, what) << report;
}

TEST(CrashPoints, ACallbackThatEndsInTerminateRunsOnceAndTheProcessAborts) {
  // Tearing the log down at a crash may itself end in std::terminate (a
  // destructor that throws, a thread left joinable). That must not bring the
  // callback round again and again until the stack runs out, nor silence the
  // runtime's report of what escaped.
  QorTest::TempDirectory directory;
  const std::string errorPath = (directory / "stderr").string();
  const auto result = QorTest::RunInChild([&] {
    const int file = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0 || ::dup2(file, STDERR_FILENO) < 0) _exit(3);
    InitializeCrashPoints(nullptr);
    RegisterUnhandledExceptionCallback([] {
      static const char marker[] = "callback ran\n";
      if (::write(STDERR_FILENO, marker, sizeof marker - 1) < 0) _exit(4);
      std::terminate();
    });
    std::thread([] { throw std::runtime_error("datastore 18 vanished"); }).join();
  });
  EXPECT_FALSE(result.exited) << result.exitCode;
  EXPECT_EQ(result.signal, SIGABRT);
  const std::string report = QorTest::ReadWholeFile(errorPath);
  const size_t first = report.find("callback ran");
  ASSERT_NE(first, std::string::npos) << report.substr(0, 200);
  EXPECT_EQ(report.find("callback ran", first + 1), std::string::npos) << report.substr(0, 200);
  // What escaped is still told, though the callback failed.
  EXPECT_NE(report.find("datastore 18 vanished"), std::string::npos) << report.substr(0, 200);
}
