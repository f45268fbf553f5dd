#include "plugins/filesystem/FileActiveDatastore.h"
#include "plugins/filesystem/tests/FilesystemTestSupport.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "server/datastores/DatastoreException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "server/datastores/tests/support/ReferenceLimitCases.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordMetadata;
using QorDataStructs::QorRecordRawMetadata;
using QorDataStructs::QorUglyRecordMetadata;
using QorFilesystem::FileActiveDatastore;
using QorFilesystem::FileDatastoreParameters;
using QorFilesystemTest::ReadField;
using QorFilesystemTest::RecordBatch;

using QorFilesystemTest::FirstLine;

namespace {

// Holds the first sync that passes it until the test opens it, and tells
// the test when it waits: a sync as long as the test needs. Later syncs pass.
class SyncGate {
 public:
  // Called by the sync.
  void Pass() {
    std::unique_lock lock(mutex_);
    if (held_) return;
    held_ = true;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // False when no sync came within the deadline.
  bool WaitForSync() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return waiting_ > 0; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
  bool open_ = false;
};

// A local file whose writes, write-back hints and calls that sync it (a
// written local file syncs before its size is read or it is resized) first
// call the test's hooks (each may be empty): a hook may block, throw, or
// record the call.
struct FileHooks {
  std::function<void(uint64_t offset, uint64_t length)> beforeWrite;
  std::function<void(uint64_t offset, uint64_t length)> onWriteback;
  std::function<void()> beforeSync;
};

class HookedFile final : public QorMisc::Filesystem::IFile {
 public:
  HookedFile(std::unique_ptr<IFile> inner, std::shared_ptr<FileHooks> hooks)
      : inner_(std::move(inner)), hooks_(std::move(hooks)) {}
  uint64_t GetSize() override {
    BeforeSync();
    return inner_->GetSize();
  }
  uint64_t Read(uint64_t offset, uint64_t length, void* buffer, QorMisc::Filesystem::FileIoOrigin origin) override {
    return inner_->Read(offset, length, buffer, origin);
  }
  void Write(uint64_t offset, uint64_t length, const void* source, QorMisc::Filesystem::FileIoOrigin origin) override {
    if (hooks_->beforeWrite) hooks_->beforeWrite(offset, length);
    inner_->Write(offset, length, source, origin);
  }
  bool SupportsUnalignedIo() const override { return inner_->SupportsUnalignedIo(); }
  uint64_t AlignSize(uint64_t size) const override { return inner_->AlignSize(size); }
  QorMisc::Filesystem::FileStorageType GetStorageType() const override { return inner_->GetStorageType(); }
  void Flush() override {
    BeforeSync();
    inner_->Flush();
  }
  void StartWriteback(uint64_t offset, uint64_t length) override {
    if (hooks_->onWriteback) hooks_->onWriteback(offset, length);
    inner_->StartWriteback(offset, length);
  }
  void Close() override { inner_->Close(); }
  void Resize(uint64_t newSize) override {
    BeforeSync();
    inner_->Resize(newSize);
  }
  std::time_t GetLastWriteTime() override { return inner_->GetLastWriteTime(); }
  std::string GetPath() const override { return inner_->GetPath(); }
  uint64_t GetFileId() override { return inner_->GetFileId(); }
  bool IsModified() const override { return inner_->IsModified(); }
  void CopyTo(IFile& target) override { inner_->CopyTo(target); }

 private:
  void BeforeSync() {
    if (hooks_->beforeSync) hooks_->beforeSync();
  }

  std::unique_ptr<IFile> inner_;
  std::shared_ptr<FileHooks> hooks_;
};

// Local files; the one at `path` calls the hooks.
class HookedFileFactory final : public QorMisc::Filesystem::FileFactory {
 public:
  HookedFileFactory(std::string path, std::shared_ptr<FileHooks> hooks)
      : path_(std::move(path)), hooks_(std::move(hooks)) {}
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateFile(
      const std::string& path, QorMisc::Filesystem::OpenMode openMode, QorMisc::Filesystem::CreateMode createMode,
      const QorMisc::Filesystem::WriteSessionId& session) override {
    auto file = FileFactory::OpenOrCreateFile(path, openMode, createMode, session);
    if (path != path_) return file;
    return std::make_unique<HookedFile>(std::move(file), hooks_);
  }

 private:
  const std::string path_;
  const std::shared_ptr<FileHooks> hooks_;
};

class FileActiveDatastoreTest : public ::testing::Test {
 protected:
  FileDatastoreParameters Parameters(uint8_t recordType = 1, uint64_t maxSize = 1000) const {
    FileDatastoreParameters parameters;
    parameters.StorageLocationId = 1;
    parameters.InstanceId = 1;
    parameters.DatastoreNumber = 1;
    parameters.RecordType = recordType;
    parameters.MaxDatastoreSize = maxSize;
    return parameters;
  }

  template <typename T = QorRecordMetadata>
  std::unique_ptr<FileActiveDatastore<T>> Create(
      uint64_t maxSize = 1000,
      std::shared_ptr<QorMisc::Filesystem::IFileFactory> files = std::make_shared<QorMisc::Filesystem::FileFactory>()) {
    return std::make_unique<FileActiveDatastore<T>>(DataRoot(), MetadataRoot(),
                                                    Parameters(std::is_same_v<T, QorRecordMetadata> ? 1 : 2, maxSize),
                                                    session_, &stats_, std::move(files));
  }

  std::filesystem::path DataRoot() const { return directory_.Path() / "data"; }
  std::filesystem::path MetadataRoot() const { return directory_.Path() / "metadata"; }
  std::filesystem::path DataFile() const { return DataRoot() / "198" / "198-281474976776449"; }
  std::filesystem::path MetadataFile() const { return MetadataRoot() / "198" / "198-281474976776449"; }

