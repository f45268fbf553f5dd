// A power loss after a write session added references to committed records
// (inline counting): the write path, inline counting and the local-file
// datastores of a real server, over the fault-injecting file factory, whose
// simulated power loss drops every write not yet synced. After the loss the
// datastores are opened anew from disk: with the session's final flush
// returned, every count is what the writes asked for; without it, a count may
// be lower but never higher; and every record reads as its own bytes.

#include "server/api/tests/RecordPathServices.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace InlineReferencesPowerLossTestNames {

using namespace QorRecordPathTest;

constexpr uint32_t kRecords = 48;

class InlineReferencesPowerLossTest : public ::testing::Test {
 protected:
  QorTest::TempDirectory directory_;
  std::shared_ptr<QorTest::FaultInjectingFileFactory> files_ = std::make_shared<QorTest::FaultInjectingFileFactory>();
};

TEST_F(InlineReferencesPowerLossTest, CountsAddedBeforeTheFinalFlushSurviveAndNoneGrowWithoutIt) {
  for (const bool finalFlush : {true, false}) {
    SCOPED_TRACE(finalFlush ? "final flush returned" : "no final flush");
    std::filesystem::remove_all(directory_.Path());
    std::filesystem::create_directories(directory_.Path());
    files_ = std::make_shared<QorTest::FaultInjectingFileFactory>();

    std::vector<uint32_t> contents;
    for (uint32_t content = 1; content <= kRecords; ++content) contents.push_back(content);
    std::vector<QorRecordId> ids;
    // Record i gets i % 4 references more, spread over batches that also
    // repeat records inside themselves.
    std::map<uint32_t, int32_t> expected;
    {
      RecordPathServices server(directory_.Path(), files_);
      ids = server.Write(SessionOf(1), contents);
      server.Flush(SessionOf(1));
      for (uint32_t content : contents) expected[content] = 1;

      std::vector<uint32_t> batch;
      for (uint32_t round = 1; round <= 3; ++round) {
        for (uint32_t content : contents) {
          if (content % 4 >= round) batch.push_back(content);
          if (batch.size() == 16) {
            const auto written = server.Write(SessionOf(2), batch);
            for (size_t i = 0; i < batch.size(); ++i) {
              EXPECT_EQ(written[i], ids[batch[i] - 1]) << "content " << batch[i];
              ++expected[batch[i]];
            }
            batch.clear();
          }
        }
      }
      if (!batch.empty()) {
        server.Write(SessionOf(2), batch);
        for (uint32_t content : batch) ++expected[content];
      }
      if (finalFlush) server.Flush(SessionOf(2));
      files_->SimulateCrash();
    }

    int32_t lower = 0;
    for (uint32_t content : contents) {
      const StoredRecord stored = ReadStored(directory_.Path(), ids[content - 1]);
      EXPECT_EQ(stored.Data, BytesOf(content)) << "content " << content;
      if (finalFlush) {
        EXPECT_EQ(stored.RefCount, expected[content]) << "content " << content;
      } else {
        EXPECT_GE(stored.RefCount, 1) << "content " << content;
        EXPECT_LE(stored.RefCount, expected[content]) << "content " << content;
        if (stored.RefCount < expected[content]) ++lower;
      }
    }
    // The simulated loss did drop unsynced counts: the flush is what kept
    // them above.
    if (!finalFlush) {
      EXPECT_GT(lower, 0);
    }
  }
}

}  // namespace InlineReferencesPowerLossTestNames
