// Deduped files through the storage API of a real in-process server started
// from the exports: a transaction and a match into a format-1 file in a
// directory, read back, deleted and compacted away; the failure outputs of
// the file operations; and a cumulative child that rewrites part of its
// base and keeps reading the same after the base is deleted.

#include "server/api/server/QorServer.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/dedupedfiles/service/IDedupedFileService.h"
#include "server/foundation/files/DataFolderLock.h"
#include "server/api/server/ServiceContext.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

namespace ServerDedupedFileOperationsTestNames {

using QorDataStructs::CallerInfo;
using QorDataStructs::ChunkDescriptor;
using QorDataStructs::DedupedFileHandle;
using QorDataStructs::DedupedFileInfo;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorRemoteCommon::WriteSession;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

constexpr uint32_t kOpsBlock = 65536;
// Room for one stored record: the processed form is a little larger.
constexpr uint32_t kOpsReadSize = kOpsBlock + 4096;

CallerInfo OpsCaller(uint8_t id) {
  QorDataStructs::Uuid uuid;
  uuid.Bytes[0] = id;
  uuid.Bytes[7] = 0x17;
  CallerInfo caller = CallerInfo::Local(uuid);
  caller.SessionId.Bytes[0] = static_cast<uint8_t>(id + 50);
  return caller;
}

WriteSession OpsSession(const CallerInfo& caller) { return WriteSession::Local(caller.CallerId); }

QorCore::ServiceContext& OpsServices(RunningServer& server) {
  return dynamic_cast<QorServer::QorServer&>(*server.Get()).GetServices();
}

std::vector<QorDataStructs::DedupedFileName> OpsNames(const std::vector<std::string>& names) {
  std::vector<QorDataStructs::DedupedFileName> slots(names.size());
  for (size_t i = 0; i < names.size(); ++i) std::memcpy(slots[i].data(), names[i].data(), names[i].size());
  return slots;
}

// Each record's stored reference count, by id.
std::map<uint64_t, int32_t> OpsCounts(QorCore::ServiceContext& services, const std::vector<QorRecordId>& ids) {
  auto& reading = dynamic_cast<QorCore::IDataReadingServiceInternal&>(*services.DataReadingService);
  std::vector<uint8_t> buffer(ids.size() * size_t{kOpsReadSize});
  const auto read =
      reading.ReadRecordsDataFromDatastore(ids.data(), ids.size(), buffer.data(), kOpsReadSize, WriteSession::None());
  std::map<uint64_t, int32_t> counts;
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(read->Errors[i], QorDataStructs::QorNoError);
    counts[ids[i].Record] = read->RawMetadata[i].RefCount;
  }
  return counts;
}

size_t OpsRegularFiles(const std::filesystem::path& directory) {
  if (!std::filesystem::exists(directory)) return 0;
  size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    // The running server's lock file is no datastore file.
    count += entry.is_regular_file() && !QorMisc::Filesystem::DataFolderLock::IsLockFile(entry.path()) ? 1 : 0;
  }
  return count;
}