  // Writes the whole batch in one call.
  template <typename T>
  bool Write(FileActiveDatastore<T>& datastore, const RecordBatch& batch, std::vector<QorRecordId>& ids,
             uint64_t& position, uint64_t& bytes) {
    ids.resize(batch.records.size());
    bool full = false;
    datastore.WriteRecords(batch.data.data(), batch.records.data(), batch.records.size(), ids.data(), position, bytes,
                           full);
    return full;
  }

  static QorRecordId Id(uint16_t index) { return QorRecordId::Make(1, 1, 1, index, 1); }

  QorTest::TempDirectory directory_;
  QorFilesystemTest::SessionStatsOnly stats_;
  boost::uuids::uuid session_ = QorFilesystemTest::SessionId(7);
};

}  // namespace

TEST_F(FileActiveDatastoreTest, CommitWritesTheDataAndTheMetadataBlob) {
  auto datastore = Create();
  const RecordBatch batch({100, 200, 300});
  std::vector<QorRecordId> ids;
  uint64_t position = 0;
  uint64_t bytes = 0;
  EXPECT_FALSE(Write(*datastore, batch, ids, position, bytes));
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(bytes, 600u);
  EXPECT_EQ(ids, (std::vector<QorRecordId>{Id(1), Id(2), Id(3)}));
  EXPECT_EQ(ids[1].Record, 0x0100020000010101ull);
  EXPECT_EQ(datastore->GetFreeSpace(), 400u);
  // Until the commit the metadata file stays empty.
  EXPECT_EQ(std::filesystem::file_size(MetadataFile()), 0u);

  std::vector<uint8_t> packed;
  QorDataStructs::DatastoreMetadata committed;
  datastore->Commit(packed, committed);
  EXPECT_TRUE(datastore->IsCommitted());

  EXPECT_EQ(QorTest::ReadWholeFile(DataFile()), std::string(batch.data.begin(), batch.data.end()));
  const std::string metadata = QorTest::ReadWholeFile(MetadataFile());
  ASSERT_EQ(metadata.size(), 272u);
  EXPECT_EQ(std::string(packed.begin(), packed.end()), metadata);
  EXPECT_EQ(metadata.substr(0, 8), "DSMDHEDR");
  EXPECT_EQ(ReadField<uint32_t>(metadata, 8), 1u);
  EXPECT_EQ(ReadField<uint64_t>(metadata, 12), 281474976776449ull);
  EXPECT_EQ(ReadField<uint32_t>(metadata, 20), 1u);
  EXPECT_EQ(ReadField<uint32_t>(metadata, 33), 225u);
  EXPECT_EQ(ReadField<uint16_t>(metadata, 37), 3u);
  EXPECT_EQ(metadata.substr(264), "DSMDFTER");

  const size_t entry = 114;  // the second of three 75-byte entries after the header
  EXPECT_EQ(ReadField<uint16_t>(metadata, entry + 0), 2u);
  EXPECT_EQ(ReadField<uint32_t>(metadata, entry + 2), 100u);
  EXPECT_EQ(ReadField<uint16_t>(metadata, entry + 6), 1u);
  EXPECT_EQ(ReadField<uint32_t>(metadata, entry + 8), 200u);
  EXPECT_EQ(metadata.substr(entry + 12, 48), std::string(48, '\x02'));
  EXPECT_EQ(ReadField<int32_t>(metadata, entry + 60), 1);
  EXPECT_EQ(ReadField<uint32_t>(metadata, entry + 64), 200u);  // low 24 bits of ProcessingInfo
  EXPECT_EQ(ReadField<uint8_t>(metadata, entry + 68), 0xABu);  // its top byte
  EXPECT_EQ(ReadField<uint8_t>(metadata, entry + 69), 0u);
  EXPECT_EQ(ReadField<uint32_t>(metadata, entry + 70), 0x01020305u);
  EXPECT_EQ(ReadField<uint8_t>(metadata, entry + 74), 0x41u);

  EXPECT_EQ(committed.RecordsStored.GetCount(), 3u);
  EXPECT_EQ(static_cast<unsigned>(committed.Header.EntryCount), 3u);
  EXPECT_EQ(committed.DatastoreId.ToUInt64(), 281474976776449ull);
}

TEST_F(FileActiveDatastoreTest, ACommittedDatastoreOnlyAnswersQueries) {
  auto datastore = Create();
  datastore->Commit();
  EXPECT_EQ(std::filesystem::file_size(MetadataFile()), 47u);  // header and footer only

  auto expectCommitted = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no error after commit";
    } catch (const QorCore::DatastoreException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreCommitted);
      EXPECT_EQ(FirstLine(e), "Datastore have been already committed. DS ID 281474976776449 Code Commit");
    }
  };
  expectCommitted([&] { datastore->Commit(); });
  expectCommitted([&] { datastore->GetMetadata(); });
  expectCommitted([&] { datastore->ReadFullMetadata(); });
  expectCommitted([&] { datastore->ReadRecordsMetadata({Id(1)}); });
  expectCommitted([&] {
    uint8_t byte = 0;
    datastore->ReadData(0, 1, &byte);
  });

  EXPECT_FALSE(datastore->AddRecordReferences({}));
  const RecordBatch batch({10});
  std::vector<QorRecordId> ids;
  uint64_t position = 0;
  uint64_t bytes = 99;
  EXPECT_TRUE(Write(*datastore, batch, ids, position, bytes));
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(bytes, 99u);
  EXPECT_EQ(datastore->GetSize(), 47u);
  EXPECT_EQ(datastore->GetDatastoreId().ToUInt64(), 281474976776449ull);
  EXPECT_EQ(datastore->ModificationTime(),
            static_cast<uint64_t>(QorMisc::Filesystem::FileFactory().GetLastWriteTime(DataFile().string())));
}

