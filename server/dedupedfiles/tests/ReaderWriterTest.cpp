// The reader/writers of index formats 1 and 2 on a real simple file service
// and a fake record store: layouts, transactions, references, reads,
// deletion, renames.

#include "server/dedupedfiles/formats/BaseDedupedFileReaderWriter.h"
#include "server/dedupedfiles/formats/DedupedFileHeader.h"
#include "server/dedupedfiles/formats/ReaderWriterFactory.h"
#include "server/dedupedfiles/formats/ReleaseJournal.h"
#include "server/dedupedfiles/tests/DedupedFilesTestSupport.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/files/FileFactory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <future>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace ReaderWriterTestNames {

using namespace QorDedupedFilesTest;
using QorCore::DedupedFileIo::BaseDedupedFileReaderWriter;
using QorCore::DedupedFileIo::DedupedFileHeader;
using QorCore::DedupedFileIo::IDedupedFileReaderWriter;
using QorCore::DedupedFileIo::ReaderWriterFactory;
using QorDataStructs::DedupedFileHandle;
using QorDataStructs::DedupedFileInfo;

template <typename T>
T ReaderWriterAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

class ReaderWriterTest : public ::testing::Test {
 protected:
  ReaderWriterFactory Factory() { return ReaderWriterFactory(harness_.RecordServices(), harness_.Root()); }

  std::unique_ptr<IDedupedFileReaderWriter> Create(const std::string& name, uint32_t format, uint64_t blocks = 16,
                                                   uint64_t fileSize = 0) {
    return Factory().CreateReaderWriter(name, DedupedFileInfo::Request(format, 64, fileSize, blocks));
  }
  std::unique_ptr<IDedupedFileReaderWriter> Open(const std::string& name) {
    return Factory().OpenReaderWriter(name, DedupedFilesCaller(1), 2);
  }
  static BaseDedupedFileReaderWriter& Base(const std::unique_ptr<IDedupedFileReaderWriter>& file) {
    return dynamic_cast<BaseDedupedFileReaderWriter&>(*file);
  }
  DedupedFileHeader DiskHeader(const std::string& name) {
    return DedupedFileHeader::Decode(harness_.FileBytes(name).data());
  }
  // Writes `batch` at `chunks` as one transaction without a match.
  std::vector<QorRecordId> WriteAll(IDedupedFileReaderWriter& file, const DedupedFilesBatch& batch,
                                    const DedupedFilesChunks& chunks, uint64_t transaction = 1) {
    const auto result = file.WriteRawData(DedupedFilesWrite(session_, batch, transaction, handle_, chunks));
    EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>(batch.Metadata.size(), QorDataStructs::QorNoError));
    return result->RecordIds;
  }
  // Stored records as other owners made them: one reference each.
  std::vector<QorRecordId> Known(const std::vector<uint32_t>& variants) {
    const DedupedFilesBatch batch = MakeDedupedFilesBatch(variants);
    std::vector<QorRecordId> ids;
    std::vector<QorErrorCodes> errors;
    QorErrorCodes overall = QorDataStructs::QorNoError;
    harness_.Store().WriteRawRecords(session_, batch.Data.data(), batch.Metadata.data(), ids, variants.size(), overall,
                                     errors, false, true, 0);
    return ids;
  }

  // What a write of `fresh` over `old` that landed its first six bytes
  // leaves in the index.
  static QorRecordId TornId(const QorRecordId& fresh, const QorRecordId& old) {
    return QorRecordId{(fresh.Record & 0x0000FFFFFFFFFFFFull) | (old.Record & 0xFFFF000000000000ull)};
  }

  DedupedFilesHarness harness_;
  const QorRemoteCommon::WriteSession session_ = DedupedFilesSession(1);
  const DedupedFileHandle handle_{1, 1};
};

TEST_F(ReaderWriterTest, NewFilesHaveTheirSizeAndHeader) {
  Create("base", QorDataStructs::IfJolvBase, 100).reset();
  const std::vector<uint8_t> base = harness_.FileBytes("base");
  ASSERT_EQ(base.size(), 865u);
  EXPECT_EQ(std::string(base.begin(), base.begin() + 8), "DFHMAGIC");
  EXPECT_EQ(ReaderWriterAt<uint32_t>(base, 8), 1u);
  EXPECT_NE(ReaderWriterAt<int64_t>(base, 12), 0);
  EXPECT_EQ(ReaderWriterAt<int64_t>(base, 20), 0);
  EXPECT_EQ(ReaderWriterAt<int64_t>(base, 28), 0);
  struct stat status {};
  ASSERT_EQ(::stat(harness_.PathOf("base").c_str(), &status), 0);
  EXPECT_EQ(ReaderWriterAt<uint64_t>(base, 36), static_cast<uint64_t>(status.st_ino));
  EXPECT_EQ(ReaderWriterAt<uint32_t>(base, 44), 64u);
  EXPECT_EQ(ReaderWriterAt<uint64_t>(base, 56), 0u);
  EXPECT_EQ(base[64], 0);

  Create("dir\\incremental", QorDataStructs::IfJolvIncremental, 100).reset();
  const std::vector<uint8_t> incremental = harness_.FileBytes("dir\\incremental");
  ASSERT_EQ(incremental.size(), 1665u);
  EXPECT_EQ(ReaderWriterAt<uint32_t>(incremental, 8), 2u);
  EXPECT_NE(ReaderWriterAt<int64_t>(incremental, 12), 0);
  EXPECT_EQ(ReaderWriterAt<int64_t>(incremental, 20), ReaderWriterAt<int64_t>(incremental, 12));
  EXPECT_EQ(ReaderWriterAt<int64_t>(incremental, 28), ReaderWriterAt<int64_t>(incremental, 12));
  EXPECT_EQ(ReaderWriterAt<uint64_t>(incremental, 36), 0u);
}

// A close whose sync fails has closed the index all the same: the file is
// no longer open, so a later close does nothing and a deletion removes it
// instead of failing on a close of a file that is not open.
TEST_F(ReaderWriterTest, AnIndexWhoseCloseFailedIsClosedAndStillDeleted) {
  for (const bool deleteOnly : {false, true}) {
    SCOPED_TRACE(deleteOnly ? "deleted after the failed close" : "closed again, then deleted");
    const std::string name = deleteOnly ? "gone" : "closed";
    auto file = Create(name, QorDataStructs::IfJolvBase, 4);
    harness_.Files().InjectFault({QorTest::FileFault::Close, name, 0, 1});
    EXPECT_EQ(DedupedFilesCode([&] { file->Close(); }), QorDataStructs::QorFilesystemError);
    if (!deleteOnly) {
      EXPECT_EQ(DedupedFilesCode([&] { file->Close(); }), QorDataStructs::QorNoError);
    }
    EXPECT_EQ(DedupedFilesCode([&] { file->DeleteFiles(); }), QorDataStructs::QorNoError);
    EXPECT_FALSE(std::filesystem::exists(harness_.PathOf(name)));
  }
}

// A creation whose header write fails removes its index even when the close
// before that removal fails too (its sync meets the same failing storage):
// a file without a header must not stay behind.
TEST_F(ReaderWriterTest, AFailedCreationRemovesItsIndexEvenWhenItsCloseFails) {
  harness_.Files().InjectFault({QorTest::FileFault::Write, "unmade", 0, 1});
  harness_.Files().InjectFault({QorTest::FileFault::Close, "unmade", 0, 1});
  EXPECT_NE(DedupedFilesCode([&] { Create("unmade", QorDataStructs::IfJolvBase, 4); }), QorDataStructs::QorNoError);
  EXPECT_FALSE(std::filesystem::exists(harness_.PathOf("unmade")));
}

TEST_F(ReaderWriterTest, RefusedFormatsTouchNoStorage) {
  struct Case {
    uint32_t format;
    uint64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, QorDataStructs::QorAssertionFailed, "fileInfo.IndexFileFormat != QorDataStructs::IfNone"},
      {4, QorDataStructs::QorInvalidOperation, "Use special API to create cumulative incrementals"},
      {7, QorDataStructs::QorInvalidParameter, "Unknown index format 7"},
  };
  for (const Case& c : cases) {
    std::string message;
    EXPECT_EQ(DedupedFilesCode([&] { Create("refused", c.format); }, &message), c.code) << c.format;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  EXPECT_FALSE(std::filesystem::exists(harness_.PathOf("refused")));
}

