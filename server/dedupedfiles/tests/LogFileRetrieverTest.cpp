// The log file archiver over a real deduped file service (with the fake
// record store behind it) and a real log folder: listing, saving and reading
// the archive back, refused names, failures, and saves while other threads
// log.

#include "server/dedupedfiles/logs/LogFileRetriever.h"
#include "server/dedupedfiles/logs/LogFolder.h"

#include "server/datastores/validation/DataCompressor.h"
#include "server/dedupedfiles/formats/EntryMetadataFiles.h"
#include "server/dedupedfiles/tests/DedupedFilesTestSupport.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "server/config/JsonServiceConfigurationProvider.h"
#include "tests/support/Eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

namespace LogFileRetrieverTest {

namespace fs = std::filesystem;
using QorDataStructs::QorErrorCodes;
using QorDedupedFilesTest::DedupedFilesCode;
using QorDedupedFilesTest::DedupedFilesHarness;
using testing::HasSubstr;

// Lives at namespace scope because the compressors below are given its address and must find it
// valid for as long as they exist.
const Compression::AlgorithmDescription kZstd{Compression::caZStd, 0};
// 2048 bytes, as the expected writes further down rely on: 2048 bytes of log take one block and
// 2049 take two.
constexpr uint32_t kBlock = QorCore::LogFileRetriever::BlockSize;

// The real compressor, with a hook before each batch and an optional failure
// of the n-th batch counted over its life (1-based; 0: none).
class HookedCompressor final : public QorCore::IDataCompressor {
 public:
  HookedCompressor() : inner_(&kZstd) {}

  // Compared with the count over the compressor's whole life, not with the batches of one save.
  // Tests set it through FailBatchFromNow, which does the conversion.
  uint64_t FailingBatch = 0;
  // Runs on the thread that asked for the batch, before the real compression starts. Left empty,
  // it is skipped.
  std::function<void()> BeforeBatch;
  // Gets one entry per write batch, so its size is also the number of batches processed so far.
  std::vector<uint32_t> Flags;

  // Fails the n-th batch from now on (1-based; 0: none).
  void FailBatchFromNow(uint64_t n) { FailingBatch = n == 0 ? 0 : batches_ + n; }

  void CalculateDedupeKeys(const uint8_t* records, uint64_t count, uint32_t recordSize, uint32_t flags, const void* key,
                           std::vector<QorDataStructs::QorRecordKey>& keysOut,
                           std::vector<QorErrorCodes>& errorsOut) const override {
    inner_.CalculateDedupeKeys(records, count, recordSize, flags, key, keysOut, errorsOut);
  }
  void ProcessRecordsForWrite(const uint8_t* records, uint64_t count, uint32_t recordSize, uint32_t flags,
                              const void* key, std::vector<uint8_t>& dataOut,
                              std::vector<QorDataStructs::QorRecordMetadata>& metadataOut,
                              std::vector<QorErrorCodes>& errorsOut) const override {
    // The interface method is const but the test has to record the call. This needs the object
    // itself to be non-const, as the ones from make_shared are, and batches of one compressor must
    // not run at the same time, because neither the list nor the counter is locked.
    auto* self = const_cast<HookedCompressor*>(this);
    self->Flags.push_back(flags);
    if (BeforeBatch) BeforeBatch();
    inner_.ProcessRecordsForWrite(records, count, recordSize, flags, key, dataOut, metadataOut, errorsOut);
    // The counter moves on for each batch, failing or not. The failure is put over the real result
    // afterwards, and only on the last record, so a caller has to look at all errors and not just
    // the first. An empty batch has no last record: count - 1 would wrap around.
    if (++self->batches_ == FailingBatch && count > 0)
      errorsOut[count - 1] = QorDataStructs::QorPipelineCompressionFailed;
  }
  // Reading is passed straight on: it neither counts as a batch nor adds flags, so a test can read
  // archives back between saves without shifting the failing batch.
  void ProcessRecordsForRead(const uint8_t* processedData, const std::vector<QorDataStructs::QorRecordMetadata>& in,
                             std::vector<QorDataStructs::QorRecordMetadata>& copy, uint64_t count, uint32_t recordSize,
                             const void* key, std::vector<uint8_t>& dataOut,
                             std::vector<QorErrorCodes>& errorsOut) const override {
    inner_.ProcessRecordsForRead(processedData, in, copy, count, recordSize, key, dataOut, errorsOut);
  }
  void ValidateChecksums(const uint8_t* processedData, const std::vector<QorDataStructs::QorRecordMetadata>& metadata,
                         uint64_t count, uint32_t recordSize, const void* key,
                         std::vector<QorErrorCodes>& errorsOut) const override {
    inner_.ValidateChecksums(processedData, metadata, count, recordSize, key, errorsOut);
  }
  const Compression::AlgorithmDescription* GetPipelineSettings() const override { return inner_.GetPipelineSettings(); }