TEST_F(FileActiveDatastoreTest, TheMaximumSizeDecidesWhatIsWrittenAndWhenTheDatastoreIsFull) {
  struct Case {
    const char* name;
    std::vector<uint32_t> firstCall;
    uint64_t written;        // records written by the first call
    bool full;               // full after the first call
    bool secondCallWrites;   // whether a 1-byte record still fits
  };
  const Case cases[] = {
      {"one byte below the maximum fits without filling", {99}, 1, false, false},
      {"the record that reaches the limit is still written", {40, 40, 40, 5}, 3, true, false},
      {"room left after several records", {10, 20}, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(DataRoot());
    std::filesystem::remove_all(MetadataRoot());
    auto datastore = Create(100);
    const RecordBatch batch(c.firstCall);
    std::vector<QorRecordId> ids;
    uint64_t position = 0;
    uint64_t bytes = 0;
    EXPECT_EQ(Write(*datastore, batch, ids, position, bytes), c.full);
    EXPECT_EQ(position, c.written);

    const RecordBatch next({1});
    std::vector<QorRecordId> nextIds;
    uint64_t nextPosition = 0;
    uint64_t nextBytes = 0;
    const bool full = Write(*datastore, next, nextIds, nextPosition, nextBytes);
    EXPECT_EQ(nextPosition, c.secondCallWrites ? 1u : 0u);
    EXPECT_EQ(full, !c.secondCallWrites);
  }

  std::filesystem::remove_all(DataRoot());
  std::filesystem::remove_all(MetadataRoot());
  auto datastore = Create(100);
  const RecordBatch tooLarge({100});
  std::vector<QorRecordId> ids;
  uint64_t position = 0;
  uint64_t bytes = 0;
  try {
    Write(*datastore, tooLarge, ids, position, bytes);
    FAIL() << "a record as large as the datastore was accepted";
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
    EXPECT_EQ(FirstLine(e), "Record size is greater then max datastore size.");
  }
  EXPECT_EQ(datastore->GetFreeSpace(), 100u);
  bool full = false;
  EXPECT_THROW(datastore->WriteRecords(nullptr, tooLarge.records.data(), 1, ids.data(), position, bytes, full),
               QorMisc::ArgumentException);
}

TEST_F(FileActiveDatastoreTest, RecordIndexesEndAt65535) {
  auto datastore = Create(1ull << 32);
  const RecordBatch batch(std::vector<uint32_t>(65536, 1));
  std::vector<QorRecordId> ids;
  uint64_t position = 0;
  uint64_t bytes = 0;
  EXPECT_TRUE(Write(*datastore, batch, ids, position, bytes));
  EXPECT_EQ(position, 65535u);
  EXPECT_EQ(ids[0].GetRecordIndex(), 1u);
  EXPECT_EQ(ids[65534].GetRecordIndex(), 65535u);

  uint64_t again = 65535;
  bytes = 0;
  bool full = false;
  datastore->WriteRecords(batch.data.data(), batch.records.data(), 1, ids.data(), again, bytes, full);
  EXPECT_TRUE(full);
  EXPECT_EQ(again, 65535u);
  EXPECT_EQ(datastore->GetMetadata()->RecordsStored.GetCount(), 65535u);
}

TEST_F(FileActiveDatastoreTest, ReferencesAreAddedAllOrNothing) {
  auto datastore = Create();
  const RecordBatch batch({10, 20});
  std::vector<QorRecordId> ids;
  uint64_t position = 0;
  uint64_t bytes = 0;
  Write(*datastore, batch, ids, position, bytes);

  EXPECT_TRUE(datastore->AddRecordReferences({ids[1], ids[1]}));
  // An id without a record fails the assertion and adds nothing, also for the
  // valid ids listed before it.
  EXPECT_THROW(datastore->AddRecordReferences({ids[0], Id(9)}), AssertionFailedException);
  const auto metadata = datastore->GetMetadata();
  EXPECT_EQ(metadata->RecordsStored.At(1).Get<QorRecordRawMetadata>().RefCount, 1);
  EXPECT_EQ(metadata->RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount, 3);
}

// Counts live in 32 signed bits. Asks of a key pending in this datastore can
// come in any number: a call that would carry a count past INT32_MAX is
// refused whole, since wrapping around would turn a heavily shared record
// into one that compaction erases.
TEST_F(FileActiveDatastoreTest, ReferencesThatWouldPassTheLargestCountAreRefusedWhole) {
  for (const auto& c : QorTest::ReferenceLimitCases()) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(DataRoot());
    std::filesystem::remove_all(MetadataRoot());
    auto datastore = Create();
    const RecordBatch batch({10, 20});
    std::vector<QorRecordId> ids;
    uint64_t position = 0;
    uint64_t bytes = 0;
    Write(*datastore, batch, ids, position, bytes);
    QorDataStructs::DatastoreMetadata source = *datastore->GetMetadata();
    source.RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount = c.second;
    datastore->UpdateRecordsMetadata({2}, source);

    std::vector<QorRecordId> listed;
    for (const uint16_t index : c.indexes) listed.push_back(ids[index - 1]);
    QorTest::AddReferencesExpecting(*datastore, listed, c.refused);
    const auto metadata = datastore->GetMetadata();
    EXPECT_EQ((std::vector<int32_t>{metadata->RecordsStored.At(1).Get<QorRecordRawMetadata>().RefCount,
                                    metadata->RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount}),
              c.after);
  }
}

TEST_F(FileActiveDatastoreTest, AFailedDataWriteLeavesNoEntriesBehind) {
  auto files = std::make_shared<QorTest::FaultInjectingFileFactory>();
  auto datastore = Create(1000, files);
  // The write lands 30 bytes and then fails.
  files->InjectFault({QorTest::FileFault::Write, "data", 0, 1, EIO, 30});
  const RecordBatch batch({50, 60});
  std::vector<QorRecordId> ids;
  uint64_t position = 0;
  uint64_t bytes = 0;
  EXPECT_THROW(Write(*datastore, batch, ids, position, bytes), QorMisc::FilesystemException);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(datastore->GetFreeSpace(), 1000u);
  EXPECT_EQ(datastore->GetMetadata()->RecordsStored.GetCount(), 0u);
  EXPECT_EQ(std::filesystem::file_size(DataFile()), 0u) << "the torn bytes are cut";

  // The next write starts afresh: index 1 at data offset 0.
  EXPECT_FALSE(Write(*datastore, batch, ids, position, bytes));
  EXPECT_EQ(ids[0], Id(1));
  datastore->Commit();
  EXPECT_EQ(QorTest::ReadWholeFile(DataFile()), std::string(batch.data.begin(), batch.data.end()));
  const std::string metadata = QorTest::ReadWholeFile(MetadataFile());
  EXPECT_EQ(ReadField<uint16_t>(metadata, 37), 2u);
  EXPECT_EQ(ReadField<uint32_t>(metadata, 39 + 2), 0u);
  EXPECT_EQ(ReadField<uint32_t>(metadata, 39 + 75 + 2), 50u);
}