TEST_F(ReaderWriterTest, ChunksMapIdsToPositionsInTheirOrder) {
  auto file = Create("file", QorDataStructs::IfJolvBase, 20);
  const DedupedFilesChunks chunks = {{10, 3, 0, 0}, {0, 2, 0, 0}};
  const std::vector<QorRecordId> ids = WriteAll(*file, MakeDedupedFilesBatch(DedupedFilesVariants(1, 5)), chunks);
  EXPECT_EQ(Base(file).ReadRecordIds(5, chunks.size(), chunks.data()), ids);
  const std::vector<QorRecordId> positions = Base(file).ReadRecordIds(13, 1, DedupedFilesRun(0, 13).data());
  EXPECT_EQ(positions[0], ids[3]);
  EXPECT_EQ(positions[1], ids[4]);
  for (size_t p = 2; p < 10; ++p) EXPECT_TRUE(positions[p].IsEmpty()) << p;
  EXPECT_EQ(positions[12], ids[2]);

  // The block count is the highest position written plus one; the size
  // follows it for a file created with size 0.
  file->Flush(session_, false);
  EXPECT_EQ(DiskHeader("file").BlockCount, 13u);
  EXPECT_EQ(DiskHeader("file").FileSize, 13u * 64);
  WriteAll(*file, MakeDedupedFilesBatch({40}), DedupedFilesRun(30, 1), 2);
  file->Flush(session_, false);
  EXPECT_EQ(DiskHeader("file").BlockCount, 31u);
  EXPECT_EQ(DiskHeader("file").FileSize, 31u * 64);
  // Positions past the end of the index file read as empty.
  EXPECT_TRUE(Base(file).ReadRecordIds(1, 1, DedupedFilesRun(1000, 1).data())[0].IsEmpty());

  auto sized = Create("sized", QorDataStructs::IfJolvBase, 4, 1000);
  WriteAll(*sized, MakeDedupedFilesBatch({50}), DedupedFilesRun(2, 1));
  sized->Flush(session_, false);
  EXPECT_EQ(DiskHeader("sized").FileSize, 1000u);
}

TEST_F(ReaderWriterTest, ChunksThatDoNotFitTheRequestAreRefusedBeforeAnythingIsWritten) {
  auto file = Create("file", QorDataStructs::IfJolvBase);
  const DedupedFilesBatch batch = MakeDedupedFilesBatch(DedupedFilesVariants(1, 4));
  struct Case {
    DedupedFilesChunks chunks;
    uint64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{0, 3, 0, 0}, {5, 2, 0, 0}},
       QorDataStructs::QorInvalidOperation,
       "Invalid chunk descriptors, record ids buffer size is less than sum of chunks' RecordsCount."},
      {{{0, 3, 0, 0}}, QorDataStructs::QorInvalidOperation, "greater than sum of chunks' RecordsCount."},
      {{{UINT64_MAX - 1, 4, 0, 0}}, QorDataStructs::QorInvalidParameter, "does not fit"},
      {{{0, 2, 0, 0}, {1, 2, 0, 0}}, QorDataStructs::QorInvalidParameter, "overlap"},
  };
  for (const Case& c : cases) {
    std::string message;
    EXPECT_EQ(DedupedFilesCode([&] { file->WriteRawData(DedupedFilesWrite(session_, batch, 1, handle_, c.chunks)); },
                               &message),
              c.code);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  // The overlap is found once the records are written: their references
  // went back.
  EXPECT_EQ(harness_.Store().TotalReferences(), 0);
  EXPECT_TRUE(Base(file).ReadRecordIds(8, 1, DedupedFilesRun(0, 8).data()) == std::vector<QorRecordId>(8));
}

TEST_F(ReaderWriterTest, AWriteWhoseDataIsShorterThanItsRecordsIsRefusedBeforeAnythingIsReadOrReferenced) {
  for (const uint32_t format : {uint32_t{QorDataStructs::IfJolvBase}, uint32_t{QorDataStructs::IfJolvIncremental}}) {
    SCOPED_TRACE(format);
    auto file = Create("file" + std::to_string(format), format);
    const std::vector<QorRecordId> known = Known({20 + format});
    const size_t storedBefore = harness_.Store().RecordCount();
    const DedupedFilesBatch batch = MakeDedupedFilesBatch({20 + format, 30 + format, 40 + format});
    const DedupedFilesChunks chunks = DedupedFilesRun(0, 3);
    const size_t records = batch.Metadata.size();
    // Each buffer holds exactly DataLength bytes: a read past it trips the
    // address sanitizer.
    const auto write = [&](size_t length) {
      std::vector<uint8_t> data(batch.Data.begin(),
                                batch.Data.begin() + static_cast<std::ptrdiff_t>(std::min(length, batch.Data.size())));
      data.resize(length, 0x5A);
      auto item = DedupedFilesWrite(session_, batch, 1, handle_, chunks);
      item->Data = data.data();
      item->DataLength = data.size();
      return file->WriteRawData(item);
    };
    for (const size_t length : {batch.Data.size() - 1, batch.Data.size() - batch.Metadata[2].DataSize, size_t{1}}) {
      std::string message;
      EXPECT_EQ(DedupedFilesCode([&] { write(length); }, &message), QorDataStructs::QorInvalidParameter) << length;
      EXPECT_NE(message.find("the records hold"), std::string::npos) << message;
      EXPECT_EQ(harness_.Store().RecordCount(), storedBefore) << length;
      EXPECT_EQ(harness_.Store().References(known[0]), 1) << length;
      EXPECT_TRUE(Base(file).ReadRecordIds(records, 1, chunks.data()) == std::vector<QorRecordId>(records));
    }
    // Bytes past the records' data are not theirs and change nothing.
    const auto written = write(batch.Data.size() + 7);
    EXPECT_EQ(written->Errors, std::vector<QorErrorCodes>(records, QorDataStructs::QorNoError));
    EXPECT_EQ(written->RecordIds[0], known[0]);
    EXPECT_EQ(Base(file).ReadRecordIds(records, 1, chunks.data()), written->RecordIds);
    std::vector<uint8_t> buffer;
    const auto read = file->ReadRawData(DedupedFilesRead(session_, 64, records, buffer, handle_, chunks));
    EXPECT_EQ(read->Errors, std::vector<QorErrorCodes>(records, QorDataStructs::QorNoError));
    ASSERT_EQ(read->TotalBytesRead, batch.Data.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(batch.Data.size())),
              batch.Data);
  }
}

TEST_F(ReaderWriterTest, IncrementalFilesLogEveryWriteAndTheLastOneWins) {
  auto file = Create("log", QorDataStructs::IfJolvIncremental, 1);
  const QorRecordId first = WriteAll(*file, MakeDedupedFilesBatch({1}), DedupedFilesRun(5, 1), 1)[0];
  const QorRecordId second = WriteAll(*file, MakeDedupedFilesBatch({2}), DedupedFilesRun(5, 1), 2)[0];
  EXPECT_EQ(Base(file).ReadRecordIds(2, 1, DedupedFilesRun(5, 2).data()),
            (std::vector<QorRecordId>{second, QorDataStructs::gEmptyRecordId}));
  file->Flush(session_, false);
  EXPECT_EQ(DiskHeader("log").BlockCount, 2u);
  EXPECT_EQ(Base(file).ReadRecordIdRange(0, 10), (std::vector<QorRecordId>{first, second}));
  EXPECT_TRUE(Base(file).ReadRecordIdRange(2, 10).empty());
  // Both entries keep their reference.
  EXPECT_EQ(harness_.Store().References(first), 1);
  EXPECT_EQ(harness_.Store().References(second), 1);

  file.reset();
  auto opened = Open("log");
  EXPECT_TRUE(opened->IsReadOnly());
  EXPECT_EQ(Base(opened).ReadRecordIds(1, 1, DedupedFilesRun(5, 1).data())[0], second);
  EXPECT_EQ(Base(opened).ReadRecordIdRange(0, 10), (std::vector<QorRecordId>{first, second}));
}