TEST(ServerDedupedFileOperationsTest, AFileInADirectoryIsWrittenReadDeletedAndCompactedAwayThroughTheApi) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const CallerInfo caller = OpsCaller(1);
  const WriteSession session = OpsSession(caller);
  const QorServerTest::ProcessedBatch batch =
      QorServerTest::MakeProcessedRecords(QorServerTest::Variants(3000, 100), kOpsBlock);

  ASSERT_EQ(server->CreateDirectoryA(session, "dir"), 0u);
  DedupedFileHandle file{};
  ASSERT_EQ(server->CreateDedupedFile("dir\\f", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, kOpsBlock, 0, 200),
                                      caller, file),
            0u);
  // New records: the match finds none, the write stores them.
  std::vector<QorErrorCodes> errors;
  const std::vector<ChunkDescriptor> first = {{0, 100, 0, 0}};
  ASSERT_EQ(server->MatchKeysIncRefsInDedupedFile(batch.Keys.data(), 100, 1, 2, file, 1, first.data(), session, errors),
            0u);
  ASSERT_EQ(server->WriteRawDataInDedupedFile(session, batch.Data.data(), nullptr, batch.Metadata.data(), 100, 1, file,
                                              1, first.data(), static_cast<uint32_t>(batch.Data.size()), 1, errors,
                                              kOpsBlock, nullptr),
            0u);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(100, QorDataStructs::QorNoError));
  // The same keys again: all found, stored at once.
  const std::vector<ChunkDescriptor> second = {{100, 100, 0, 0}};
  ASSERT_EQ(
      server->MatchKeysIncRefsInDedupedFile(batch.Keys.data(), 100, 2, 2, file, 1, second.data(), session, errors), 0u);
  ASSERT_EQ(server->FlushDedupedFile(file, session), 0u);
  ASSERT_EQ(server->CloseDedupedFile(file, session), 0u);

  DedupedFileInfo info;
  ASSERT_EQ(server->OpenDedupedFile("dir/f", caller, info, 2), 0u);
  EXPECT_EQ(info.IndexFileFormat, QorDataStructs::IfJolvBase);
  EXPECT_EQ(info.BlockCount, 200u);
  const DedupedFileHandle readOnly{static_cast<uint64_t>(info.Handle), info.Mode};
  std::vector<uint8_t> buffer(size_t{200} * kOpsReadSize);
  std::vector<QorDataStructs::QorRecordMetadata> metadata;
  uint64_t bytes = 0;
  const std::vector<ChunkDescriptor> all = {{0, 200, 0, 0}};
  ASSERT_EQ(server->ReadRawDataInDedupedFile(session, kOpsReadSize, 200, metadata, buffer.data(), bytes, readOnly, 1,
                                             all.data(), errors),
            0u);
  ASSERT_EQ(metadata.size(), 200u);
  size_t offset = 0;
  for (size_t i = 0; i < 200; ++i) {
    const std::vector<uint8_t> expected = batch.StoredRecord(i % 100);
    ASSERT_EQ(uint32_t{metadata[i].DataSize}, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset)))
        << "position " << i;
    offset += metadata[i].DataSize;
  }
  std::vector<QorRecordId> ids;
  ASSERT_EQ(server->MatchKeys(batch.Keys.data(), ids, 100, session, errors), 0u);
  ASSERT_EQ(ids.size(), 100u);
  for (const QorRecordId& id : ids) ASSERT_FALSE(id.IsEmpty());
  for (const auto& [id, count] : OpsCounts(OpsServices(server), ids)) EXPECT_EQ(count, 2) << id;
  ASSERT_EQ(server->CloseDedupedFile(readOnly, session), 0u);

  std::vector<QorErrorCodes> deleted;
  ASSERT_EQ(server->DeleteDedupedFiles(session, OpsNames({"dir\\f"}), deleted), 0u);
  EXPECT_EQ(deleted, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
  ASSERT_EQ(server->ForceCompaction(), 0u);
  std::vector<QorRecordId> gone;
  ASSERT_EQ(server->MatchKeys(batch.Keys.data(), gone, 100, session, errors), 0u);
  ASSERT_EQ(gone.size(), 100u);
  for (const QorRecordId& id : gone) EXPECT_TRUE(id.IsEmpty());
  EXPECT_EQ(OpsRegularFiles(directory.Root() / "datastores" / "data"), 0u);
}