TEST_F(FileActiveDatastoreTest, ExistingFilesRefuseTheDatastoreAndLeaveNothingNew) {
  std::filesystem::create_directories(MetadataFile().parent_path());
  QorTest::WriteWholeFile(MetadataFile(), "someone else's");
  try {
    Create();
    FAIL() << "an existing metadata file was accepted";
  } catch (const QorMisc::FilesystemException& e) {
    EXPECT_EQ(FirstLine(e), "File '" + MetadataFile().string() + "' already exists.");
  }
  EXPECT_FALSE(std::filesystem::exists(DataFile())) << "the data file made for it is removed again";
  EXPECT_EQ(QorTest::ReadWholeFile(MetadataFile()), "someone else's");

  std::filesystem::remove(MetadataFile());
  std::filesystem::create_directories(DataFile().parent_path());
  QorTest::WriteWholeFile(DataFile(), "old data");
  EXPECT_THROW(Create(), QorMisc::FilesystemException);
  EXPECT_EQ(QorTest::ReadWholeFile(DataFile()), "old data");
  EXPECT_FALSE(std::filesystem::exists(MetadataFile()));
}

TEST_F(FileActiveDatastoreTest, ReadsAndMetadataChangesBeforeTheCommit) {
  auto datastore = Create();
  const RecordBatch batch({5, 7});
  std::vector<QorRecordId> ids;
  uint64_t position = 0;
  uint64_t bytes = 0;
  Write(*datastore, batch, ids, position, bytes);

  std::vector<uint8_t> second(7);
  datastore->ReadData(5, 7, second.data());
  EXPECT_EQ(second, batch.Data(1));
  EXPECT_EQ(static_cast<unsigned>(datastore->GetHeader().EntryCount), 2u);
  EXPECT_EQ(datastore->GetSize(), 12u);
  EXPECT_TRUE(datastore->IsActive());

  QorDataStructs::DatastoreMetadata source = *datastore->GetMetadata();
  source.RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount = 9;
  source.RecordsStored.At(1).Get<QorRecordRawMetadata>().RefCount = 4;
  datastore->UpdateRecordsMetadata({2}, source);
  datastore->MakeZombie(123);

  datastore->UpdateWriteSessionStats([](QorDataStructs::WriteSessionStats& s) { s.RecordsRemoved += 5; });
  EXPECT_EQ(stats_.Of(session_).RecordsRemoved, 5u);
  EXPECT_EQ(stats_.Of(session_).ReadBytes, 0u) << "an active datastore counts nothing itself";

  datastore->Commit();
  const std::string metadata = QorTest::ReadWholeFile(MetadataFile());
  EXPECT_EQ(ReadField<uint8_t>(metadata, 24), 1u);
  EXPECT_EQ(ReadField<uint64_t>(metadata, 25), 123u);
  EXPECT_EQ(ReadField<int32_t>(metadata, 39 + 60), 1) << "only the listed index is replaced";
  EXPECT_EQ(ReadField<int32_t>(metadata, 39 + 75 + 60), 9);
}

// Readers (data reads, ref-count log writing) go through a datastore's
// metadata without its mutex, and some of them after their datastore read
// lock is gone, while the writer appends records and other sessions' dedupe
// hits and reference changes replace entries. What a reader gets must be its
// own: growing the entry list moves it, and replacing an entry frees the
// old one.
TEST_F(FileActiveDatastoreTest, AReadersMetadataStaysAsItWasWhileTheDatastoreChanges) {
  auto datastore = Create(uint64_t{1} << 24);
  const RecordBatch first({5, 7});
  std::vector<QorRecordId> ids;
  uint64_t position = 0;
  uint64_t bytes = 0;
  Write(*datastore, first, ids, position, bytes);

  const auto read = datastore->ReadFullMetadata();
  const RecordBatch more(std::vector<uint32_t>(40, 3));
  position = 0;
  std::vector<QorRecordId> moreIds;
  Write(*datastore, more, moreIds, position, bytes);
  ASSERT_TRUE(datastore->AddRecordReferences({ids[0], ids[1]}));
  QorDataStructs::DatastoreMetadata source = *datastore->GetMetadata();
  source.RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount = 9;
  datastore->UpdateRecordsMetadata({2}, source);
  datastore->MakeZombie(5);
  EXPECT_EQ(read->RecordsStored.GetCount(), 2u);
  EXPECT_EQ(read->RecordsStored.GetSlotCount(), 2u);
  EXPECT_EQ(read->RecordsStored.At(1).Get<QorRecordRawMetadata>().RefCount, 1);
  EXPECT_EQ(read->RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount, 1);
  EXPECT_FALSE(read->Header.IsZombie());
  const auto now = datastore->ReadFullMetadata();
  EXPECT_EQ(now->RecordsStored.GetCount(), 42u);
  EXPECT_EQ(now->RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount, 9);
  EXPECT_TRUE(now->Header.IsZombie());

  // The same with the changes racing the reader, which walks every entry of
  // what it got: a list moved or an entry freed under it is a use after free
  // (the sanitizers see it), a count changed under it a count that does not
  // match the entries walked.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const RecordBatch one({1});
    QorRecordId id;
    for (int i = 0; i < 3000 && !done.load(); ++i) {
      uint64_t at = 0;
      uint64_t written = 0;
      bool full = false;
      datastore->WriteRecords(one.data.data(), one.records.data(), 1, &id, at, written, full);
      datastore->AddRecordReferences({ids[0]});
      QorDataStructs::DatastoreMetadata update;
      update.RecordsStored.Put(source.RecordsStored.At(2).Get<QorRecordRawMetadata>());
      datastore->UpdateRecordsMetadata({2}, update);
    }
    done = true;
  });
  uint64_t walks = 0;
  bool consistent = true;
  while (consistent && (!done.load() || walks == 0)) {
    const auto metadata = datastore->ReadFullMetadata();
    uint64_t present = 0;
    uint64_t dataBytes = 0;
    for (const auto& [index, holder] : metadata->RecordsStored) {
      const auto& entry = holder.Get<QorRecordRawMetadata>();
      if (entry.Index != index) consistent = false;
      dataBytes += entry.DataSize;
      ++present;
    }
    // Every record written after the first two batches holds one byte.
    const uint64_t stored = metadata->RecordsStored.GetCount();
    EXPECT_EQ(present, stored);
    EXPECT_EQ(dataBytes, 12 + 3 * 40 + (present - 42));
    if (present != stored || dataBytes != 12 + 3 * 40 + (present - 42)) consistent = false;
    ++walks;
  }
  done = true;
  writer.join();
  EXPECT_TRUE(consistent);
}

