// Simple files through the storage API of a real in-process server: files
// named by ids, openers named by caller records, failures as codes.

#include "server/api/tests/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// A read or write of bytes with no buffer to take them from or put them in is
// refused with 8, and the file is as it was; no bytes need no buffer.
TEST(ServerSimpleFilesTest, BytesWithoutABufferAreRefusedWith8) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const CallerInfo owner = SimpleFilesCaller(1, 10);
  uint64_t file = 0;
  ASSERT_EQ(server->CreateSimpleFile(0, owner, file), 0u);
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(server->WriteSimpleFile(file, 0, 6, bytes.data()), 0u);

  EXPECT_EQ(server->WriteSimpleFile(file, 2, 4, nullptr), QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(server->WriteSimpleFileChunked(file, {{0, 2}, {4, 2}}, nullptr), QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(server->ReadSimpleFile(file, 0, 6, nullptr), QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(server->ReadSimpleFileChunked(file, {{0, 2}, {4, 2}}, nullptr), QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(server->WriteSimpleFile(file, 6, 0, nullptr), 0u);
  EXPECT_EQ(server->ReadSimpleFile(file, 0, 0, nullptr), 0u);

  uint64_t size = 0;
  ASSERT_EQ(server->GetSimpleFileSize(file, size), 0u);
  EXPECT_EQ(size, 6u);
  std::vector<uint8_t> back(6);
  ASSERT_EQ(server->ReadSimpleFile(file, 0, 6, back.data()), 0u);
  EXPECT_EQ(back, bytes);
  ASSERT_EQ(server->CloseSimpleFile(file, owner), 0u);
}

size_t FilesBelow(const std::filesystem::path& directory) {
  size_t count = 0;
  if (!std::filesystem::exists(directory)) return 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) ++count;
  }
  return count;
}

TEST(ServerSimpleFilesTest, SizesPastTheMaximumOrTheFreeSpaceAreRefusedAndNothingIsCreatedOrWritten) {
  const CallerInfo owner = SimpleFilesCaller(1, 10);
  const std::vector<uint8_t> bytes(16, 7);
  {
    // The default maximum of 1 TiB.
    ServerDirectory directory;
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    const auto location = QorHost::MakeDefaultConfiguration(directory.Root()).GetSimpleFilesLocation();
    const size_t before = FilesBelow(location);
    uint64_t fileId = 5;
    EXPECT_EQ(server->CreateSimpleFile(uint64_t{1} << 50, owner, fileId), QorDataStructs::QorInvalidParameter);
    EXPECT_EQ(fileId, 0u);
    EXPECT_EQ(FilesBelow(location), before);
    ASSERT_EQ(server->CreateSimpleFile(0, owner, fileId), 0u);
    EXPECT_EQ(server->WriteSimpleFile(fileId, uint64_t{1} << 50, 16, bytes.data()),
              QorDataStructs::QorInvalidParameter);
    EXPECT_EQ(server->WriteSimpleFileChunked(fileId, {{0, 8}, {uint64_t{1} << 50, 8}}, bytes.data()),
              QorDataStructs::QorInvalidParameter);
    uint64_t size = 99;
    ASSERT_EQ(server->GetSimpleFileSize(fileId, size), 0u);
    EXPECT_EQ(size, 0u);
  }
  // Without that bound, the free space the plug-in measured is the limit of
  // what a file may grow by.
  ServerDirectory directory([](QorMisc::XmlServiceConfiguration& c) { c.SetMaxFileSize(uint64_t{1} << 62); });
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  QorMisc::StatisticsSnapshot statistics{};
  QorMisc::SpaceInfo space{};
  ASSERT_EQ(server->GetStatistics(statistics, space), 0u);
  if (space.SimpleFilesFree == 0) GTEST_SKIP() << "the simple-files location was not measured";
  uint64_t fileId = 5;
  EXPECT_EQ(server->CreateSimpleFile(space.SimpleFilesFree + 1, owner, fileId), QorDataStructs::QorNoFreeSpace);
  EXPECT_EQ(fileId, 0u);
  ASSERT_EQ(server->CreateSimpleFile(0, owner, fileId), 0u);
  ASSERT_EQ(server->WriteSimpleFile(fileId, 0, 16, bytes.data()), 0u);
  // 16 bytes right after the free space would grow the 16-byte file by one
  // byte more than it.
  EXPECT_EQ(server->WriteSimpleFile(fileId, space.SimpleFilesFree + 1, 16, bytes.data()),
            QorDataStructs::QorNoFreeSpace);
  uint64_t size = 0;
  ASSERT_EQ(server->GetSimpleFileSize(fileId, size), 0u);
  EXPECT_EQ(size, 16u);
  // Rewriting what is there grows nothing.
  EXPECT_EQ(server->WriteSimpleFile(fileId, 0, 16, bytes.data()), 0u);
}

}  // namespace ServerSimpleFilesTestNames