// A file write whose record metadata or data is missing names records of
// which nothing can be read: with a non-zero count it is refused with 8, every
// record carrying the code, and the file stays as it was.
TEST(ServerDedupedFileOperationsTest, AWriteWithoutItsRecordsIsRefusedWith8) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const CallerInfo caller = OpsCaller(3);
  const WriteSession session = OpsSession(caller);
  const QorServerTest::ProcessedBatch batch =
      QorServerTest::MakeProcessedRecords(QorServerTest::Variants(7000, 3), kOpsBlock);
  DedupedFileHandle file{};
  ASSERT_EQ(server->CreateDedupedFile("f", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, kOpsBlock, 0, 3),
                                      caller, file),
            0u);
  const std::vector<ChunkDescriptor> chunks = {{0, 3, 0, 0}};
  std::vector<QorDataStructs::RecordDataDescriptor> layout;
  uint32_t offset = 0;
  for (const auto& record : batch.Metadata) {
    layout.push_back({offset, offset, record.DataSize});
    offset += record.DataSize;
  }
  const auto dataSize = static_cast<uint32_t>(batch.Data.size());
  struct Case {
    const char* Name;
    const uint8_t* Data;
    const QorDataStructs::RecordDataDescriptor* Layout;
    const QorDataStructs::QorRecordMetadata* Metadata;
  };
  const Case cases[] = {
      {"no metadata", batch.Data.data(), nullptr, nullptr},
      {"no metadata, with a layout", batch.Data.data(), layout.data(), nullptr},
      {"no data", nullptr, nullptr, batch.Metadata.data()},
      {"no data, with a layout", nullptr, layout.data(), batch.Metadata.data()},
  };
  uint64_t transaction = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<QorErrorCodes> errors(5, QorDataStructs::QorGenericError);
    EXPECT_EQ(server->WriteRawDataInDedupedFile(session, c.Data, c.Layout, c.Metadata, 3, transaction++, file, 1,
                                                chunks.data(), dataSize, 1, errors, kOpsBlock, nullptr),
              QorDataStructs::QorInvalidParameter);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorInvalidParameter));
  }
  // The file still takes the whole write, and reads nothing but it back.
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(
      server->WriteRawDataInDedupedFile(session, batch.Data.data(), nullptr, batch.Metadata.data(), 3, transaction,
                                        file, 1, chunks.data(), dataSize, 1, errors, kOpsBlock, nullptr),
      0u);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorNoError));
  std::vector<uint8_t> buffer(size_t{3} * kOpsReadSize);
  std::vector<QorDataStructs::QorRecordMetadata> metadata;
  uint64_t bytes = 0;
  ASSERT_EQ(server->ReadRawDataInDedupedFile(session, kOpsReadSize, 3, metadata, buffer.data(), bytes, file, 1,
                                             chunks.data(), errors),
            0u);
  ASSERT_EQ(metadata.size(), 3u);
  size_t at = 0;
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<uint8_t> expected = batch.StoredRecord(i);
    ASSERT_EQ(uint32_t{metadata[i].DataSize}, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at)));
    at += metadata[i].DataSize;
  }
  ASSERT_EQ(server->CloseDedupedFile(file, session), 0u);
}

TEST(ServerDedupedFileOperationsTest, FailedFileOperationsAnswerTheirOutputsAndLogUnderTheirNames) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const CallerInfo caller = OpsCaller(2);
  const WriteSession session = OpsSession(caller);

  DedupedFileInfo info;
  info.Handle = 5;
  info.BlockSize = 9;
  const uint64_t missing = server->OpenDedupedFile("none", caller, info, 2);
  EXPECT_EQ(missing, QorDataStructs::QorSimpleFileDoesNotExist);
  EXPECT_EQ(info, DedupedFileInfo{});

  // A read of a handle that is not open gives every position the code, and
  // no byte read: what the caller's count held from an earlier read is not
  // an amount of data in its buffer.
  {
    std::vector<uint8_t> buffer(2 * kOpsReadSize);
    std::vector<QorDataStructs::QorRecordMetadata> metadata(5);
    std::vector<QorErrorCodes> errors;
    uint64_t bytes = 12345;
    const std::vector<ChunkDescriptor> two = {{0, 2, 0, 0}};
    const uint64_t code = server->ReadRawDataInDedupedFile(session, kOpsReadSize, 2, metadata, buffer.data(), bytes,
                                                           DedupedFileHandle{777, 2}, 1, two.data(), errors);
    EXPECT_NE(code, 0u);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(metadata.size(), 2u);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(2, static_cast<QorErrorCodes>(code)));
  }

  // One code per name, whatever the vector held.
  std::vector<QorErrorCodes> codes(7, QorDataStructs::QorGenericError);
  ASSERT_EQ(server->DeleteDedupedFiles(session, OpsNames({"a", "b", "c"}), codes), 0u);
  EXPECT_EQ(codes, std::vector<QorErrorCodes>(3, QorDataStructs::QorSimpleFileDoesNotExist));

  ASSERT_EQ(server->CreateDirectoryA(session, "d"), 0u);
  DedupedFileHandle file{};
  ASSERT_EQ(
      server->CreateDedupedFile("f", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 4096, 0, 4), caller, file),
      0u);
  uint64_t start = 0;
  std::vector<QorDataStructs::DedupedFileSystemEntry> entries;
  ASSERT_EQ(server->ListDedupeFiles(session, "\\", 0, 1, 0, UINT64_MAX, start, entries), 0u);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].Name, "d");
  EXPECT_EQ(int32_t{entries[0].EntryType}, QorDataStructs::DfsetDirectory);
  ASSERT_EQ(server->CloseDedupedFile(file, session), 0u);

  server.Stop();
  EXPECT_NE(directory.Logs().find("QorCore::WorkflowExecutionService::OpenDedupedFile"), std::string::npos);
}