TEST_F(ReaderWriterTest, AMatchParksFoundIdsUntilItsWriteFillsTheHoles) {
  auto file = Create("file", QorDataStructs::IfJolvBase);
  const std::vector<QorRecordId> known = Known({1, 2});
  const DedupedFilesBatch batch = MakeDedupedFilesBatch({1, 9, 2, 10});
  const DedupedFilesChunks chunks = DedupedFilesRun(0, 4);
  const auto match = file->MatchKeysIncRefs(DedupedFilesMatch(session_, batch, 7, handle_, chunks));
  EXPECT_EQ(match->RecordIds, (std::vector<QorRecordId>{known[0], {}, known[1], {}}));
  EXPECT_EQ(harness_.Store().References(known[0]), 2);

  std::string message;
  EXPECT_EQ(DedupedFilesCode([&] { file->Flush(session_, false); }, &message), QorDataStructs::QorDedupedFileBadTxn);
  EXPECT_NE(message.find("Flush of deduped file file requested, however there are unfinished transactions."),
            std::string::npos);
  // A second match of the parked id asks nothing and changes no count.
  const uint64_t queries = harness_.Store().KeyQueries();
  EXPECT_EQ(DedupedFilesCode([&] { file->MatchKeysIncRefs(DedupedFilesMatch(session_, batch, 7, handle_, chunks)); }),
            QorDataStructs::QorDedupedFileBadTxn);
  EXPECT_EQ(harness_.Store().KeyQueries(), queries);
  EXPECT_EQ(harness_.Store().References(known[0]), 2);
  // A write that does not carry exactly the missing records writes nothing.
  const DedupedFilesBatch three = MakeDedupedFilesBatch({9, 10, 11});
  EXPECT_EQ(DedupedFilesCode([&] { file->WriteRawData(DedupedFilesWrite(session_, three, 7, handle_, chunks)); }),
            QorDataStructs::QorDedupedFileBadTxn);
  EXPECT_EQ(harness_.Store().RecordCount(), 2u);

  const std::vector<QorRecordId> written = WriteAll(*file, MakeDedupedFilesBatch({9, 10}), chunks, 7);
  file->Flush(session_, false);
  EXPECT_EQ(Base(file).ReadRecordIds(4, 1, chunks.data()),
            (std::vector<QorRecordId>{known[0], written[0], known[1], written[1]}));
}

TEST_F(ReaderWriterTest, MatchesStoreAtOnceWhenAllKeysAreKnownAndParkNothingWhenNone) {
  auto file = Create("file", QorDataStructs::IfJolvIncremental);
  const std::vector<QorRecordId> known = Known({1, 2});
  const DedupedFilesChunks chunks = DedupedFilesRun(3, 2);
  file->MatchKeysIncRefs(DedupedFilesMatch(session_, MakeDedupedFilesBatch({1, 2}), 1, handle_, chunks));
  EXPECT_NO_THROW(file->Flush(session_, false));
  EXPECT_EQ(Base(file).ReadRecordIds(2, 1, chunks.data()), known);

  const DedupedFilesBatch unknown = MakeDedupedFilesBatch({5, 6});
  const auto match = file->MatchKeysIncRefs(DedupedFilesMatch(session_, unknown, 2, handle_, chunks));
  EXPECT_EQ(match->RecordIds, std::vector<QorRecordId>(2));
  EXPECT_NO_THROW(file->Flush(session_, false));
  const std::vector<QorRecordId> written = WriteAll(*file, unknown, chunks, 2);
  EXPECT_EQ(Base(file).ReadRecordIds(2, 1, chunks.data()), written);
}

TEST_F(ReaderWriterTest, AWriteThatStoresNothingGivesItsReferencesBack) {
  auto file = Create("file", QorDataStructs::IfJolvBase);
  const std::vector<QorRecordId> known = Known({1});
  const DedupedFilesChunks chunks = DedupedFilesRun(0, 3);
  file->MatchKeysIncRefs(DedupedFilesMatch(session_, MakeDedupedFilesBatch({1, 2, 3}), 4, handle_, chunks));
  const DedupedFilesBatch missing = MakeDedupedFilesBatch({2, 3});

  // One record fails: the other one is written, then given back.
  harness_.Store().FailingKeys = {3};
  auto result = file->WriteRawData(DedupedFilesWrite(session_, missing, 4, handle_, chunks));
  EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorGenericError));
  EXPECT_EQ(result->RecordIds, std::vector<QorRecordId>(2));
  EXPECT_EQ(harness_.Store().TotalReferences(), 2);  // the known record: its owner and the parked match
  // The whole batch fails.
  harness_.Store().FailingKeys.clear();
  harness_.Store().WriteFailure = QorDataStructs::QorDatastoreDoesNotExist;
  result = file->WriteRawData(DedupedFilesWrite(session_, missing, 4, handle_, chunks));
  EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorDatastoreDoesNotExist));
  EXPECT_EQ(DedupedFilesCode([&] { file->Flush(session_, false); }), QorDataStructs::QorDedupedFileBadTxn);

  // The index write fails: the records go back, the transaction stays.
  harness_.Store().WriteFailure = QorDataStructs::QorNoError;
  harness_.Files().InjectFault({QorTest::FileFault::Write, "deduped/file"});
  EXPECT_NE(DedupedFilesCode([&] { file->WriteRawData(DedupedFilesWrite(session_, missing, 4, handle_, chunks)); }),
            0u);
  EXPECT_EQ(harness_.Store().TotalReferences(), 2);

  const std::vector<QorRecordId> written = WriteAll(*file, missing, chunks, 4);
  file->Flush(session_, false);
  EXPECT_EQ(Base(file).ReadRecordIds(3, 1, chunks.data()),
            (std::vector<QorRecordId>{known[0], written[0], written[1]}));
  EXPECT_EQ(harness_.Store().TotalReferences(), 4);
}

TEST_F(ReaderWriterTest, AMatchWhoseIdsCannotBeStoredGivesItsReferencesBack) {
  auto file = Create("file", QorDataStructs::IfJolvBase);
  Known({1, 2});
  harness_.Files().InjectFault({QorTest::FileFault::Write, "deduped/file"});
  EXPECT_NE(DedupedFilesCode([&] {
              file->MatchKeysIncRefs(
                  DedupedFilesMatch(session_, MakeDedupedFilesBatch({1, 2}), 1, handle_, DedupedFilesRun(0, 2)));
            }),
            0u);
  EXPECT_EQ(harness_.Store().TotalReferences(), 2);
  EXPECT_NO_THROW(file->Flush(session_, false));
}

// An index write that fails after part of its bytes landed may leave the new
// id in a position the deletion gives back. The old content goes back before
// the new reference does; when it cannot, the reference stays (a leak): never
// may the deletion give back a record whose reference already went back.
TEST_F(ReaderWriterTest, ATornIndexWriteGivesNoReferenceBackTwice) {
  struct Case {
    uint32_t format;
    uint64_t landed;  // bytes of the failing write that land: one whole id
  };
  const std::vector<Case> cases = {{QorDataStructs::IfJolvBase, 8}, {QorDataStructs::IfJolvIncremental, 16}};
  uint32_t variant = 1;
  for (const Case& c : cases) {
    for (const bool restoreFails : {false, true}) {
      SCOPED_TRACE(std::to_string(c.format) + (restoreFails ? ": the old content cannot be written back" : ""));
      const std::string name = "torn" + std::to_string(c.format) + (restoreFails ? "r" : "");
      const uint32_t sharedVariant = variant++;
      const QorRecordId shared = Known({sharedVariant})[0];
      auto file = Create(name, c.format, 4);
      const QorRecordId old = WriteAll(*file, MakeDedupedFilesBatch({variant++}), DedupedFilesRun(1, 1))[0];
      QorTest::FaultRule torn{QorTest::FileFault::Write, "deduped/" + name};
      torn.tornBytes = c.landed;
      torn.times = restoreFails ? 2 : 1;
      harness_.Files().InjectFault(torn);
      EXPECT_NE(DedupedFilesCode([&] {
                  file->MatchKeysIncRefs(DedupedFilesMatch(session_, MakeDedupedFilesBatch({sharedVariant}), 2, handle_,
                                                           DedupedFilesRun(1, 1)));
                }),
                0u);
      harness_.Files().ClearFaults();
      file->Flush(session_, true);
      file->Delete(session_);
      file.reset();
      if (restoreFails) {
        EXPECT_GE(harness_.Store().References(shared), 1) << "the other owner's record lost its reference";
      } else {
        EXPECT_EQ(harness_.Store().References(shared), 1);
        EXPECT_EQ(harness_.Store().References(old), 0) << "the rewritten position's record leaked";
      }
    }
  }
}