// Readers that ask for some records get those entries and the header alone,
// as their own copy: what they got neither changes nor goes away while the
// datastore goes on.
TEST_F(FileActiveDatastoreTest, AReadOfSomeRecordsGetsThemAndTheHeaderAsTheyWere) {
  auto datastore = Create(uint64_t{1} << 24);
  const RecordBatch first({5, 7});
  std::vector<QorRecordId> ids;
  uint64_t position = 0;
  uint64_t bytes = 0;
  Write(*datastore, first, ids, position, bytes);
  const RecordBatch more(std::vector<uint32_t>(40, 3));
  std::vector<QorRecordId> moreIds;
  position = 0;
  Write(*datastore, more, moreIds, position, bytes);

  // Index 300 is not stored; an id asked twice is one entry.
  const auto read = datastore->ReadRecordsMetadata({ids[1], Id(300), moreIds[39], ids[1]});
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->RecordsStored.GetCount(), 2u);
  EXPECT_TRUE(read->RecordsStored.IsPresent(2));
  EXPECT_TRUE(read->RecordsStored.IsPresent(42));
  EXPECT_EQ(static_cast<uint32_t>(read->RecordsStored.At(2).Get<QorRecordRawMetadata>().DataSize), 7u);
  EXPECT_EQ(static_cast<uint32_t>(read->RecordsStored.At(42).Get<QorRecordRawMetadata>().DataOffset), 12u + 3 * 39);
  EXPECT_EQ(read->RecordType, 1u);
  EXPECT_EQ(read->DatastoreId, datastore->GetDatastoreId());
  // The header tells the whole datastore, as its commit would write it now.
  const auto full = datastore->ReadFullMetadata();
  std::vector<uint8_t> packed;
  QorCore::PackDatastoreMetadata(*full, packed);
  EXPECT_TRUE(read->Header == QorDataStructs::DatastoreHeader::ReadFrom(packed.data()));
  EXPECT_TRUE(full->Header == read->Header);
  EXPECT_EQ(static_cast<unsigned>(read->Header.EntryCount), 42u);
  EXPECT_TRUE(read->Footer == QorDataStructs::DatastoreFooter::Valid());
  EXPECT_TRUE(datastore->ReadRecordsMetadata({Id(300)})->RecordsStored.Empty());

  QorDataStructs::DatastoreMetadata source = *datastore->GetMetadata();
  source.RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount = 9;
  datastore->UpdateRecordsMetadata({2}, source);
  ASSERT_TRUE(datastore->AddRecordReferences({moreIds[39]}));
  position = 0;
  Write(*datastore, RecordBatch({1}), moreIds, position, bytes);
  datastore->MakeZombie(5);
  EXPECT_EQ(static_cast<int32_t>(read->RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount), 1);
  EXPECT_EQ(static_cast<int32_t>(read->RecordsStored.At(42).Get<QorRecordRawMetadata>().RefCount), 1);
  EXPECT_EQ(static_cast<unsigned>(read->Header.EntryCount), 42u);
  EXPECT_FALSE(read->Header.IsZombie());
  const auto now = datastore->ReadRecordsMetadata({ids[1], Id(42)});
  EXPECT_EQ(static_cast<int32_t>(now->RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount), 9);
  EXPECT_EQ(static_cast<int32_t>(now->RecordsStored.At(42).Get<QorRecordRawMetadata>().RefCount), 2);
  EXPECT_EQ(static_cast<unsigned>(now->Header.EntryCount), 43u);
  EXPECT_TRUE(now->Header.IsZombie());

  // Racing the changes: every read is whole and its header consistent.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const RecordBatch one({1});
    QorRecordId id;
    for (int i = 0; i < 3000 && !done.load(); ++i) {
      uint64_t at = 0;
      uint64_t written = 0;
      bool full = false;
      datastore->WriteRecords(one.data.data(), one.records.data(), 1, &id, at, written, full);
      datastore->AddRecordReferences({ids[0]});
      datastore->UpdateRecordsMetadata({2}, source);
    }
    done = true;
  });
  uint64_t walks = 0;
  bool consistent = true;
  uint16_t lastCount = 0;
  while (consistent && (!done.load() || walks == 0)) {
    const auto metadata = datastore->ReadRecordsMetadata({ids[0], ids[1]});
    const QorDataStructs::DatastoreHeader header = metadata->Header;
    const uint16_t count = header.EntryCount;
    const uint32_t entryBytes = header.EntryBytes;
    if (metadata->RecordsStored.GetCount() != 2 || entryBytes != count * sizeof(QorRecordRawMetadata) ||
        count < lastCount || metadata->RecordsStored.At(1).Get<QorRecordRawMetadata>().DataSize != 5 ||
        metadata->RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount != 9) {
      consistent = false;
    }
    lastCount = count;
    ++walks;
  }
  done = true;
  writer.join();
  EXPECT_TRUE(consistent);
}