// A directory is named by a plain string (a remote client's path may hold
// 4095 bytes), while the tree takes its name in an entry of 254 bytes: a
// longer name is refused, never cut to the name of another directory.
TEST(ServerDedupedFileOperationsTest, ADirectoryNameLongerThanAnEntryHoldsIsRefusedNotCut) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const WriteSession session = OpsSession(OpsCaller(6));
  const auto root = directory.Root() / "deduped-files";
  const std::string kept(254, 'k');
  ASSERT_EQ(server->CreateDirectoryA(session, kept.c_str()), 0u);

  // Names whose first 254 bytes are an existing directory, or one to make.
  const std::string longer = kept + "zz";
  const std::string parent(250, 'p');
  const std::string nested = parent + "\\child";
  EXPECT_EQ(server->DeleteDirectory(session, longer.c_str()), QorDataStructs::QorInvalidParameter);
  EXPECT_TRUE(std::filesystem::is_directory(root / kept));
  ASSERT_EQ(server->DeleteDirectory(session, kept.c_str()), 0u);
  EXPECT_EQ(server->CreateDirectoryA(session, longer.c_str()), QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(server->CreateDirectoryA(session, nested.c_str()), QorDataStructs::QorInvalidParameter);
  EXPECT_FALSE(std::filesystem::exists(root / kept));
  EXPECT_FALSE(std::filesystem::exists(root / parent));
}

TEST(ServerDedupedFileOperationsTest, AFailedListingLeavesTheStartIndexWhereItWas) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const CallerInfo caller = OpsCaller(4);
  const WriteSession session = OpsSession(caller);
  ASSERT_EQ(server->CreateDirectoryA(session, "d"), 0u);
  DedupedFileHandle file{};
  ASSERT_EQ(
      server->CreateDedupedFile("d\\f", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 4096, 0, 4), caller, file),
      0u);
  ASSERT_EQ(server->CloseDedupedFile(file, session), 0u);
  // An entry whose header storage cannot give (here a directory whose header
  // file is a directory) fails the listing as a whole, as one deleted
  // between the listing of the names and the reading of its header does. A
  // caller that lists again from its index must get every entry: an index
  // advanced past entries it never received would skip them.
  const auto broken = directory.Root() / "deduped-files" / "d" / "broken";
  std::filesystem::create_directories(broken / ".dedupeddirmetadata");
  uint64_t start = 0;
  std::vector<QorDataStructs::DedupedFileSystemEntry> entries(2);
  EXPECT_NE(server->ListDedupeFiles(session, "d", 1, 1, 0, UINT64_MAX, start, entries), 0u);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(start, 0u);

  std::filesystem::remove_all(broken);
  ASSERT_EQ(server->ListDedupeFiles(session, "d", 1, 1, 0, UINT64_MAX, start, entries), 0u);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].Name, "f");
  EXPECT_NE(start, 0u);
}