// A format-1 index write torn inside an id, whose put-back fails too, leaves
// the position holding the first bytes of the new id and the last of the old:
// with both in one datastore, that names another record there, another
// owner's. The write failed, so the position keeps its old record: reads
// find it, and the deletion gives it back, whether the file is deleted as it
// is or opened again after its flush; the mix is never taken for a record.
// Until the old id is back in the index, nothing else is written there (no
// header may count the mix); once it is, a rewrite of the position stands.
TEST_F(ReaderWriterTest, AnIdTornInHalfNamesNoRecordOfAnotherOwner) {
  // Record indexes 1 to 300 of one datastore, each held by another owner.
  std::vector<uint32_t> variants;
  for (uint32_t v = 1; v <= 300; ++v) variants.push_back(v);
  const std::vector<QorRecordId> known = Known(variants);
  const auto recordIndex = [](const QorRecordId& id) { return (id.Record >> 40) & 0xFFFF; };
  enum class Then { Delete, Reopen, FailWhileOwed, Rewrite };
  struct Case {
    const char* what;
    Then then;
  };
  const std::vector<Case> cases = {
      {"deleted as it is", Then::Delete},
      {"opened again after the flush", Then::Reopen},
      {"a write and a flush fail while the old id cannot be written back", Then::FailWhileOwed},
      {"the position rewritten once the old id is back", Then::Rewrite},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    // The old id's index is 0x01xx, the new one's 0x00yy: six bytes of the
    // new id over the old make index 0x01yy, of the same datastore.
    const QorRecordId old = known[265 + k];
    const QorRecordId fresh = known[2 + k];
    const QorRecordId mix = TornId(fresh, old);
    ASSERT_EQ(recordIndex(mix), 0x100 + recordIndex(fresh));
    ASSERT_EQ(harness_.Store().References(mix), 1) << "the mix names no record: the case shows nothing";

    const std::string name = "half" + std::to_string(k);
    auto file = Create(name, QorDataStructs::IfJolvBase, 4);
    const DedupedFilesChunks position = DedupedFilesRun(1, 1);
    ASSERT_EQ(WriteAll(*file, MakeDedupedFilesBatch({variants[265 + k]}), position)[0], old);
    // The write lands six bytes, its put-back none.
    QorTest::FaultRule torn{QorTest::FileFault::Write, "deduped/" + name};
    torn.tornBytes = 6;
    harness_.Files().InjectFault(torn);
    harness_.Files().InjectFault({QorTest::FileFault::Write, "deduped/" + name});
    EXPECT_NE(DedupedFilesCode([&] {
                file->MatchKeysIncRefs(
                    DedupedFilesMatch(session_, MakeDedupedFilesBatch({variants[2 + k]}), 2, handle_, position));
              }),
              0u);
    harness_.Files().ClearFaults();
    EXPECT_EQ(Base(file).ReadRecordIds(1, 1, position.data()), std::vector<QorRecordId>{old});

    // What the position names in the end.
    QorRecordId named = old;
    const QorRecordId other = known[100 + k];
    if (c.then == Then::FailWhileOwed) {
      harness_.Files().InjectFault({QorTest::FileFault::Write, "deduped/" + name, 0, 0});
      EXPECT_NE(DedupedFilesCode([&] {
                  file->WriteRawData(DedupedFilesWrite(session_, MakeDedupedFilesBatch({variants[100 + k]}), 3, handle_,
                                                       DedupedFilesRun(2, 1)));
                }),
                0u);
      EXPECT_EQ(harness_.Store().References(other), 1) << "the write that stored nothing kept its reference";
      EXPECT_NE(DedupedFilesCode([&] { file->Flush(session_, false); }), 0u);
      EXPECT_EQ(DiskHeader(name).BlockCount, 0u) << "a header counts the position whose old id is not back";
      harness_.Files().ClearFaults();
    } else if (c.then == Then::Rewrite) {
      named = other;
      ASSERT_EQ(WriteAll(*file, MakeDedupedFilesBatch({variants[100 + k]}), position, 3)[0], other);
      EXPECT_EQ(Base(file).ReadRecordIds(1, 1, position.data()), std::vector<QorRecordId>{other});
    }

    file->Flush(session_, true);
    if (c.then != Then::Delete) {
      file.reset();
      file = Open(name);
      EXPECT_EQ(Base(file).ReadRecordIds(1, 1, position.data()), std::vector<QorRecordId>{named});
    }
    file->Delete(session_);
    file.reset();
    EXPECT_EQ(harness_.Store().References(mix), 1) << "another owner's record lost its reference";
    EXPECT_EQ(harness_.Store().References(old), 1) << "the file's reference of its old record stayed";
    EXPECT_EQ(harness_.Store().References(other), 1);
    // The match's reference may have stayed with the index: a leak at most.
    EXPECT_GE(harness_.Store().References(fresh), 1);
  }
}

// The id of a rewritten position the header counts already is written at the
// flush, over the id the last flush stored. When that write fails after six
// of its bytes landed, the flush fails, and the file may then be closed
// without another flush: the header on disk still counts the position, so it
// must hold a whole id, the old one or the new one, never a mix of the two
// that names another owner's record. When the old id cannot be written back
// either, it is written back before anything else reaches the index, or at
// the latest when the file is closed.
TEST_F(ReaderWriterTest, AFlushWhoseIdWriteTearsLeavesAWholeIdWhereTheHeaderCounts) {
  std::vector<uint32_t> variants;
  for (uint32_t v = 1; v <= 300; ++v) variants.push_back(v);
  const std::vector<QorRecordId> known = Known(variants);
  struct Case {
    const char* what;
    bool putBackFails;
    bool writeElsewhere;  // before the close
  };
  const std::vector<Case> cases = {
      {"closed at once", false, false},
      {"the old id cannot be written back, then a write elsewhere", true, true},
      {"the old id cannot be written back, then closed at once", true, false},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const QorRecordId old = known[265 + k];
    const QorRecordId fresh = known[2 + k];
    const QorRecordId mix = TornId(fresh, old);
    ASSERT_EQ(harness_.Store().References(mix), 1) << "the mix names no record: the case shows nothing";

    const std::string name = "flushed" + std::to_string(k);
    auto file = Create(name, QorDataStructs::IfJolvBase, 4);
    const DedupedFilesChunks position = DedupedFilesRun(1, 1);
    ASSERT_EQ(WriteAll(*file, MakeDedupedFilesBatch({variants[265 + k]}), position, 1)[0], old);
    file->Flush(session_, false);
    ASSERT_EQ(WriteAll(*file, MakeDedupedFilesBatch({variants[2 + k]}), position, 2)[0], fresh);
    QorTest::FaultRule torn{QorTest::FileFault::Write, "deduped/" + name};
    torn.tornBytes = 6;
    harness_.Files().InjectFault(torn);
    if (c.putBackFails) harness_.Files().InjectFault({QorTest::FileFault::Write, "deduped/" + name});
    EXPECT_NE(DedupedFilesCode([&] { file->Flush(session_, false); }), 0u);
    harness_.Files().ClearFaults();
    EXPECT_EQ(Base(file).ReadRecordIds(1, 1, position.data()), std::vector<QorRecordId>{fresh});
    if (c.writeElsewhere) WriteAll(*file, MakeDedupedFilesBatch({variants[100 + k]}), DedupedFilesRun(3, 1), 3);
    file.reset();

    auto opened = Open(name);
    const QorRecordId named = Base(opened).ReadRecordIds(1, 1, position.data())[0];
    EXPECT_TRUE(named == old || named == fresh) << std::hex << named.Record;
    opened->Delete(session_);
    opened.reset();
    if (c.putBackFails) {
      EXPECT_EQ(named, old);
    }
    EXPECT_EQ(harness_.Store().References(mix), 1) << "another owner's record lost its reference";
    // One of the two went back once; the other stays (a leak at most).
    EXPECT_EQ(harness_.Store().References(old) + harness_.Store().References(fresh), 3);
  }
}

