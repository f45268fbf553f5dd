// Simple files through the storage API of a real in-process server: files
// named by ids, openers named by caller records, failures as codes.

#include "server/api/tests/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace ServerSimpleFilesTestNames {

using QorDataStructs::CallerInfo;
using QorServerTest::CountOccurrences;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

CallerInfo SimpleFilesCaller(uint8_t callerId, uint8_t sessionId) {
  CallerInfo caller = CallerInfo::Local(QorDataStructs::Uuid{{callerId}});
  caller.SessionId.Bytes[0] = sessionId;
  return caller;
}

TEST(ServerSimpleFilesTest, FilesNamedByIdsAreWrittenReadAndClosedByTheirOpeners) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const CallerInfo owner = SimpleFilesCaller(1, 10);
  uint64_t first = 0;
  uint64_t second = 0;
  ASSERT_EQ(server->CreateSimpleFile(0, owner, first), 0u);
  ASSERT_EQ(server->CreateSimpleFile(0, owner, second), 0u);
  EXPECT_EQ(second, first + 1);

  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(server->WriteSimpleFile(first, 0, 6, bytes.data()), 0u);
  ASSERT_EQ(server->WriteSimpleFileChunked(first, {{10, 2}, {6, 1}}, bytes.data()), 0u);
  uint64_t size = 0;
  ASSERT_EQ(server->GetSimpleFileSize(first, size), 0u);
  EXPECT_EQ(size, 12u);
  std::vector<uint8_t> back(3);
  ASSERT_EQ(server->ReadSimpleFileChunked(first, {{10, 2}, {6, 1}}, back.data()), 0u);
  EXPECT_EQ(back, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(server->FlushSimpleFile(first), 0u);

  // Failures are codes; the open, close, delete and flush ones are logged.
  EXPECT_EQ(server->ReadSimpleFile(first + 100, 0, 1, back.data()), QorDataStructs::QorSimpleFileNotOpen);
  EXPECT_EQ(server->ReadSimpleFile(first, 12, 1, back.data()), QorDataStructs::QorFilesystemError);
  EXPECT_EQ(server->GetSimpleFileSize(first + 100, size), QorDataStructs::QorSimpleFileNotOpen);
  EXPECT_EQ(server->OpenSimpleFile(first + 100, owner), QorDataStructs::QorSimpleFileDoesNotExist);
  EXPECT_EQ(server->CloseSimpleFile(first, SimpleFilesCaller(2, 10)), QorDataStructs::QorSimpleFileNotOpen);
  EXPECT_EQ(server->DeleteSimpleFile(first), QorDataStructs::QorSimpleFileCurrentlyOpen);
  ASSERT_EQ(server->CloseSimpleFile(first, owner), 0u);
  EXPECT_EQ(server->DeleteSimpleFile(first), 0u);

  // The end of the owner's remoting session closes what it left open.
  EXPECT_EQ(server->HandleConnectionFinished(owner.SessionId), 0u);
  EXPECT_EQ(server->GetSimpleFileSize(second, size), QorDataStructs::QorSimpleFileNotOpen);
  EXPECT_EQ(server->OpenSimpleFileWithBackingLocalFile(second, owner), 0u);
  EXPECT_EQ(server->CloseSimpleFile(second, owner), 0u);

  server.Stop();
  const std::string logs = directory.Logs();
  EXPECT_EQ(CountOccurrences(logs, "OpenSimpleFile has failed"), 1u);
  EXPECT_EQ(CountOccurrences(logs, "CloseSimpleFile has failed"), 1u);
  EXPECT_EQ(CountOccurrences(logs, "DeleteSimpleFile has failed"), 1u);
  EXPECT_EQ(CountOccurrences(logs, "read has failed"), 2u);
}

}  // namespace ServerSimpleFilesTestNames
