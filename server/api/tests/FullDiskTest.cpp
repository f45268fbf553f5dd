// A disk that fills up while records are written: the local-file datastores of
// a real write path over the fault-injecting file factory, whose writes fail
// with ENOSPC. The caller must learn that the disk is full (107, or at least
// the file-system code 14), never the catch-all 10, and the path must work
// again once space is back.

#include "server/api/tests/RecordPathServices.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace FullDiskTestNames {

using namespace QorRecordPathTest;

// The call's code and the records' codes of one write of `contents`.
struct FullDiskOutcome {
  QorErrorCodes Call = QorDataStructs::QorNoError;
  std::vector<QorErrorCodes> Records;
};

FullDiskOutcome WriteAll(RecordPathServices& server, const QorRemoteCommon::WriteSession& session,
                         const std::vector<uint32_t>& contents) {
  std::vector<uint8_t> data;
  std::vector<QorRecordMetadata> metadata;
  for (uint32_t content : contents) AddRecord(content, data, metadata);
  std::vector<QorRecordId> ids;
  FullDiskOutcome outcome;
  server.Facade().WriteRawRecords(session, data.data(), metadata.data(), ids, metadata.size(), 1, &outcome.Call,
                                  outcome.Records, kRecordSize);
  return outcome;
}

TEST(FullDiskTest, WritesOnAFullDiskAnswerNoFreeSpaceAndWorkAgainOnceThereIsSpace) {
  QorTest::TempDirectory directory;
  auto files = std::make_shared<QorTest::FaultInjectingFileFactory>();
  RecordPathServices server(directory.Path(), files);
  // Enough records to fill several datastores of 64 KiB.
  std::vector<uint32_t> contents;
  for (uint32_t content = 1; content <= 40; ++content) contents.push_back(content);

  files->InjectFault({QorTest::FileFault::Write, "", 0, 0, ENOSPC});
  const FullDiskOutcome full = WriteAll(server, SessionOf(1), contents);
  files->ClearFaults();

  // The failure reaches the caller as what it is, on the call or on its
  // records.
  std::vector<QorErrorCodes> codes = full.Records;
  codes.push_back(full.Call);
  const auto failed = [](QorErrorCodes code) { return code != QorDataStructs::QorNoError; };
  ASSERT_TRUE(std::any_of(codes.begin(), codes.end(), failed)) << "the full disk went unnoticed";
  for (const QorErrorCodes code : codes) {
    if (!failed(code)) continue;
    EXPECT_TRUE(code == QorDataStructs::QorNoFreeSpace || code == QorDataStructs::QorFilesystemError)
        << "a full disk answered " << code;
  }
  EXPECT_EQ(full.Call, QorDataStructs::QorNoFreeSpace);

  // With space again, a new session writes and reads back every record.
  const auto ids = server.Write(SessionOf(2), contents);
  server.Flush(SessionOf(2));
  for (size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(ReadStored(directory.Path(), ids[i]).Data, BytesOf(contents[i])) << "content " << contents[i];
  }
}

}  // namespace FullDiskTestNames