// A parked transaction's write whose index write fails after its first id
// landed, and whose put-back fails too: the index may name the match's id and
// the write's, so their references stay (a leak) and the transaction ends,
// leaving nothing an abandon, a flush or the deletion could give back a
// second time. In both reference modes of the match.
TEST_F(ReaderWriterTest, AParkedWriteWhoseIndexCannotBePutBackKeepsItsReferencesAndEnds) {
  uint32_t variant = 0;
  for (const int32_t mode : {QorCore::IDedupeDataWriter::InlineWithKeys, QorCore::IDedupeDataWriter::RefCountLogs}) {
    SCOPED_TRACE(mode);
    const std::string name = "parked" + std::to_string(mode);
    const uint32_t first = ++variant;
    const QorRecordId shared = Known({first})[0];
    auto file = Create(name, QorDataStructs::IfJolvBase, 4);
    const DedupedFilesChunks chunks = DedupedFilesRun(0, 3);
    const std::vector<QorRecordId> old =
        WriteAll(*file, MakeDedupedFilesBatch({variant + 1, variant + 2, variant + 3}), chunks, 1);
    variant += 3;
    const uint32_t second = ++variant, third = ++variant;
    const auto match = file->MatchKeysIncRefs(
        DedupedFilesMatch(session_, MakeDedupedFilesBatch({first, second, third}), 4, handle_, chunks, mode));
    ASSERT_EQ(match->RecordIds, (std::vector<QorRecordId>{shared, {}, {}}));

    // The write lands the first id (the parked one), its put-back nothing.
    QorTest::FaultRule torn{QorTest::FileFault::Write, "deduped/" + name};
    torn.tornBytes = 8;
    harness_.Files().InjectFault(torn);
    harness_.Files().InjectFault({QorTest::FileFault::Write, "deduped/" + name});
    EXPECT_NE(
        DedupedFilesCode([&] {
          file->WriteRawData(DedupedFilesWrite(session_, MakeDedupedFilesBatch({second, third}), 4, handle_, chunks));
        }),
        0u);
    harness_.Files().ClearFaults();
    harness_.Store().ApplyLogged();
    // Another owner takes the records the write made: a second release by
    // this file would show on them.
    const std::vector<QorRecordId> made = Known({second, third});
    EXPECT_EQ(harness_.Store().References(shared), 2) << "the match's reference went back";
    EXPECT_EQ(harness_.Store().References(made[0]), 2) << "the write's reference went back";
    EXPECT_EQ(harness_.Store().References(made[1]), 2) << "the write's reference went back";

    // Ended: nothing is parked under the transaction any more.
    file->AbandonTransactions();
    harness_.Store().ApplyLogged();
    EXPECT_EQ(harness_.Store().References(shared), 2) << "the abandon gave the parked id back";
    EXPECT_EQ(DedupedFilesCode([&] { file->Flush(session_, true); }), 0u);
    file->Delete(session_);
    file.reset();
    harness_.Store().ApplyLogged();
    for (const QorRecordId& id : {shared, made[0], made[1]}) {
      EXPECT_GE(harness_.Store().References(id), 1) << "another owner's record lost its reference";
    }
    for (const QorRecordId& id : old) EXPECT_LE(harness_.Store().References(id), 1);
  }
}

// The dedupe cache adds a reference to each record it finds pending for the
// session while it answers; when the lookup then fails (ids of two record
// types, references of the others that cannot be added), the match stores
// nothing, so exactly those references go back and no other.
TEST_F(ReaderWriterTest, AMatchWhoseLookupFailsGivesBackWhatTheAskReferenced) {
  for (const uint32_t format : {QorDataStructs::IfJolvBase, QorDataStructs::IfJolvIncremental}) {
    SCOPED_TRACE(format);
    DedupedFilesHarness harness;
    auto file = ReaderWriterFactory(harness.RecordServices(), harness.Root())
                    .CreateReaderWriter("file", DedupedFileInfo::Request(format, 64, 0, 16));
    const DedupedFilesBatch stored = MakeDedupedFilesBatch({1, 2});
    std::vector<QorRecordId> known;
    std::vector<QorErrorCodes> errors;
    QorErrorCodes overall = QorDataStructs::QorNoError;
    harness.Store().WriteRawRecords(session_, stored.Data.data(), stored.Metadata.data(), known, 2, overall, errors,
                                    false, true, 0);
    harness.Store().PendingKeys = {1};
    harness.Store().AskFailure = QorDataStructs::QorInvalidOperation;

    const DedupedFilesChunks chunks = DedupedFilesRun(0, 3);
    EXPECT_EQ(
        DedupedFilesCode([&] {
          file->MatchKeysIncRefs(DedupedFilesMatch(session_, MakeDedupedFilesBatch({1, 2, 9}), 3, handle_, chunks));
        }),
        QorDataStructs::QorInvalidOperation);
    EXPECT_EQ(harness.Store().References(known[0]), 1) << "the pending record's reference leaked";
    EXPECT_EQ(harness.Store().References(known[1]), 1);

    // Nothing waits under the transaction: the same match runs again.
    harness.Store().AskFailure = QorDataStructs::QorNoError;
    const auto match =
        file->MatchKeysIncRefs(DedupedFilesMatch(session_, MakeDedupedFilesBatch({1, 2, 9}), 3, handle_, chunks));
    EXPECT_EQ(match->Errors[0], QorDataStructs::QorRecordInPendingCache);
    EXPECT_EQ(harness.Store().References(known[0]), 2);
    EXPECT_EQ(harness.Store().References(known[1]), 2);
  }
}

TEST_F(ReaderWriterTest, ARewrittenPositionGivesItsOldRecordBackAtTheNextFlush) {
  auto file = Create("file", QorDataStructs::IfJolvBase);
  const std::vector<QorRecordId> first = WriteAll(*file, MakeDedupedFilesBatch({1, 2}), DedupedFilesRun(0, 2), 1);
  const std::vector<QorRecordId> second = WriteAll(*file, MakeDedupedFilesBatch({3}), DedupedFilesRun(1, 1), 2);
  // The new record may not be durable before the flush: the old one is kept.
  EXPECT_EQ(harness_.Store().References(first[1]), 1);
  // A flush of another session commits none of this file's records.
  file->Flush(DedupedFilesSession(9), false);
  EXPECT_EQ(harness_.Store().References(first[1]), 1);
  // A failed flush keeps it for the next one.
  EXPECT_NE(harness_.FlushWithFailingCommit(*file, session_), 0u);
  EXPECT_EQ(harness_.Store().References(first[1]), 1);
  file->Flush(session_, false);
  EXPECT_EQ(harness_.Store().References(first[1]), 0);
  EXPECT_EQ(harness_.Store().References(first[0]), 1);
  EXPECT_EQ(harness_.Store().References(second[0]), 1);
  // The same record again at its own position keeps one reference.
  WriteAll(*file, MakeDedupedFilesBatch({3}), DedupedFilesRun(1, 1), 3);
  EXPECT_EQ(harness_.Store().References(second[0]), 2);
  file->Flush(session_, true);
  EXPECT_EQ(harness_.Store().References(second[0]), 1);
}

TEST_F(ReaderWriterTest, OpenedFilesAreReadOnly) {
  auto file = Create("file", QorDataStructs::IfJolvBase);
  WriteAll(*file, MakeDedupedFilesBatch({1}), DedupedFilesRun(0, 1));
  file->Flush(session_, true);
  file.reset();

  auto opened = Open("file");
  ASSERT_TRUE(opened->IsReadOnly());
  const DedupedFilesBatch batch = MakeDedupedFilesBatch({2});
  std::string message;
  EXPECT_EQ(
      DedupedFilesCode(
          [&] { opened->MatchKeysIncRefs(DedupedFilesMatch(session_, batch, 1, handle_, DedupedFilesRun(0, 1))); },
          &message),
      QorDataStructs::QorDedupedFileReadOnly);
  EXPECT_NE(message.find("Deduped file file has been opened read-only"), std::string::npos);
  EXPECT_EQ(DedupedFilesCode(
                [&] { opened->WriteRawData(DedupedFilesWrite(session_, batch, 1, handle_, DedupedFilesRun(0, 1))); }),
            QorDataStructs::QorDedupedFileReadOnly);
  EXPECT_EQ(DedupedFilesCode([&] { opened->Flush(session_, false); }, &message),
            QorDataStructs::QorDedupedFileReadOnly);
  EXPECT_NE(message.find("Deduped file file is opened for reading, flush is not allowed."), std::string::npos);
  EXPECT_EQ(opened->GetInfo().BlockCount, 1u);
  EXPECT_EQ(opened->GetInfo().Handle, -1);
}