// A header a caller got is its own: the readers that take one read it after
// the datastore's mutex is gone, while records come in and other callers ask
// for the header again.
TEST_F(FileActiveDatastoreTest, AHeaderACallerGotStaysAsItWas) {
  auto datastore = Create(uint64_t{1} << 24);
  std::vector<QorRecordId> ids;
  uint64_t position = 0;
  uint64_t bytes = 0;
  Write(*datastore, RecordBatch({5, 7}), ids, position, bytes);

  const QorDataStructs::DatastoreHeader& header = datastore->GetHeader();
  std::vector<QorRecordId> more;
  position = 0;
  Write(*datastore, RecordBatch({3}), more, position, bytes);
  datastore->MakeZombie(5);
  EXPECT_EQ(static_cast<unsigned>(datastore->GetHeader().EntryCount), 3u);
  EXPECT_EQ(static_cast<unsigned>(header.EntryCount), 2u);
  EXPECT_FALSE(header.IsZombie());

  // Racing: two askers and a writer; each header read is whole.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const RecordBatch one({1});
    QorRecordId id;
    for (int i = 0; i < 3000 && !done.load(); ++i) {
      uint64_t at = 0;
      uint64_t written = 0;
      bool full = false;
      datastore->WriteRecords(one.data.data(), one.records.data(), 1, &id, at, written, full);
      datastore->GetHeader();
    }
    done = true;
  });
  bool consistent = true;
  uint64_t reads = 0;
  while (consistent && (!done.load() || reads == 0)) {
    const QorDataStructs::DatastoreHeader& seen = datastore->GetHeader();
    const uint16_t count = seen.EntryCount;
    const uint32_t entryBytes = seen.EntryBytes;
    if (entryBytes != count * sizeof(QorRecordRawMetadata) || seen.EntryCount != count) consistent = false;
    ++reads;
  }
  done = true;
  writer.join();
  EXPECT_TRUE(consistent);
}

// The header readers get without a pack must be the one the commit writes,
// byte for byte, whatever came before: a failed append, a record of no
// bytes, reference changes, the zombie mark.
TEST_F(FileActiveDatastoreTest, TheHeaderReadersGetIsTheOneTheCommitWrites) {
  auto files = std::make_shared<QorTest::FaultInjectingFileFactory>();
  auto datastore = Create(uint64_t{1} << 24, files);
  const auto headerBytes = [](const QorDataStructs::DatastoreHeader& header) {
    std::vector<uint8_t> bytes(QorDataStructs::DatastoreHeader::Size);
    header.WriteTo(bytes.data());
    return bytes;
  };
  // Every way a reader gets the header agrees with a pack of what is stored.
  const auto expectHeadersAgree = [&](const char* step) {
    std::vector<uint8_t> packed;
    QorCore::PackDatastoreMetadata(*datastore->ReadFullMetadata(), packed);
    const std::vector<uint8_t> expected(packed.begin(), packed.begin() + QorDataStructs::DatastoreHeader::Size);
    EXPECT_EQ(headerBytes(datastore->GetHeader()), expected) << step;
    EXPECT_EQ(headerBytes(datastore->ReadRecordsMetadata({Id(1)})->Header), expected) << step;
    EXPECT_EQ(headerBytes(datastore->GetMetadata()->Header), expected) << step;
  };
  expectHeadersAgree("empty");

  files->InjectFault({QorTest::FileFault::Write, "data", 0, 1, EIO, 3});
  std::vector<QorRecordId> ids;
  uint64_t position = 0;
  uint64_t bytes = 0;
  EXPECT_THROW(Write(*datastore, RecordBatch({9, 4}), ids, position, bytes), QorMisc::FilesystemException);
  expectHeadersAgree("after a failed append");

  position = 0;
  Write(*datastore, RecordBatch({0, 6, 0}), ids, position, bytes);
  ASSERT_EQ(ids.size(), 3u);
  expectHeadersAgree("records of no bytes");
  ASSERT_TRUE(datastore->AddRecordReferences({ids[0], ids[1]}));
  QorDataStructs::DatastoreMetadata source = *datastore->GetMetadata();
  source.RecordsStored.At(ids[2].GetRecordIndex()).Get<QorRecordRawMetadata>().RefCount = 0;
  datastore->UpdateRecordsMetadata({ids[2].GetRecordIndex()}, source);
  expectHeadersAgree("after reference changes");
  datastore->MakeZombie(QorDataStructs::QorDatastoreCorrupted);
  expectHeadersAgree("zombie");
  const std::vector<uint8_t> lastSeen = headerBytes(datastore->GetHeader());
  EXPECT_TRUE(datastore->GetHeader().IsZombie());

  std::vector<uint8_t> packed;
  QorDataStructs::DatastoreMetadata committed;
  datastore->Commit(packed, committed);
  const std::string blob = QorTest::ReadWholeFile(MetadataFile());
  ASSERT_GE(blob.size(), QorDataStructs::DatastoreHeader::Size);
  EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + QorDataStructs::DatastoreHeader::Size), lastSeen);
  EXPECT_EQ(static_cast<unsigned>(QorDataStructs::DatastoreHeader::ReadFrom(lastSeen.data()).EntryCount), 3u);
}

