// The host log callback: the level mask, texts built only when they go out,
// and a triple that is replaced as one piece while lines are written.

#include "clients/core/HostLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace HostLogTestNames {

struct LogSink {
  std::vector<std::pair<uint32_t, std::string>> Lines;
  static void Write(void* context, uint32_t level, const char* text) {
    static_cast<LogSink*>(context)->Lines.emplace_back(level, text);
  }
};

TEST(HostLog, TheMaskDecidesWhichLinesAreBuiltAndWritten) {
  struct Case {
    uint32_t Mask;
    uint32_t Level;
    bool Written;
  };
  const Case cases[] = {{0, 4, false}, {0, 0xFFFFFFFF, false}, {4, 4, true}, {4, 2, false},
                        {6, 2, true},  {0xFFFFFFFF, 1, true},  {4, 0, false}};
  for (const auto& c : cases) {
    QorCoreClient::HostLog log;
    LogSink sink;
    log.Set(c.Mask, &LogSink::Write, &sink);
    int built = 0;
    log.Log(c.Level, [&] {
      ++built;
      return std::string("MatchKeysIncrementRefs of 3 records took 0 ms");
    });
    EXPECT_EQ(built, c.Written ? 1 : 0) << c.Mask << "/" << c.Level;
    ASSERT_EQ(sink.Lines.size(), c.Written ? 1u : 0u) << c.Mask << "/" << c.Level;
    if (c.Written) {
      EXPECT_EQ(sink.Lines[0].first, c.Level);
      EXPECT_EQ(sink.Lines[0].second, "MatchKeysIncrementRefs of 3 records took 0 ms");
    }
  }
}

TEST(HostLog, ANullCallbackTurnsLoggingOff) {
  QorCoreClient::HostLog log;
  int built = 0;
  const auto build = [&] {
    ++built;
    return std::string("line");
  };
  log.Log(4, build);
  LogSink sink;
  log.Set(4, &LogSink::Write, &sink);
  log.Log(4, build);
  log.Set(4, nullptr, &sink);
  log.Log(4, build);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(sink.Lines.size(), 1u);
}

// Two callbacks, each of which must only ever see its own context.
std::atomic<int> gMismatches{0};
std::atomic<int> gLines{0};
int gContextA = 0;
int gContextB = 0;
void WriteA(void* context, uint32_t, const char*) {
  gLines++;
  if (context != &gContextA) gMismatches++;
}
void WriteB(void* context, uint32_t, const char*) {
  gLines++;
  if (context != &gContextB) gMismatches++;
}

TEST(HostLog, AReplacedTripleNeverMixesOneCallbackWithAnothersContext) {
  QorCoreClient::HostLog log;
  log.Set(4, &WriteA, &gContextA);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!stop) log.Log(4, [] { return std::string("x"); });
    });
  }
  // Replacing goes on until the writers have written lines while it ran: on
  // a loaded machine they may not have started before a fixed number of
  // replacements is over.
  const int linesBefore = gLines.load();
  for (int i = 0; i < 20000 || gLines.load() - linesBefore < 1000; ++i) {
    if (i % 2 == 0) {
      log.Set(4, &WriteB, &gContextB);
    } else {
      log.Set(4, &WriteA, &gContextA);
    }
  }
  stop = true;
  for (auto& writer : writers) writer.join();
  EXPECT_GT(gLines.load(), 0);
  EXPECT_EQ(gMismatches.load(), 0);
}

}  // namespace HostLogTestNames