TEST_F(ReaderWriterTest, AFileWhoseMagicIsOtherStillOpensByItsFormat) {
  Create("file", QorDataStructs::IfJolvBase).reset();
  {
    std::fstream stream(harness_.PathOf("file"), std::ios::in | std::ios::out | std::ios::binary);
    stream.write("XXXXXXXX", 8);
  }
  EXPECT_TRUE(Open("file")->IsReadOnly());
  // A header that names no format opens nothing.
  {
    std::fstream stream(harness_.PathOf("file"), std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(8);
    const uint32_t directory = 5;
    stream.write(reinterpret_cast<const char*>(&directory), 4);
  }
  EXPECT_EQ(DedupedFilesCode([&] { Open("file"); }), QorDataStructs::QorInvalidOperation);
}

TEST_F(ReaderWriterTest, ReadsFillTheBufferBackToBackAndNeverPassIt) {
  auto file = Create("file", QorDataStructs::IfJolvBase);
  DedupedFilesBatch batch = MakeDedupedFilesBatch({1}, 100);
  const DedupedFilesBatch small = MakeDedupedFilesBatch({2, 3}, 40);
  batch.Data.insert(batch.Data.end(), small.Data.begin(), small.Data.end());
  batch.Metadata.insert(batch.Metadata.end(), small.Metadata.begin(), small.Metadata.end());
  batch.Keys.insert(batch.Keys.end(), small.Keys.begin(), small.Keys.end());
  WriteAll(*file, batch, {{0, 2, 0, 0}, {3, 1, 0, 0}});

  std::vector<uint8_t> buffer;
  const auto read = file->ReadRawData(DedupedFilesRead(session_, 64, 4, buffer, handle_, DedupedFilesRun(0, 4)));
  EXPECT_EQ(read->Errors, (std::vector<QorErrorCodes>{QorDataStructs::QorInvalidParameter, QorDataStructs::QorNoError,
                                                      QorDataStructs::QorNoRecord, QorDataStructs::QorNoError}));
  EXPECT_EQ(read->TotalBytesRead, 80u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 40), small.RecordBytes(0));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 40, buffer.begin() + 80), small.RecordBytes(1));
  EXPECT_EQ(read->Metadata[3].Key, small.Keys[1]);
  EXPECT_EQ(read->Buffer, buffer.data());
}