TEST_F(FileActiveDatastoreTest, UglyRecordsCannotBeStored) {
  auto datastore = Create<QorUglyRecordMetadata>();
  std::vector<QorUglyRecordMetadata> records(2);
  records[0].DataSize = 10;
  records[1].DataSize = 10;
  const std::vector<uint8_t> data(20, 1);
  std::vector<QorRecordId> ids(2);
  uint64_t position = 0;
  uint64_t bytes = 0;
  bool full = false;

  datastore->WriteRecords(data.data(), records.data(), 0, ids.data(), position, bytes, full);
  EXPECT_EQ(bytes, 0u);
  try {
    datastore->WriteRecords(data.data(), records.data(), 2, ids.data(), position, bytes, full);
    FAIL() << "an ugly record was stored";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "QorUglyRecordRawMetadata is not supported");
  }
  EXPECT_EQ(ids[0], QorRecordId::Make(1, 1, 1, 1, 2));
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(std::filesystem::file_size(DataFile().parent_path().parent_path() / "108" / "108-562949953487105"), 0u)
      << "nothing is written";

  datastore->Commit();
  const std::string metadata = QorTest::ReadWholeFile(MetadataRoot() / "108" / "108-562949953487105");
  EXPECT_EQ(metadata.size(), 47u);
  EXPECT_EQ(ReadField<uint32_t>(metadata, 20), 2u);
}

// Two datastores whose files share a limit of two: the second one's creation
// closes the first one's idle files. When that close cannot sync the data
// file, the bytes written may be lost for good (a sync on a new descriptor
// would not tell), so the first datastore never commits; the other is
// unaffected.
TEST_F(FileActiveDatastoreTest, ADatastoreWhoseIdleDataFileCouldNotBeSyncedNeverCommits) {
  auto files = std::make_shared<QorTest::FaultInjectingFileFactory>();
  auto limit = std::make_shared<QorFilesystem::OpenFileLimit>(2);
  const RecordBatch batch({100, 200});
  auto first = std::make_unique<FileActiveDatastore<QorRecordMetadata>>(DataRoot(), MetadataRoot(), Parameters(),
                                                                        session_, &stats_, files, limit);
  std::vector<QorRecordId> ids;
  uint64_t position = 0;
  uint64_t bytes = 0;
  Write(*first, batch, ids, position, bytes);
  files->InjectFault({.operation = QorTest::FileFault::Close, .pathPart = DataFile().string()});

  auto second = std::make_unique<FileActiveDatastore<QorRecordMetadata>>(
      directory_.Path() / "data2", directory_.Path() / "metadata2", Parameters(), session_, &stats_, files, limit);
  EXPECT_FALSE(first->IsDataFileOpen());
  EXPECT_THROW(first->Commit(), QorMisc::FilesystemException);
  EXPECT_FALSE(first->IsCommitted());
  EXPECT_EQ(std::filesystem::file_size(MetadataFile()), 0u);

  position = 0;
  Write(*second, batch, ids, position, bytes);
  second->Commit();
  EXPECT_TRUE(second->IsCommitted());
}

// The commit's sync of the data file is held: meanwhile a dedupe lookup adds
// references and a reader reads records, neither waiting for the sync, and
// every reference added before the commit is in the metadata it commits.
TEST_F(FileActiveDatastoreTest, ReferencesAndReadsGoOnWhileTheCommitSyncsTheData) {
  auto gate = std::make_shared<SyncGate>();
  auto hooks = std::make_shared<FileHooks>();
  hooks->beforeSync = [gate] { gate->Pass(); };
  auto datastore = Create(1000, std::make_shared<HookedFileFactory>(DataFile().string(), hooks));
  const RecordBatch batch({10, 20, 30});
  std::vector<QorRecordId> ids;
  uint64_t position = 0;
  uint64_t bytes = 0;
  Write(*datastore, batch, ids, position, bytes);
  ASSERT_TRUE(datastore->AddRecordReferences({ids[1]}));

  std::vector<uint8_t> packed;
  QorDataStructs::DatastoreMetadata committed;
  std::thread committer([&] { datastore->Commit(packed, committed); });
  const bool syncing = gate->WaitForSync();
  auto probes = std::async(std::launch::async, [&] {
    const bool added = datastore->AddRecordReferences({ids[0], ids[2]});
    std::vector<uint8_t> read(20);
    datastore->ReadData(10, 20, read.data());
    return std::make_pair(added, read);
  });
  const bool probesReturned =
      syncing && probes.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool committedDuringSync = datastore->IsCommitted();
  gate->Open();
  committer.join();
  ASSERT_TRUE(syncing) << "the commit never synced the data file";
  ASSERT_TRUE(probesReturned) << "a reference or a read waited for the commit's data sync";
  EXPECT_FALSE(committedDuringSync);
  const auto [added, read] = probes.get();
  EXPECT_TRUE(added);
  EXPECT_EQ(read, batch.Data(1));

  ASSERT_TRUE(datastore->IsCommitted());
  EXPECT_FALSE(datastore->AddRecordReferences({ids[0]})) << "after the commit the caller must look elsewhere";
  const std::string metadata = QorTest::ReadWholeFile(MetadataFile());
  EXPECT_EQ(std::string(packed.begin(), packed.end()), metadata);
  for (uint16_t index = 1; index <= 3; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(committed.RecordsStored.At(index).Get<QorRecordRawMetadata>().RefCount, 2);
    EXPECT_EQ(ReadField<int32_t>(metadata, 39 + 75 * (index - 1) + 60), 2);
  }
  EXPECT_EQ(QorTest::ReadWholeFile(DataFile()), std::string(batch.data.begin(), batch.data.end()));
}