 private:
  QorCore::DataCompressor inner_;
  uint64_t batches_ = 0;
};

// The real deduped file service, recording the chunks of every write.
class RecordingDedupedFiles final : public QorCore::IDedupedFileService {
 public:
  // Keeps only a reference, so the wrapped service has to outlive the recorder.
  explicit RecordingDedupedFiles(QorCore::IDedupedFileService& inner) : inner_(inner) {}

  // Grows until a test clears it, one pair per chunk, in the order the writes arrived.
  std::vector<std::pair<uint64_t, uint64_t>> Writes;  // start, count

  QorDataStructs::DedupedFileHandle CreateDedupedFile(const std::string& name,
                                                      const QorDataStructs::DedupedFileInfo& request,
                                                      const QorDataStructs::CallerInfo& caller) override {
    return inner_.CreateDedupedFile(name, request, caller);
  }
  QorDataStructs::DedupedFileInfo OpenDedupedFile(const std::string& name, const QorDataStructs::CallerInfo& caller,
                                                  int32_t openMode) override {
    return inner_.OpenDedupedFile(name, caller, openMode);
  }
  void FlushDedupedFile(const QorDataStructs::DedupedFileHandle& handle,
                        const QorRemoteCommon::WriteSession& session) override {
    inner_.FlushDedupedFile(handle, session);
  }
  void CloseDedupedFile(const QorDataStructs::DedupedFileHandle& handle,
                        const QorRemoteCommon::WriteSession& session) override {
    inner_.CloseDedupedFile(handle, session);
  }
  void SetDedupedFileSize(const QorDataStructs::DedupedFileHandle& handle, uint64_t size,
                          const QorRemoteCommon::WriteSession& session) override {
    inner_.SetDedupedFileSize(handle, size, session);
  }
  QorDataStructs::DedupedFileHandle CreateDedupedFileChild(const QorDataStructs::DedupedFileHandle& parent,
                                                           const std::string& name,
                                                           const QorDataStructs::CallerInfo& caller) override {
    return inner_.CreateDedupedFileChild(parent, name, caller);
  }
  void FlushPendingFiles() override { inner_.FlushPendingFiles(); }
  void Stop() override { inner_.Stop(); }
  void HandleConnectionFinished(const QorDataStructs::Uuid& sessionId) override {
    inner_.HandleConnectionFinished(sessionId);
  }
  void CreateDirectory(const QorDataStructs::DedupedFileSystemEntry& entry,
                       const QorRemoteCommon::WriteSession& session) override {
    inner_.CreateDirectory(entry, session);
  }
  void DeleteDirectory(const QorDataStructs::DedupedFileSystemEntry& entry,
                       const QorRemoteCommon::WriteSession& session) override {
    inner_.DeleteDirectory(entry, session);
  }
  void LockFileSystemEntry(const QorDataStructs::DedupedFileSystemEntry& entry, int32_t lockType,
                           const QorDataStructs::CallerInfo& caller) override {
    inner_.LockFileSystemEntry(entry, lockType, caller);
  }
  void UnlockFileSystemEntry(const QorDataStructs::DedupedFileSystemEntry& entry,
                             const QorDataStructs::CallerInfo& caller) override {
    inner_.UnlockFileSystemEntry(entry, caller);
  }
  void Rename(const QorDataStructs::DedupedFileSystemEntry& oldEntry,
              const QorDataStructs::DedupedFileSystemEntry& newEntry,
              const QorRemoteCommon::WriteSession& session) override {
    inner_.Rename(oldEntry, newEntry, session);
  }
  void GetCustomMetadata(const QorDataStructs::DedupedFileSystemEntry& entry,
                         QorCore::DedupedFileIo::CustomMetadataBlock& destination,
                         const QorRemoteCommon::WriteSession& session) override {
    inner_.GetCustomMetadata(entry, destination, session);
  }
  std::string GetMetadataValue(const std::string& key, const QorDataStructs::DedupedFileSystemEntry& entry,
                               const QorRemoteCommon::WriteSession& session) override {
    return inner_.GetMetadataValue(key, entry, session);
  }
  void SetMetadataValue(const std::string& key, const std::string& value,
                        const QorDataStructs::DedupedFileSystemEntry& entry,
                        const QorRemoteCommon::WriteSession& session) override {
    inner_.SetMetadataValue(key, value, entry, session);
  }
  void DeleteMetadataValue(const std::string& key, const QorDataStructs::DedupedFileSystemEntry& entry,
                           const QorRemoteCommon::WriteSession& session) override {
    inner_.DeleteMetadataValue(key, entry, session);
  }
  QorDataStructs::DedupedFileInfo GetDedupedFileSystemEntryInfo(
      const QorRemoteCommon::WriteSession& session, const QorDataStructs::DedupedFileSystemEntry& entry) override {
    return inner_.GetDedupedFileSystemEntryInfo(session, entry);
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileGetFilesInfoResult> GetDedupedFilesInfo(
      std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileGetFilesInfo> item) override {
    return inner_.GetDedupedFilesInfo(std::move(item));
  }
  std::vector<QorDataStructs::DedupedFileSystemEntry> ListDedupedFiles(const QorRemoteCommon::WriteSession& session,
                                                                       const std::string& directory,
                                                                       const std::set<int32_t>& kinds, bool recursive,
                                                                       uint64_t maxCount,
                                                                       uint64_t& startIndex) override {
    return inner_.ListDedupedFiles(session, directory, kinds, recursive, maxCount, startIndex);
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileDeleteFilesResult> DeleteDedupedFiles(
      std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles> item) override {
    return inner_.DeleteDedupedFiles(std::move(item));
  }
  void ForceDeletion() override { inner_.ForceDeletion(); }
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileWriteResult> WriteRawData(
      std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileWrite> item) override {
    // The chunks are noted before the call goes on, so a write that fails is recorded too. It also
    // has to happen first because the item is moved away in the call below.
    for (uint64_t c = 0; c < item->ChunksCount; ++c) {
      Writes.emplace_back(item->Chunks[c].StartIndex, item->Chunks[c].RecordsCount);
    }
    return inner_.WriteRawData(std::move(item));
  }
  // Not recorded: Writes shows the chunks sent as raw data and none that are matched by key.
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileWriteResult> MatchKeysIncRefs(
      std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileAskKeysIncrementRefs> item) override {
    return inner_.MatchKeysIncRefs(std::move(item));
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileReadResult> ReadRawData(
      std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileRead> item) override {
    return inner_.ReadRawData(std::move(item));
  }

 private:
  QorCore::IDedupedFileService& inner_;
};

// Makes repeatable bytes that depend on the seed alone. The byte comes from bits 16 to 23 of the
// state, because the lowest bits of such a generator repeat after a few steps. Seed 0, for
// example, starts at state 1, steps to 1103527590 and gives 198 as its first byte. The unsigned
// arithmetic wraps by design.
std::vector<uint8_t> PatternBytes(uint64_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

struct ArchiveContent {
  QorDataStructs::DedupedFileInfo Info;
  // Includes the padding of the last block, so a caller wanting just the log's content has to cut
  // it at Info.FileSize.
  std::vector<uint8_t> Bytes;  // every position decoded, BlockCount x 2048
};

// Opens an archive read-only, reads every position and decodes it.
ArchiveContent ReadLogArchive(QorCore::IDedupedFileService& service, const QorCore::IDataCompressor& compressor,
                              const std::string& name) {
  const auto caller = QorDedupedFilesTest::DedupedFilesCaller(91);
  const auto session = QorDedupedFilesTest::DedupedFilesSession(91);
  ArchiveContent content;
  content.Info = service.OpenDedupedFile(name, caller, 2);
  const QorDataStructs::DedupedFileHandle handle{static_cast<uint64_t>(content.Info.Handle), content.Info.Mode};
  const uint64_t count = content.Info.BlockCount;
  // An empty log has no blocks and therefore nothing to read. Bytes then stays empty, which is
  // what the comparison with the padded original expects.
  if (count != 0) {
    std::vector<uint8_t> stored;
    const auto chunks = QorDedupedFilesTest::DedupedFilesRun(0, count);
    const auto read =
        service.ReadRawData(QorDedupedFilesTest::DedupedFilesRead(session, kBlock, count, stored, handle, chunks));
    // Expected rather than asserted, since googletest's fatal assertions cannot be used in a
    // function that returns a value. One error code per position is required, all without error.
    EXPECT_EQ(read->Errors, std::vector<QorErrorCodes>(count, QorDataStructs::QorNoError));
    std::vector<QorDataStructs::QorRecordMetadata> copy;
    std::vector<QorErrorCodes> errors;
    const uint8_t noKey[32] = {};
    // What the service returns is still in its stored form; the metadata read along with it is
    // needed to turn it back into plain blocks.
    compressor.ProcessRecordsForRead(stored.data(), read->Metadata, copy, count, kBlock, noKey, content.Bytes, errors);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(count, QorDataStructs::QorNoError));
  }
  // The handle has to be given back here, as a test that reads archives later expects no file to
  // be open.
  service.CloseDedupedFile(handle, session);
  return content;
}

// Creates the folders on the way and replaces a file already there. A shorter log written over a
// longer one therefore keeps no old tail, which the save test needs when it goes from 3 MiB to 2
// MiB and one byte. The stream closes on return, so the content is complete by then.
void WriteLogFileAt(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Counts occurrences that do not overlap, not lines: a line holding the part twice counts as two.
// The search goes on behind each match, so the part must not be empty or it would find the same
// place for ever.
size_t CountLogLines(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A retriever's services from a test's services structure.
// The configuration and work items are the test's own, the compressor and the
// deduped file service the harness's.
struct LogRetrieverTestServices {
  // The folder goes into the JSON text unchanged, so its path must hold no quotes or backslashes.
  // TempDirectory paths are what the tests pass in.
  explicit LogRetrieverTestServices(const fs::path& logFolder)
      : Configuration(std::make_shared<QorMisc::JsonServiceConfigurationProvider>(
            0, (R"({"simpleFilesLocationType":1,"fileSystemObjectsRegistryType":1,"localLogFilePath":")" +
                logFolder.string() + R"("})")
                   .c_str())) {
    Configuration->Reload();
  }
  std::shared_ptr<QorMisc::JsonServiceConfigurationProvider> Configuration;
  QorCore::ExecutionQueueItemsFactory WorkItems;
};

// Takes whatever compressor and file service are set at the time of the call, so replacements made
// in SetUp are seen. The file service goes in as a bare pointer: its shared pointer in the
// services has to stay in place until the retriever is done.
QorCore::LogFileRetrieverServices LogServicesOf(LogRetrieverTestServices& own,
                                                QorDedupedFilesTest::DedupedFilesTestServices& services) {
  return QorCore::LogFileRetrieverServices{*own.Configuration, *services.DataCompressor, own.WorkItems,
                                           services.DedupedFileService.get()};
}

// Puts the hooked compressor and the recording service in front of the harness's real ones, so a
// test can make a batch fail and see which blocks were sent. Log files are read from a separate
// temporary folder through a factory that can inject faults.
class LogArchiveTest : public testing::Test {
 protected:
  // The harness has to be started before its service can be wrapped. The recorder then takes the
  // place of that service in the structure from which retrievers are made, while
  // harness_.Service() still leads to the real one.
  void SetUp() override {
    harness_.Start();
    compressor_ = std::make_shared<HookedCompressor>();
    harness_.Services().DataCompressor = compressor_;
    recording_ = std::make_shared<RecordingDedupedFiles>(harness_.Service());
    harness_.Services().DedupedFileService = recording_;
  }
  // Takes the recorder out of the harness's services before the members are destroyed, since it
  // refers to the harness's service without owning it.
  void TearDown() override { harness_.Services().DedupedFileService = nullptr; }

  void WriteLog(const std::string& name, const std::vector<uint8_t>& bytes) {
    WriteLogFileAt(logs_.Path() / name, bytes);
  }

  // Builds a new retriever for each call, so nothing carries over from one save to the next except
  // what the services and files_ hold.
  QorCore::LogFileRetriever Retriever() { return QorCore::LogFileRetriever(LogServicesOf(own_, harness_.Services()), &files_); }

  // The code of a save and the name it returned.
  uint64_t Save(const std::string& name, std::string& archive, std::string* message = nullptr) {
    // The name is assigned only when the save returns. After an exception the caller's string is
    // unchanged, which the tests check by filling it with "untouched" beforehand.
    return DedupedFilesCode([&] { archive = Retriever().SaveLogFileToDedupedFile(name); }, message);
  }

  // Goes around the recorder to the real service, and decodes with the compressor that saves use.
  ArchiveContent ReadArchive(const std::string& name) { return ReadLogArchive(harness_.Service(), *compressor_, name); }

  // Entries of "tmp" other than the directory's own metadata file.
  size_t ArchivesOnDisk() {
    const fs::path tmp = fs::path(harness_.Root()) / "tmp";
    // Before the first archive the directory may not exist, and a directory iterator would throw
    // on it.
    if (!fs::exists(tmp)) return 0;
    // The directory's own metadata file is made along with it and can outlast the archives, so
    // counting it would hide that none are left.
    return static_cast<size_t>(std::count_if(fs::directory_iterator(tmp), fs::directory_iterator(), [](const auto& e) {
      return !QorCore::DedupedFileIo::EntryMetadataFiles::IsDirectoryMetadataFileName(e.path().string());
    }));
  }

  DedupedFilesHarness harness_;
  QorTest::TempDirectory logs_;
  // Built from the path of logs_, which therefore has to be declared first.
  LogRetrieverTestServices own_{logs_.Path()};
  QorTest::FaultInjectingFileFactory files_;
  std::shared_ptr<HookedCompressor> compressor_;
  std::shared_ptr<RecordingDedupedFiles> recording_;
};

TEST_F(LogArchiveTest, ListsEveryRegularFileByItsPathInTheFolder) {
  WriteLog("qor_0.log", std::vector<uint8_t>(3, 'a'));
  WriteLog("old/qor_1.log", std::vector<uint8_t>(5, 'b'));
  WriteLog("x/" + std::string(252, 'n'), {});  // 254 bytes with its folder
  WriteLog("y/" + std::string(253, 'n'), {});  // 255: does not fit the record
  fs::create_directories(logs_.Path() / "empty");
  // One link leads out of the log folder and must not be listed; the other points to a file inside
  // and is listed under the link's own name.
  QorTest::TempDirectory outside;
  WriteLogFileAt(outside.Path() / "secret", {});
  fs::create_symlink(outside.Path() / "secret", logs_.Path() / "leak.log");
  fs::create_symlink(logs_.Path() / "qor_0.log", logs_.Path() / "current.log");
  // A fixed time in whole seconds lets the listed value be compared exactly, where a file just
  // written can only be checked roughly.
  const timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimes((logs_.Path() / "old/qor_1.log").c_str(), times), 0);

  // Starts with one blank entry. If the call added to the list instead of replacing it, an empty
  // name would turn up among the keys below.
  std::vector<QorDataStructs::LogFileDescription> listed(1);
  Retriever().GetLogFilesDescriptionsList(listed);
  std::map<std::string, std::pair<uint64_t, int64_t>> byName;
  for (const auto& entry : listed) {
    // Even the longest path needs a terminator inside the record: with 254 bytes it sits at index
    // 254.
    EXPECT_EQ(entry.Path[entry.GetPath().size()], '\0');
    byName[std::string(entry.GetPath())] = {uint64_t{entry.Size}, int64_t{entry.ModificationTime}};
  }
  // The map sorts the names, so this order does not depend on the order in which the folder was
  // walked. Being exact, it also shows that the outside link, the empty directory and the 255-byte
  // path are left out.
  EXPECT_THAT(byName, testing::ElementsAre(testing::Key("current.log"), testing::Key("old/qor_1.log"),
                                           testing::Key("qor_0.log"), testing::Key("x/" + std::string(252, 'n'))));
  EXPECT_EQ(byName["old/qor_1.log"], (std::pair<uint64_t, int64_t>{5, 1600000000}));
  EXPECT_EQ(byName["qor_0.log"].first, 3u);
  // Allows a minute between writing the file and reading the clock, in either direction.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(std::abs(byName["qor_0.log"].second - now), 60);

  // Every listed name saves.
  for (const auto& [name, entry] : byName) {
    std::string archive;
    EXPECT_EQ(Save(name, archive), 0u) << name;
    EXPECT_EQ(ReadArchive(archive).Info.FileSize, entry.first) << name;
  }
}

TEST_F(LogArchiveTest, AMissingFolderListsNothing) {
  fs::remove_all(logs_.Path());
  // Filled with two entries on purpose: an empty result then proves that the call clears the list
  // even when there is no folder to walk.
  std::vector<QorDataStructs::LogFileDescription> listed(2);
  Retriever().GetLogFilesDescriptionsList(listed);
  EXPECT_TRUE(listed.empty());
}

TEST_F(LogArchiveTest, SavesAreFreshFilesOfFormat1WithTheFileAndZeroPadding) {
  struct Case {
    uint64_t Size;
    std::vector<std::pair<uint64_t, uint64_t>> Writes;
  };
  // The sizes lie on and just beside the limits. A full piece is 2 MiB, or 1024 blocks of 2048
  // bytes, so 3 MiB goes out as 1024 and then 512 blocks. One byte over 2 MiB costs a second write
  // of a single block, and an empty file is archived with no write at all.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {{0, 1}}},
      {2048, {{0, 1}}},
      {2049, {{0, 2}}},
      {2 * 1024 * 1024, {{0, 1024}}},
      {3 * 1024 * 1024, {{0, 1024}, {1024, 512}}},
      {2 * 1024 * 1024 + 1, {{0, 1024}, {1024, 1}}},
  };
  // The whole name has to match: the "tmp" directory followed by a lowercase UUID, with nothing of
  // the log's own name in it.
  const std::regex pattern("tmp/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Size);
    // The size doubles as the seed, so cases with content differ in more than their length and an
    // old archive could not pass for a new one.
    const auto bytes = PatternBytes(c.Size, static_cast<uint32_t>(c.Size));
    WriteLog("sub/qor.log", bytes);
    // Removes the writes of the case before, as the recorder lives through the whole loop.
    recording_->Writes.clear();
    std::string archive;
    ASSERT_EQ(Save("sub/qor.log", archive), 0u);
    EXPECT_TRUE(std::regex_match(archive, pattern)) << archive;
    // The same log is saved each time, so a name derived from it would repeat and the insertion
    // would report false.
    EXPECT_TRUE(names.insert(archive).second) << "names repeat";
    EXPECT_EQ(recording_->Writes, c.Writes);

    const ArchiveContent content = ReadArchive(archive);
    // Rounds up to whole blocks: 2049 bytes give (2049 + 2047) / 2048 = 2, and 0 bytes give 0.
    const uint64_t blocks = (c.Size + kBlock - 1) / kBlock;
    EXPECT_EQ(content.Info.IndexFileFormat, 1u);
    EXPECT_EQ(content.Info.BlockSize, kBlock);
    EXPECT_EQ(content.Info.FileSize, c.Size);
    EXPECT_EQ(content.Info.BlockCount, blocks);
    auto expected = bytes;
    // Pads the expected bytes with zeros to full blocks. For 2049 bytes that means 4096, the last
    // 2047 of them zero.
    expected.resize(blocks * kBlock, 0);
    EXPECT_TRUE(content.Bytes == expected);
  }
  // Covers the batches of all cases together, since the compressor's list is not cleared in the
  // loop.
  EXPECT_THAT(compressor_->Flags, testing::Each(QorCore::LogFileRetriever::ProcessingFlags));
  // Neither the saves nor the reads back may leave a handle open.
  EXPECT_EQ(harness_.Service().OpenFileCount(), 0u);
}

TEST_F(LogArchiveTest, UnsafeNamesAreRefusedBeforeAnythingIsOpened) {
  QorTest::TempDirectory outside;
  const std::string outsideName = outside.Path().filename().string();
  WriteLogFileAt(outside.Path() / "x", std::vector<uint8_t>(10, 'x'));
  WriteLog("a/qor.log", std::vector<uint8_t>(10, 'a'));
  fs::create_symlink(outside.Path() / "x", logs_.Path() / "leak.log");
  // Here the link is a directory in the middle of the path, so looking only at the last component
  // would not be enough to refuse "elsewhere/x".
  fs::create_directory_symlink(outside.Path(), logs_.Path() / "elsewhere");
  fs::create_directories(logs_.Path() / "dir");
  // Covers parent steps, absolute paths, empty components, links leading outside, directories and
  // an embedded zero byte. "a/../qor.log" is refused although it would end up inside the folder.
  // The name with the zero byte gets its length of 11 spelled out, since otherwise it would be cut
  // to "a/qor.log", a file that exists.
  const std::vector<std::string> refused = {
      "../" + outsideName + "/x",
      "/etc/passwd",
      "a/../../x",
      "a/../qor.log",
      "",
      "a//qor.log",
      "a/qor.log/",
      "leak.log",
      "elsewhere/x",
      "dir",
      ".",
      std::string("a/qor.log\0x", 11),
      "..",
  };
  for (const std::string& name : refused) {
    std::string archive = "untouched";
    std::string message;
    EXPECT_EQ(Save(name, archive, &message), QorDataStructs::QorInvalidParameter) << name;
    EXPECT_EQ(archive, "untouched");
  }
  // Has to be checked before the missing file is tried below. With no open and no read counted,
  // the refusals must come from the name and the file system's entries, not from a failed attempt
  // to read.
  EXPECT_EQ(files_.CallCount(QorTest::FileFault::Open), 0u);
  EXPECT_EQ(files_.CallCount(QorTest::FileFault::Read), 0u);
  EXPECT_EQ(ArchivesOnDisk(), 0u);

  // A missing file keeps the factory's error.
  std::string archive;
  std::string message;
  // This name is well formed but leads to nothing, so the error is a file system one and not the
  // invalid parameter of the refused names. No archive may be left behind in this case either.
  EXPECT_EQ(Save("old/none.log", archive, &message), QorDataStructs::QorFilesystemError);
  EXPECT_THAT(message,
              testing::StartsWith("File '" + (logs_.Path() / "old/none.log").string() + "' does not exist.\n"));
  EXPECT_EQ(ArchivesOnDisk(), 0u);
}

TEST_F(LogArchiveTest, AFailedSaveLeavesNoArchiveAndNamesItsCause) {
  // Has to exist before the saves run, because the messages they log are looked up in it at the
  // end.
  QorTest::LogCapture log;
  WriteLog("qor.log", PatternBytes(3 * 1024 * 1024, 5));
  // Spelled out here with the numeric code, since the same text is expected both in the exception
  // and in the log.
  const std::string processing = QorMisc::FormatString("Failed to process log file data for write. Error code: %d.",
                                                       static_cast<int>(QorDataStructs::QorPipelineCompressionFailed));
  const std::string writing = QorMisc::FormatString("Failed to write log file data. Error code: %d.",
                                                    static_cast<int>(QorDataStructs::QorDatastoreFull));

  // The 3 MiB file goes in two pieces: the first failure comes before the
  // archive exists, the others after it was created and partly written.
  struct Case {
    const char* Name;
    // Counted from the start of the case, 1 for the first piece and 2 for the second; 0 leaves the
    // compressor working.
    uint64_t FailingBatch;
    QorErrorCodes WriteFailure;
    bool FailSecondRead;
    uint64_t Code;
    // Only part of the exception's message has to match, so "Injected" is enough for the read
    // fault.
    std::string Message;
    std::vector<std::pair<uint64_t, uint64_t>> Writes;  // tried before the failure
  };
  // A piece has to be processed before it is written, so a failure in the first batch leaves no
  // write, and one in the second leaves just the first 1024 blocks. The failed write is listed as
  // well, because the recorder notes chunks before passing them on.
  const std::vector<Case> cases = {
      {"processing of the first piece", 1, QorDataStructs::QorNoError, false, QorDataStructs::QorInvalidOperation,
       processing, {}},
      {"processing of the second piece", 2, QorDataStructs::QorNoError, false, QorDataStructs::QorInvalidOperation,
       processing, {{0, 1024}}},
      {"writing", 0, QorDataStructs::QorDatastoreFull, false, QorDataStructs::QorInvalidOperation, writing,
       {{0, 1024}}},
      {"reading the second piece", 0, QorDataStructs::QorNoError, true, QorDataStructs::QorFilesystemError,
       "Injected", {{0, 1024}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Sets both switches in each round, so zero and QorNoError also undo the failure of the case
    // before. If the first case stops after batch 1, the second asks for 1 + 2 = 3, the second
    // batch of its own save.
    compressor_->FailBatchFromNow(c.FailingBatch);
    harness_.Store().WriteFailure = c.WriteFailure;
    // Strikes after the first piece was read: the expected write of 1024 blocks could not take
    // place otherwise.
    if (c.FailSecondRead) files_.InjectFault({QorTest::FileFault::Read, "qor.log", 1});
    recording_->Writes.clear();
    std::string archive = "untouched";
    std::string message;
    EXPECT_EQ(Save("qor.log", archive, &message), c.Code);
    EXPECT_THAT(message, HasSubstr(c.Message));
    EXPECT_EQ(recording_->Writes, c.Writes);
    EXPECT_EQ(archive, "untouched");
    // A deleted archive leaves its directory at once; the deletion queue
    // then removes it and its hold.
    EXPECT_EQ(ArchivesOnDisk(), 0u);
    // Passed by reference and open to change by the listing, so each case starts again from zero.
    uint64_t start = 0;
    EXPECT_THAT(harness_.Service().ListDedupedFiles(QorDedupedFilesTest::DedupedFilesSession(92), "tmp",
                                                    {QorDataStructs::DfsetFile}, false, 100, start),
                testing::IsEmpty());
    // Runs the pending deletion now, so the checks that follow do not depend on when a background
    // pass would come round.
    harness_.Service().ForceDeletion();
    EXPECT_EQ(harness_.Service().OpenFileCount(), 0u);
    const fs::path deletions = fs::path(harness_.Root()) / ".stortmp";
    // The deletion folder may be missing altogether; if it is there, it must hold nothing.
    EXPECT_TRUE(!fs::exists(deletions) || fs::is_empty(deletions));
  }

  // The failures have to reach the log as well as the caller. Each captured text must equal the
  // message as a whole here, not merely contain it.
  const auto texts = log.Texts();
  EXPECT_THAT(texts, testing::Contains(processing));
  EXPECT_THAT(texts, testing::Contains(writing));
}

TEST(LogArchiveLoggingTest, ASaveWhileThreadsLogCopiesWhatWasThereAndLosesNoRecord) {
  QorTest::TempDirectory logs;
  QorLogger::LoggerConfiguration configuration;
  configuration.fileNamePattern = (logs.Path() / "qor_%N.log").string();
  // A small queue: callers, the saving thread included, often write the
  // file themselves.
  configuration.queueLimit = 8;
  QorLogger::LogWriter::CreateInstance(configuration);
  // Ends the logger even when the assertion below leaves the test early. It is declared after the
  // temporary folder and so runs before that folder is removed. On the normal path the instance
  // has already been destroyed by then, so this is a second call.
  struct LoggerEnd {
    ~LoggerEnd() { QorLogger::LogWriter::DestroyInstance(); }
  } loggerEnd;

  DedupedFilesHarness harness;
  harness.Start();
  LogRetrieverTestServices own(logs.Path());
  auto compressor = std::make_shared<HookedCompressor>();
  // The saving thread logs while it saves.
  compressor->BeforeBatch = [] {
    for (int i = 0; i < 50; ++i) {
      QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Info, "while saving %d", i);
    }
  };
  harness.Services().DataCompressor = compressor;

  // Gives the file more than 5000 bytes of content ahead of the saves, which the size check at the
  // end counts on.
  QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Info, "%s", std::string(5000, 's'));
  std::string current;
  // Waits until the logger has put something on disk, and takes the file's name from the folder
  // instead of working it out from the pattern. Only the bare name is kept, as saves take paths
  // relative to the log folder.
  ASSERT_TRUE(QorTest::Eventually([&] {
    for (const auto& entry : fs::directory_iterator(logs.Path())) {
      if (fs::file_size(entry.path()) > 0) current = entry.path().filename().string();
    }
    return !current.empty();
  }));

  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::atomic<int> started{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &started] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread reports once, after its first 100 records. The saves wait for all four
        // reports and so begin with logging well under way and most of the 5000 records per thread
        // still to come at the time of the report.
        if (i == 100) ++started;
        QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Info, "record %d/%d", t, i);
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  std::vector<std::string> archives;
  for (int save = 0; save < 3; ++save) {
    // Made without a file factory of the test's own, unlike the retrievers of the fixture. The
    // three saves follow one another while the file may keep growing, so their sizes can differ.
    archives.push_back(QorCore::LogFileRetriever(LogServicesOf(own, harness.Services())).SaveLogFileToDedupedFile(current));
  }
  // The writers have to finish before the logger is destroyed, and the logger has to end before
  // the file is read, or records still in the queue would be missing from the counts.
  for (auto& writer : writers) writer.join();
  QorLogger::LogWriter::DestroyInstance();