TEST_F(ReaderWriterTest, DeleteReleasesEveryRecordInBatchesAndRemovesTheFile) {
  QorTest::LogCapture logs;
  auto file = Create("dir\\big", QorDataStructs::IfJolvIncremental, 10000);
  const std::vector<QorRecordId> ids =
      WriteAll(*file, MakeDedupedFilesBatch(DedupedFilesVariants(1, 10000), 8), DedupedFilesRun(0, 10000));
  file->Flush(session_, true);
  file.reset();
  harness_.Store().FailingReleases[ids[17].Record] = QorDataStructs::QorDatastoreDoesNotExist;

  auto opened = Open("dir\\big");
  opened->Delete(session_);
  EXPECT_EQ(harness_.Store().ReleaseBatches(), (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(harness_.Store().TotalReferences(), 1);
  EXPECT_FALSE(std::filesystem::exists(harness_.PathOf("dir\\big")));
  const std::string expected = "Failed to delete some records while deleting deduped file:dir\\big record id " +
                               std::to_string(ids[17].Record) + " error code 56\n";
  const auto texts = logs.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end());
}

TEST_F(ReaderWriterTest, DeleteSkipsPositionsNeverWritten) {
  auto file = Create("sparse", QorDataStructs::IfJolvBase);
  WriteAll(*file, MakeDedupedFilesBatch({1, 2}), {{0, 1, 0, 0}, {5, 1, 0, 0}});
  file->Flush(session_, true);
  file.reset();
  Open("sparse")->Delete(session_);
  EXPECT_EQ(harness_.Store().ReleaseBatches(), (std::vector<size_t>{2}));
  EXPECT_EQ(harness_.Store().TotalReferences(), 0);
}

// The header's block count is read from storage: a damaged one that claims
// more than the index file holds must neither make reads past the file's end
// answer entries nor drive a deletion through steps with nothing to release.
TEST_F(ReaderWriterTest, AHeaderClaimingMoreEntriesThanTheIndexHoldsIsBoundByTheIndex) {
  for (const uint32_t format : {QorDataStructs::IfJolvBase, QorDataStructs::IfJolvIncremental}) {
    SCOPED_TRACE(format);
    const std::string name = "claims" + std::to_string(format);
    auto file = Create(name, format);
    WriteAll(*file, MakeDedupedFilesBatch({1, 2}), {{0, 1, 0, 0}, {5, 1, 0, 0}});
    file->Flush(session_, true);
    file.reset();
    {
      std::fstream stream(harness_.PathOf(name), std::ios::in | std::ios::out | std::ios::binary);
      const uint64_t claimed = std::numeric_limits<uint64_t>::max();
      stream.seekp(56);
      stream.write(reinterpret_cast<const char*>(&claimed), sizeof(claimed));
      ASSERT_TRUE(stream.good());
    }
    auto opened = Open(name);
    ASSERT_TRUE(Base(opened).ReadRecordIdRange(16, 8).empty());
    opened->Delete(session_);
    EXPECT_FALSE(std::filesystem::exists(harness_.PathOf(name)));
    EXPECT_EQ(harness_.Store().TotalReferences(), 0);
  }
}

TEST_F(ReaderWriterTest, ADeletionCutAtAnyStageReleasesEveryReferenceExactlyOnce) {
  using Stage = FakeRecordStore::RecordedStage;
  auto& store = harness_.Store();
  const std::string folder = harness_.Root() + "/.stortmp";
  uint32_t base = 0;
  // 5,000 positions over 2,500 records (each twice) in three datastores: two
  // batches, the first over all three, the second over two. The first two
  // records are held by another owner too.
  for (const Stage stage : {Stage::Begun, Stage::CountsWritten, Stage::Applied}) {
    for (int hit = 1; hit <= 4; ++hit) {
      SCOPED_TRACE(testing::Message() << "stage " << static_cast<int>(stage) << " hit " << hit);
      std::vector<uint32_t> variants(5000);
      for (uint32_t i = 0; i < 5000; ++i) variants[i] = base + i % 2500 + 1;
      const std::vector<QorRecordId> shared = Known({base + 1, base + 2});
      auto file = Create("f" + std::to_string(base), QorDataStructs::IfJolvBase, 5000);
      const std::vector<QorRecordId> ids =
          WriteAll(*file, MakeDedupedFilesBatch(variants, 8), DedupedFilesRun(0, 5000));
      file->Flush(session_, true);
      file->MarkForDeletion(session_);
      const std::string name = file->GetName();
      base += 3000;

      int seen = 0;
      store.OnRecordedStage = [&](Stage at, uint64_t) {
        if (at == stage && ++seen == hit) throw FakeRecordStore::FakeCrash{};
      };
      EXPECT_THROW(file->Delete(session_), FakeRecordStore::FakeCrash);
      store.OnRecordedStage = nullptr;
      file.reset();

      // The next start: interrupted changes first, then the deletion again.
      QorCore::DedupedFileIo::ReleaseJournal::FinishInterrupted(harness_.Files(), folder, store);
      Open(name)->Delete(session_);
      EXPECT_EQ(store.References(shared[0]), 1);
      EXPECT_EQ(store.References(shared[1]), 1);
      int64_t left = 0;
      std::set<uint64_t> distinct;
      for (const QorRecordId& id : ids) distinct.insert(id.Record);
      for (const uint64_t id : distinct) left += store.References(QorRecordId{id});
      EXPECT_EQ(distinct.size(), 2500u);
      EXPECT_EQ(left, 2);
      EXPECT_FALSE(std::filesystem::exists(harness_.PathOf(name)));
      EXPECT_FALSE(std::filesystem::exists(harness_.PathOf(name + ".release")));
    }
  }
}

TEST_F(ReaderWriterTest, AFailedBatchKeepsTheFileAndItsJournalForALaterRun) {
  // Held elsewhere too: a second release would show.
  Known(DedupedFilesVariants(1, 3000));
  auto file = Create("kept", QorDataStructs::IfJolvIncremental, 3000);
  const std::vector<QorRecordId> ids =
      WriteAll(*file, MakeDedupedFilesBatch(DedupedFilesVariants(1, 3000), 8), DedupedFilesRun(0, 3000));
  file->Flush(session_, true);
  file.reset();
  harness_.Store().FailingReleases[ids[2500].Record] = QorDataStructs::QorFilesystemError;
  EXPECT_EQ(DedupedFilesCode([&] { Open("kept")->Delete(session_); }), QorDataStructs::QorFilesystemError);
  EXPECT_TRUE(std::filesystem::exists(harness_.PathOf("kept")));
  EXPECT_TRUE(std::filesystem::exists(harness_.PathOf("kept.release")));
  EXPECT_EQ(harness_.Store().References(ids[0]), 1);
  EXPECT_EQ(harness_.Store().References(ids[2500]), 2);

  // The datastores that were changed are not changed again.
  harness_.Store().FailingReleases.clear();
  Open("kept")->Delete(session_);
  EXPECT_EQ(harness_.Store().TotalReferences(), 3000);
  for (const size_t i : {size_t{0}, size_t{1500}, size_t{2500}}) EXPECT_EQ(harness_.Store().References(ids[i]), 1);
  EXPECT_FALSE(std::filesystem::exists(harness_.PathOf("kept")));
  EXPECT_FALSE(std::filesystem::exists(harness_.PathOf("kept.release")));
}

// Until a flush has made the new record and the index naming it durable, a
// power loss may leave the old record at the position: it keeps its
// reference through failed flushes and the crash.
TEST_F(ReaderWriterTest, ARewriteKeepsItsOldRecordUntilAFlushMakesTheNewOneDurable) {
  auto file = Create("rewritten", QorDataStructs::IfJolvBase, 4);
  const std::vector<QorRecordId> first = WriteAll(*file, MakeDedupedFilesBatch({1}), DedupedFilesRun(2, 1), 1);
  file->Flush(session_, true);
  WriteAll(*file, MakeDedupedFilesBatch({2}), DedupedFilesRun(2, 1), 2);
  EXPECT_EQ(harness_.Store().References(first[0]), 1);

  // The records' commit fails, then the index's sync.
  EXPECT_NE(harness_.FlushWithFailingCommit(*file, session_), 0u);
  EXPECT_EQ(harness_.Store().References(first[0]), 1);
  harness_.Files().InjectFault({QorTest::FileFault::Flush, "rewritten"});
  EXPECT_NE(DedupedFilesCode([&] { file->Flush(session_, false); }), 0u);
  EXPECT_EQ(harness_.Store().References(first[0]), 1);

  harness_.Files().SimulateCrash();
  file.reset();
  EXPECT_EQ(harness_.Store().References(first[0]), 1);
  EXPECT_EQ(ReaderWriterAt<uint64_t>(harness_.FileBytes("rewritten"), 65 + 2 * 8), first[0].Record);
}

// A match in log mode adds its reference to the session's ref-count log, not
// yet to the record's count. When a rewrite of that position gives the
// record back at the next flush, the log must be applied first: released
// inline before it, the count of a record another file holds drops to 0 and
// the record is erased under that file. Whatever mode the rewrite itself
// ran in (the server may switch modes while a session runs).
TEST_F(ReaderWriterTest, ARewrittenPositionMatchedInLogModeGoesBackOnlyAfterTheSessionsLogs) {
  for (const int32_t rewriteMode :
       {QorCore::IDedupeDataWriter::RefCountLogs, QorCore::IDedupeDataWriter::InlineWithKeys}) {
    SCOPED_TRACE(rewriteMode);
    DedupedFilesHarness harness;
    harness.Store().EraseAtZero = true;
    harness.Logs().OnFlush = [&](const boost::uuids::uuid&) { harness.Store().ApplyLogged(); };
    // Another file's record, one counted reference.
    const DedupedFilesBatch shared = MakeDedupedFilesBatch({1});
    std::vector<QorRecordId> held;
    std::vector<QorErrorCodes> errors;
    QorErrorCodes overall = QorDataStructs::QorNoError;
    harness.Store().WriteRawRecords(session_, shared.Data.data(), shared.Metadata.data(), held, 1, overall, errors,
                                    false, true, 0);
    ASSERT_EQ(harness.Store().References(held.at(0)), 1);

    auto file = ReaderWriterFactory(harness.RecordServices(), harness.Root())
                    .CreateReaderWriter("logged", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 64, 0, 4));
    const DedupedFilesChunks position = DedupedFilesRun(2, 1);
    const auto matched = file->MatchKeysIncRefs(
        DedupedFilesMatch(session_, shared, 1, handle_, position, QorCore::IDedupeDataWriter::RefCountLogs));
    ASSERT_EQ(matched->RecordIds, held);
    const DedupedFilesBatch rewrite = MakeDedupedFilesBatch({2});
    auto item = DedupedFilesWrite(session_, rewrite, 2, handle_, position);
    item->RefCountMode = rewriteMode;
    ASSERT_EQ(file->WriteRawData(item)->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
    file->Flush(session_, true);

    harness.Store().ApplyLogged();
    EXPECT_EQ(harness.Store().References(held[0]), 1) << "the other file's record lost its reference";
  }
}

// A matched record's raised count is durable only once the session's flush
// commits it, but the system may write the index's pages back at any time
// before (and the local file syncs itself before every read, as the next
// rewrite's read of the ids it replaces). A deletion after a power loss
// gives back what the index on disk names up to the header's count: it must
// give back no reference the file did not hold, or another file holding the
// same record loses it.
TEST_F(ReaderWriterTest, AnIndexWrittenBackBeforeTheFlushCostsNoOtherFileItsReference) {
  struct Case {
    const char* name;
    uint32_t format;
    uint64_t position;  // of the match; the flushed file counts 4, position 2 empty
    bool laterRewrite;  // synced by a later rewrite's read instead of written back
  };
  const std::vector<Case> cases = {
      {"an empty position within the count", QorDataStructs::IfJolvBase, 2, false},
      {"a written position within the count", QorDataStructs::IfJolvBase, 1, false},
      {"a written position, synced by the next rewrite", QorDataStructs::IfJolvBase, 1, true},
      {"a position past the count", QorDataStructs::IfJolvBase, 5, false},
      {"an entry past the count", QorDataStructs::IfJolvIncremental, 1, false},
  };
  uint32_t variant = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DedupedFilesHarness harness;
    const DedupedFilesBatch sharedBatch = MakeDedupedFilesBatch({++variant});
    std::vector<QorRecordId> held;
    std::vector<QorErrorCodes> errors;
    QorErrorCodes overall = QorDataStructs::QorNoError;
    harness.Store().WriteRawRecords(session_, sharedBatch.Data.data(), sharedBatch.Metadata.data(), held, 1, overall,
                                    errors, false, true, 0);
    const QorRecordId shared = held.at(0);

    auto file = ReaderWriterFactory(harness.RecordServices(), harness.Root())
                    .CreateReaderWriter("early", DedupedFileInfo::Request(c.format, 64, 0, 8));
    const DedupedFilesBatch kept = MakeDedupedFilesBatch({variant + 1, variant + 2, variant + 3});
    variant += 3;
    const auto written =
        file->WriteRawData(DedupedFilesWrite(session_, kept, 1, handle_, {{0, 2, 0, 0}, {3, 1, 0, 0}}));
    ASSERT_EQ(written->Errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorNoError));
    file->Flush(session_, false);
    ASSERT_EQ(
        file->MatchKeysIncRefs(DedupedFilesMatch(session_, sharedBatch, 2, handle_, DedupedFilesRun(c.position, 1)))
            ->RecordIds,
        held);
    ASSERT_EQ(harness.Store().References(shared), 2);
    if (c.laterRewrite) {
      const DedupedFilesBatch rewrite = MakeDedupedFilesBatch({++variant});
      ASSERT_EQ(file->WriteRawData(DedupedFilesWrite(session_, rewrite, 3, handle_, DedupedFilesRun(3, 1)))->Errors,
                std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
    } else {
      harness.Files().WriteBack("early");
    }

    // The power goes before the session's flush: the raise is lost with it.
    harness.Files().SimulateCrash();
    harness.Store().RestoreCounts(shared.GetDatastoreId(), {{shared.GetRecordIndex(), 1}}, {});
    file.reset();
    harness.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
    ReaderWriterFactory(harness.RecordServices(), harness.Root())
        .OpenReaderWriter("early", DedupedFilesCaller(1), 2)
        ->Delete(session_);
    EXPECT_EQ(harness.Store().References(shared), 1) << "the other file lost its reference";
    // What the flush made durable goes back.
    EXPECT_EQ(harness.Store().References(written->RecordIds[0]), 0);
  }
}