// A commit that failed is tried again, as the holder of a datastore does.
// Whatever failed before the metadata was durable leaves the datastore
// uncommitted, still taking references, and the next commit writes it whole.
// A failed sync of the data file is different: the kernel may have dropped
// the bytes and would not say so to a later sync, so the datastore never
// commits and the next commits fail without touching the files.
TEST_F(FileActiveDatastoreTest, AFailedCommitIsTriedAgainUnlessTheDataSyncFailed) {
  struct Case {
    const char* name;
    QorTest::FaultRule fault;
    bool retryCommits;
  };
  const std::vector<Case> cases = {
      {"the data file's sync", {.operation = QorTest::FileFault::Flush, .pathPart = DataFile().string()}, false},
      {"the data directory's sync",
       {.operation = QorTest::FileFault::SyncDirectory, .pathPart = DataFile().parent_path().string()},
       true},
      {"the metadata directory's sync",
       {.operation = QorTest::FileFault::SyncDirectory, .pathPart = MetadataFile().parent_path().string()},
       true},
      {"the metadata write, torn",
       {.operation = QorTest::FileFault::Write, .pathPart = MetadataFile().string(), .tornBytes = 20},
       true},
      {"the metadata file's sync", {.operation = QorTest::FileFault::Flush, .pathPart = MetadataFile().string()}, true},
      {"the metadata file's sync, dropping the blob's pages",
       {.operation = QorTest::FileFault::Flush, .pathPart = MetadataFile().string(), .dropsWrites = true},
       true},
  };
  const RecordBatch batch({40, 60});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(DataRoot());
    std::filesystem::remove_all(MetadataRoot());
    auto files = std::make_shared<QorTest::FaultInjectingFileFactory>();
    auto datastore = Create(1000, files);
    std::vector<QorRecordId> ids;
    uint64_t position = 0;
    uint64_t bytes = 0;
    Write(*datastore, batch, ids, position, bytes);
    files->InjectFault(c.fault);
    EXPECT_THROW(datastore->Commit(), QorMisc::FilesystemException);
    ASSERT_EQ(files->FailedCalls().size(), 1u) << "the fault did not fire";
    EXPECT_FALSE(datastore->IsCommitted());
    // Nothing of the blob stays: a datastore dropped now syncs its files as
    // they close, and a blob made durable so would read as a commit that was
    // reported failed, which the next start's clean-up no longer removes.
    EXPECT_EQ(std::filesystem::file_size(MetadataFile()), 0u);
    EXPECT_TRUE(datastore->AddRecordReferences({ids[1]}));

    if (c.retryCommits) {
      datastore->Commit();
      EXPECT_TRUE(datastore->IsCommitted());
      EXPECT_EQ(QorTest::ReadWholeFile(DataFile()), std::string(batch.data.begin(), batch.data.end()));
      const std::string metadata = QorTest::ReadWholeFile(MetadataFile());
      ASSERT_EQ(metadata.size(), 47u + 2 * 75u);
      EXPECT_EQ(ReadField<uint16_t>(metadata, 37), 2u);
      EXPECT_EQ(ReadField<int32_t>(metadata, 39 + 75 + 60), 2);
      // The retry's blob is durable once it returns, whatever the failed
      // sync dropped.
      files->SimulateCrash();
      EXPECT_EQ(QorTest::ReadWholeFile(MetadataFile()), metadata);
      EXPECT_EQ(QorTest::ReadWholeFile(DataFile()), std::string(batch.data.begin(), batch.data.end()));
    } else {
      const uint64_t calls = files->CallCount(QorTest::FileFault::Any);
      EXPECT_THROW(datastore->Commit(), QorMisc::FilesystemException);
      EXPECT_THROW(datastore->Commit(), QorMisc::FilesystemException);
      EXPECT_EQ(files->CallCount(QorTest::FileFault::Any), calls) << "a later commit touched the files";
      EXPECT_FALSE(datastore->IsCommitted());
      EXPECT_EQ(std::filesystem::file_size(MetadataFile()), 0u);
    }
  }
}

// Written data goes to early write-back in steps of at least WritebackChunk,
// each step starting where the last one ended and never past the bytes
// written; the commit still syncs all of it, which is all that makes it
// durable (the fault-injecting files ignore the hint, and a power loss before
// the commit takes the data with it).
TEST_F(FileActiveDatastoreTest, WrittenDataGoesToEarlyWritebackInStepsButOnlyTheCommitMakesItDurable) {
  using Datastore = FileActiveDatastore<QorRecordMetadata>;
  constexpr uint32_t RecordSize = 1536 * 1024;
  constexpr uint64_t MaxSize = 64ull << 20;
  auto hooks = std::make_shared<FileHooks>();
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t written = 0;
  hooks->beforeWrite = [&](uint64_t offset, uint64_t length) { written = offset + length; };
  hooks->onWriteback = [&](uint64_t offset, uint64_t length) {
    EXPECT_LE(offset + length, written) << "write-back of bytes not written yet";
    ranges.emplace_back(offset, length);
  };
  auto datastore = Create(MaxSize, std::make_shared<HookedFileFactory>(DataFile().string(), hooks));
  const RecordBatch batch({RecordSize, RecordSize});
  for (int i = 0; i < 4; ++i) {
    std::vector<QorRecordId> ids;
    uint64_t position = 0;
    uint64_t bytes = 0;
    ASSERT_FALSE(Write(*datastore, batch, ids, position, bytes));
  }
  // 3 MiB per call: the second call reaches the step, the fourth the next.
  const uint64_t Call = 2ull * RecordSize;
  ASSERT_GE(2 * Call, Datastore::WritebackChunk);
  ASSERT_LT(Call, Datastore::WritebackChunk);
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, 2 * Call}, {2 * Call, 2 * Call}};
  EXPECT_EQ(ranges, expected);
  datastore->Commit();
  EXPECT_EQ(std::filesystem::file_size(DataFile()), 4 * Call);

  // The same writes through files that ignore the hint, then a power loss
  // before the commit: nothing of the data is left.
  std::filesystem::remove_all(DataRoot());
  std::filesystem::remove_all(MetadataRoot());
  auto files = std::make_shared<QorTest::FaultInjectingFileFactory>();
  auto lost = Create(MaxSize, files);
  for (int i = 0; i < 4; ++i) {
    std::vector<QorRecordId> ids;
    uint64_t position = 0;
    uint64_t bytes = 0;
    ASSERT_FALSE(Write(*lost, batch, ids, position, bytes));
  }
  files->SimulateCrash();
  EXPECT_EQ(std::filesystem::file_size(DataFile()), 0u);
}
