// What a flush may report after stores, reconnects and other flushes of one
// instance, in the orders threads can produce them: a store noted before a
// reconnect makes the next flush fail once; a store racing a flush stays
// outstanding after it; a reconnect inside the flush fails that flush.

#include "clients/core/UnflushedWrites.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace UnflushedWritesTestNames {

using QorCoreClient::UnflushedWrites;

enum class Step { Store, Reconnect, Begin, EndOk, EndFailed, Forget };

struct Case {
  const char* Name;
  std::vector<Step> Steps;
  // What each End step gives (true: the flush must fail), in order.
  std::vector<bool> Lost;
};

// A flush is Begin (an attempt starting; the last one counts) then End.
std::vector<bool> Replay(UnflushedWrites& writes, uint8_t id, const std::vector<Step>& steps) {
  std::vector<bool> lost;
  uint64_t start = 0;
  for (const Step step : steps) {
    switch (step) {
      case Step::Store:
        writes.NoteStored(id);
        break;
      case Step::Reconnect:
        writes.NoteReconnect(id);
        break;
      case Step::Begin:
        start = writes.FlushStarting(id);
        break;
      case Step::EndOk:
        lost.push_back(writes.FlushEnded(id, start, true));
        break;
      case Step::EndFailed:
        lost.push_back(writes.FlushEnded(id, start, false));
        break;
      case Step::Forget:
        writes.Forget(id);
        break;
    }
  }
  return lost;
}

TEST(UnflushedWritesTest, AFlushFailsExactlyWhileStoresMayHaveBeenLost) {
  using enum Step;
  const std::vector<Case> cases = {
      {"stored, reconnected: one failed flush, then the rewrite flushes",
       {Store, Reconnect, Begin, EndOk, Store, Begin, EndOk},
       {true, false}},
      {"a reconnect with nothing stored changes nothing", {Reconnect, Begin, EndOk}, {false}},
      {"stored, flushed, reconnected", {Store, Begin, EndOk, Reconnect, Begin, EndOk}, {false, false}},
      {"a reconnect inside the flush (its repeat starts anew)",
       {Store, Begin, Reconnect, Begin, EndOk, Begin, EndOk},
       {true, false}},
      {"a store racing the flush stays outstanding",
       {Store, Begin, Store, EndOk, Reconnect, Begin, EndOk, Begin, EndOk},
       {false, true, false}},
      {"a store racing the failed flush and lost too fails the next flush as well",
       {Store, Begin, Store, Reconnect, EndOk, Begin, EndOk, Begin, EndOk},
       {true, true, false}},
      {"a store after the reconnect that raced the flush is on the new connection",
       {Store, Begin, Reconnect, Store, EndOk, Begin, EndOk},
       {true, false}},
      {"a flush that failed covers nothing", {Store, Begin, EndFailed, Reconnect, Begin, EndOk}, {false, true}},
      {"the loss is reported even by a flush that failed anyway",
       {Store, Reconnect, Begin, EndFailed, Begin, EndOk},
       {true, false}},
      {"a removed instance has nothing outstanding", {Store, Reconnect, Forget, Begin, EndOk}, {false}},
      {"a flush ending after its instance was forgotten covers no later store",
       {Store, Begin, Forget, Store, EndOk, Reconnect, Begin, EndOk},
       {false, true}},
  };
  for (const auto& c : cases) {
    UnflushedWrites writes;
    EXPECT_EQ(Replay(writes, 3, c.Steps), c.Lost) << c.Name;
    // Another id is not touched.
    EXPECT_EQ(Replay(writes, 4, {Step::Reconnect, Step::Begin, Step::EndOk}), std::vector<bool>{false}) << c.Name;
  }
}

}  // namespace UnflushedWritesTestNames