// A base of 256 blocks and a child that rewrites 10 bytes across a block
// edge and 3 whole blocks; the child reads the same before and after the
// base is deleted, and every record's count is the number of positions
// holding it.
TEST(ServerDedupedFileOperationsTest, ACumulativeChildOutlivesItsBase) {
  constexpr uint32_t kBlocks = 256;
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  auto& services = OpsServices(server);
  auto& files = *services.DedupedFileService;
  const CallerInfo caller = OpsCaller(3);
  const WriteSession session = OpsSession(caller);
  const QorServerTest::ProcessedBatch base =
      QorServerTest::MakeProcessedRecords(QorServerTest::Variants(5000, kBlocks), kOpsBlock);
  const QorServerTest::ProcessedBatch rewrite =
      QorServerTest::MakeProcessedRecords(QorServerTest::Variants(9000, 3), kOpsBlock);

  auto write = [&](const DedupedFileHandle& file, const std::vector<uint8_t>& data,
                   const std::vector<QorDataStructs::QorRecordMetadata>& metadata, const ChunkDescriptor& chunk,
                   uint64_t transaction) {
    auto item = std::make_shared<QorCore::ExecutionQueueItems::DedupedFileWrite>(
        session, data.data(), metadata.data(), 2, metadata.size(), data.size(), transaction, file, 1, &chunk, true,
        kOpsBlock);
    const auto result = files.WriteRawData(item);
    for (const QorErrorCodes code : result->Errors) EXPECT_EQ(code, QorDataStructs::QorNoError);
    return result->RecordIds;
  };
  // Every position's id, as the writes report them.
  std::vector<QorRecordId> holding(kBlocks);
  const DedupedFileHandle baseFile = files.CreateDedupedFile(
      "base", DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, kOpsBlock, 0, kBlocks), caller);
  // In four writes of 64 blocks.
  for (uint32_t first = 0; first < kBlocks; first += 64) {
    std::vector<uint8_t> data;
    for (uint32_t i = first; i < first + 64; ++i) {
      const std::vector<uint8_t> record = base.StoredRecord(i);
      data.insert(data.end(), record.begin(), record.end());
    }
    const std::vector<QorDataStructs::QorRecordMetadata> metadata(base.Metadata.begin() + first,
                                                                  base.Metadata.begin() + first + 64);
    const auto ids =
        write(baseFile, data, metadata,
              ChunkDescriptor{first, 64, uint64_t{first} * kOpsBlock, 64 * uint64_t{kOpsBlock}}, 1 + first);
    std::copy(ids.begin(), ids.end(), holding.begin() + first);
  }
  files.CloseDedupedFile(baseFile, session);
  const auto opened = files.OpenDedupedFile("base", caller, 2);
  const DedupedFileHandle baseReadOnly{static_cast<uint64_t>(opened.Handle), opened.Mode};
  const DedupedFileHandle child = files.CreateDedupedFileChild(baseReadOnly, "child", caller);

  std::vector<uint8_t> expected = base.Plain;
  const std::vector<uint8_t> patch = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const uint64_t edge = 3 * uint64_t{kOpsBlock} - 5;
  std::copy(patch.begin(), patch.end(), expected.begin() + static_cast<std::ptrdiff_t>(edge));
  const auto patched = write(child, patch, {}, ChunkDescriptor{2, 2, edge, patch.size()}, 2);
  ASSERT_EQ(patched.size(), 2u);
  holding[2] = patched[0];
  holding[3] = patched[1];
  std::copy(rewrite.Plain.begin(), rewrite.Plain.end(), expected.begin() + 10 * std::ptrdiff_t{kOpsBlock});
  const auto whole = write(child, rewrite.Data, rewrite.Metadata,
                           ChunkDescriptor{10, 3, 10 * uint64_t{kOpsBlock}, 3 * uint64_t{kOpsBlock}}, 3);
  std::copy(whole.begin(), whole.end(), holding.begin() + 10);
  files.FlushDedupedFile(child, session);

  auto readChild = [&](const DedupedFileHandle& handle) {
    std::vector<uint8_t> buffer(size_t{kBlocks} * kOpsReadSize);
    const ChunkDescriptor all{0, kBlocks, 0, 0};
    const auto read = files.ReadRawData(std::make_shared<QorCore::ExecutionQueueItems::DedupedFileRead>(
        session, kOpsBlock, kBlocks, buffer.data(), handle, 1, &all));
    EXPECT_EQ(read->Errors, std::vector<QorErrorCodes>(kBlocks, QorDataStructs::QorNoError));
    std::vector<QorErrorCodes> codes;
    const std::vector<uint8_t> plain = QorServerTest::RestorePlain(buffer.data(), read->Metadata, kOpsBlock, codes);
    EXPECT_EQ(codes, std::vector<QorErrorCodes>(kBlocks, QorDataStructs::QorNoError));
    return plain == expected;
  };
  auto countsMatchPositions = [&] {
    std::map<uint64_t, int32_t> positions;
    for (const QorRecordId& id : holding) ++positions[id.Record];
    return OpsCounts(services, holding) == positions;
  };
  EXPECT_TRUE(readChild(child));
  EXPECT_TRUE(countsMatchPositions());

  files.CloseDedupedFile(baseReadOnly, session);
  const auto deleted = files.DeleteDedupedFiles(
      std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(OpsNames({"base"}), session));
  EXPECT_EQ(deleted->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
  files.ForceDeletion();
  files.CloseDedupedFile(child, session);
  const auto reopened = files.OpenDedupedFile("child", caller, 2);
  EXPECT_EQ(reopened.IndexFileFormat, QorDataStructs::IfCumulativeBase);
  EXPECT_TRUE(readChild({static_cast<uint64_t>(reopened.Handle), reopened.Mode}));
  EXPECT_TRUE(countsMatchPositions());
}