  const std::string text = QorTest::ReadWholeFile(logs.Path() / current);
  // Four threads with 5000 records each make 20000. Fewer would mean that a save made the logger
  // drop some, more that one was written twice.
  EXPECT_EQ(CountLogLines(text, "record "), size_t{kThreads * kPerThread});
  // The hook logs 50 lines per batch and the flags list has one entry per batch, so three batches,
  // for example, must leave 150 lines.
  EXPECT_EQ(CountLogLines(text, "while saving "), 50 * compressor->Flags.size());
  // Each archive holds the file as it was at its save: a prefix of the end
  // result.
  for (const std::string& archive : archives) {
    // Reading back goes through the same compressor but runs no write batch, so the hook does not
    // fire although the logger is gone.
    const ArchiveContent content = ReadLogArchive(harness.Service(), *compressor, archive);
    ASSERT_LE(content.Info.FileSize, text.size());
    EXPECT_GT(content.Info.FileSize, 5000u);
    // Bytes is padded to full blocks, so only the first FileSize bytes are compared. As the log
    // only grows, a correct copy equals the start of the final text, even if it ends in the middle
    // of a record.
    EXPECT_EQ(std::string(content.Bytes.begin(), content.Bytes.begin() + content.Info.FileSize),
              text.substr(0, content.Info.FileSize));
  }
}

}  // namespace LogFileRetrieverTest