// A format-1 rewrite of positions the last flush counted keeps their new
// ids out of the index until the next flush, which stores them; reads and
// the rest of the write (positions past the count, in place) see them at
// once.
TEST_F(ReaderWriterTest, RewrittenIdsKeptBackUntilTheFlushAreReadAndThenStored) {
  auto file = Create("kept", QorDataStructs::IfJolvBase, 4);
  const std::vector<QorRecordId> first = WriteAll(*file, MakeDedupedFilesBatch({1, 2}), DedupedFilesRun(0, 2), 1);
  file->Flush(session_, false);
  const std::vector<QorRecordId> second = WriteAll(*file, MakeDedupedFilesBatch({3, 4, 5}), DedupedFilesRun(1, 3), 2);
  const std::vector<QorRecordId> expected = {first[0], second[0], second[1], second[2]};
  EXPECT_EQ(Base(file).ReadRecordIdRange(0, 4), expected);
  EXPECT_EQ(ReaderWriterAt<uint64_t>(harness_.FileBytes("kept"), 65 + 8), first[1].Record);
  EXPECT_EQ(ReaderWriterAt<uint64_t>(harness_.FileBytes("kept"), 65 + 2 * 8), second[1].Record);
  file->Flush(session_, true);
  EXPECT_EQ(ReaderWriterAt<uint64_t>(harness_.FileBytes("kept"), 65 + 8), second[0].Record);
  EXPECT_EQ(harness_.Store().References(first[1]), 0);
  file.reset();
  auto opened = Open("kept");
  EXPECT_EQ(opened->GetInfo().BlockCount, 4u);
  EXPECT_EQ(Base(opened).ReadRecordIdRange(0, 4), expected);
}

// A write that runs while its session's flush commits the records may take
// its reference after the commit: the count the flush writes into the
// header, and the ids it makes durable, must not reach it.
TEST_F(ReaderWriterTest, AWriteDuringTheFlushIsNotCountedByIt) {
  struct Case {
    const char* name;
    uint32_t format;
    uint64_t position;  // the flushed file counts 2
  };
  const std::vector<Case> cases = {
      {"a position past the count", QorDataStructs::IfJolvBase, 3},
      {"a written position within the count", QorDataStructs::IfJolvBase, 1},
      {"an entry past the count", QorDataStructs::IfJolvIncremental, 1},
  };
  uint32_t variant = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DedupedFilesHarness harness;
    FakeRecordStore& store = harness.Store();
    const DedupedFilesBatch sharedBatch = MakeDedupedFilesBatch({++variant});
    std::vector<QorRecordId> held;
    std::vector<QorErrorCodes> errors;
    QorErrorCodes overall = QorDataStructs::QorNoError;
    store.WriteRawRecords(session_, sharedBatch.Data.data(), sharedBatch.Metadata.data(), held, 1, overall, errors,
                          false, true, 0);
    const QorRecordId shared = held.at(0);

    auto file = ReaderWriterFactory(harness.RecordServices(), harness.Root())
                    .CreateReaderWriter("racing", DedupedFileInfo::Request(c.format, 64, 0, 8));
    const DedupedFilesBatch kept = MakeDedupedFilesBatch({variant + 1, variant + 2});
    variant += 2;
    ASSERT_EQ(file->WriteRawData(DedupedFilesWrite(session_, kept, 1, handle_, DedupedFilesRun(0, 2)))->Errors,
              std::vector<QorErrorCodes>(2, QorDataStructs::QorNoError));
    file->Flush(session_, false);

    // The write finds the shared record (raising its count) once the flush
    // has begun to commit, and ends before the flush writes the header.
    std::promise<void> committing;
    std::promise<void> writeDone;
    std::shared_future<void> writeDoneFuture = writeDone.get_future().share();
    std::future<void> flushed;
    bool racing = true;
    store.OnFlush = [&](const QorRemoteCommon::WriteSession&) {
      committing.set_value();
      ASSERT_EQ(writeDoneFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    };
    store.OnWrite = [&](const QorDataStructs::QorRecordMetadata&) {
      if (!racing) return;
      racing = false;
      flushed = std::async(std::launch::async, [&] { file->Flush(session_, false); });
      ASSERT_EQ(committing.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    };
    const auto write =
        file->WriteRawData(DedupedFilesWrite(session_, sharedBatch, 2, handle_, DedupedFilesRun(c.position, 1)));
    writeDone.set_value();
    flushed.get();
    store.OnFlush = nullptr;
    store.OnWrite = nullptr;
    ASSERT_EQ(write->RecordIds, held);
    ASSERT_EQ(store.References(shared), 2);

    // The power goes before the next flush: the raise is lost with it.
    harness.Files().SimulateCrash();
    store.RestoreCounts(shared.GetDatastoreId(), {{shared.GetRecordIndex(), 1}}, {});
    file.reset();
    harness.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
    ReaderWriterFactory(harness.RecordServices(), harness.Root())
        .OpenReaderWriter("racing", DedupedFilesCaller(1), 2)
        ->Delete(session_);
    EXPECT_EQ(store.References(shared), 1) << "the other file lost its reference";
  }
}

TEST_F(ReaderWriterTest, RenamesMoveTheIndexAndMarkingMovesItToTheDeletionFolder) {
  auto file = Create("dir\\file", QorDataStructs::IfJolvBase);
  Create("taken", QorDataStructs::IfJolvBase).reset();
  const QorErrorCodes refused = static_cast<QorErrorCodes>(DedupedFilesCode([&] { file->Rename("taken", session_); }));
  EXPECT_EQ(refused, QorDataStructs::QorSimpleFileExists);
  EXPECT_EQ(file->GetName(), "dir\\file");

  file->Rename("other\\name", session_);
  EXPECT_EQ(file->GetName(), "other\\name");
  EXPECT_FALSE(std::filesystem::exists(harness_.PathOf("dir\\file")));
  EXPECT_NE(DiskHeader("other\\name").LastMetadataChangeTime, 0);

  file->MarkForDeletion(session_);
  EXPECT_TRUE(file->IsMarkedForDeletion());
  EXPECT_EQ(file->GetName().rfind(".stortmp\\unlink-name-", 0), 0u);
  EXPECT_EQ(DiskHeader(file->GetName()).DeletionMark, 1);
}

TEST_F(ReaderWriterTest, SuspendHoldsTheFileUntilResumeReopensItUnderItsName) {
  auto file = Create("dir\\file", QorDataStructs::IfJolvBase);
  file->Resume();  // nothing suspended: nothing happens
  file->Suspend();
  EXPECT_THROW(harness_.SimpleFiles().GetSimpleFileSize(harness_.PathOf("dir\\file").string()),
               QorMisc::InvalidOperationException);
  std::filesystem::rename(harness_.Root() + "/dir", harness_.Root() + "/moved");
  file->SetName("moved\\file");
  file->Resume();
  WriteAll(*file, MakeDedupedFilesBatch({1}), DedupedFilesRun(0, 1));

  // A reopen that fails still lets the file go.
  file->Suspend();
  std::filesystem::remove(harness_.PathOf("moved\\file"));
  EXPECT_ANY_THROW(file->Resume());
  auto info = std::async(std::launch::async, [&] { return file->GetInfo(); });
  EXPECT_EQ(info.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace ReaderWriterTestNames