// The deduped files of a running server are its own, like its storage
// folders: a second server whose configuration keeps everything else apart
// but names their location must stop at start. Its start finishes the
// releases it finds there and queues every file waiting in the deletion
// folder for deletion, against its own datastores, whose ids are the same
// as the running server's. The lock lies in the deletion folder, where no
// client name reaches and no listing looks.
TEST(ServerDedupedFileOperationsTest, ASecondServerOnTheDedupedFilesOfARunningOneStopsAtStart) {
  ServerDirectory directory;
  const auto dedupedFiles = directory.Root() / "deduped-files";
  ServerDirectory other([&dedupedFiles](QorMisc::XmlServiceConfiguration& configuration) {
    configuration.SetDedupedFilesLocation(dedupedFiles.string());
  });
  const CallerInfo caller = OpsCaller(4);
  const WriteSession session = OpsSession(caller);
  const QorServerTest::ProcessedBatch batch =
      QorServerTest::MakeProcessedRecords(QorServerTest::Variants(7000, 20), kOpsBlock);
  const auto refusalFile = directory.Root() / "refusal.txt";
  const std::string configuration = directory.ConfigurationPath().string();
  const std::string otherConfiguration = other.ConfigurationPath().string();

  const auto waitingFiles = [&dedupedFiles] { return OpsRegularFiles(dedupedFiles / ".stortmp"); };

  // The child stores the records in a file, deletes it while a reader holds
  // it (it waits in the deletion folder), lets the second server start and
  // dies without a shutdown.
  const QorTest::ChildResult child = QorTest::RunInChild([&] {
    alarm(600);
    QorApi::IStorageApi* server = nullptr;
    if (StartServerWithFilesystemStorageXmlConfig(configuration.c_str(), 0, &server) != 0) _exit(3);
    DedupedFileHandle file{};
    std::vector<QorErrorCodes> errors;
    const std::vector<ChunkDescriptor> chunks = {{0, 20, 0, 0}};
    if (server->CreateDedupedFile("f", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, kOpsBlock, 0, 20), caller,
                                  file) != 0 ||
        server->WriteRawDataInDedupedFile(session, batch.Data.data(), nullptr, batch.Metadata.data(), 20, 1, file, 1,
                                          chunks.data(), static_cast<uint32_t>(batch.Data.size()), 1, errors, kOpsBlock,
                                          nullptr) != 0 ||
        server->FlushDedupedFile(file, session) != 0 || server->CloseDedupedFile(file, session) != 0) {
      _exit(4);
    }
    DedupedFileInfo info;
    std::vector<QorErrorCodes> deleted;
    if (server->OpenDedupedFile("f", caller, info, 2) != 0 ||
        server->DeleteDedupedFiles(session, OpsNames({"f"}), deleted) != 0 || waitingFiles() == 0) {
      _exit(5);
    }
    QorServerTest::ExitWithTheRefusalOfASecondStart(otherConfiguration, refusalFile);
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.exitCode, 0) << "7: the second server's start did not answer 6";
  EXPECT_NE(QorTest::ReadWholeFile(refusalFile)
                .find("The deduped files folder " + (dedupedFiles / ".stortmp").string() +
                      " is in use by another storage server (process "),
            std::string::npos)
      << QorTest::ReadWholeFile(refusalFile);
  EXPECT_GT(waitingFiles(), 0u) << "the running server's file left its deletion folder";
}

}  // namespace ServerDedupedFileOperationsTestNames
