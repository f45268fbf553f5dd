#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/tests/PipelineTestServices.h"
#include "server/pipeline/tests/StoresThenFailsDatastore.h"
#include "tests/fakes/ParkedOperation.h"
#include "server/pipeline/writing/WriteDataBatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

namespace QorPipelineWritingTest {

using namespace QorPipelineTest;

class DataWritingServiceTest : public ::testing::Test {
 protected:
  // Datastores of 1000 bytes.
  DataWritingServiceTest() : services_(PipelineServicesOptions{1000}) {}

  PipelineServices services_;
  QorRemoteCommon::WriteSession session_ = SessionNumber(1);
};

// An item whose third record fills the first datastore goes on in a second
// one with the fourth record's data; ids come back in item order. Once its
// background commit has run, the full datastore is committed, cached and
// counted; the records left in the open one are pending.
TEST_F(DataWritingServiceTest, ItemFillingADatastoreContinuesInAnother) {
  RecordBatch batch;
  for (uint32_t i = 1; i <= 5; ++i) batch.Add(i, 334);
  std::vector<QorRecordId> ids;
  ASSERT_EQ(services_.WriteAsOneItem(batch, ids, session_), nullptr);
  ASSERT_TRUE(services_.BackgroundCommitsDone());

  ASSERT_EQ(ids.size(), 5u);
  const auto first = ids[0].GetDatastoreId();
  const auto second = ids[3].GetDatastoreId();
  EXPECT_NE(first, second);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ids[i].GetDatastoreId(), first);
    EXPECT_EQ(ids[i].GetRecordIndex(), i + 1);
  }
  EXPECT_EQ(ids[3].GetRecordIndex(), 1);
  EXPECT_EQ(ids[4].GetRecordIndex(), 2);
  EXPECT_EQ(ids[4].GetDatastoreId(), second);

  // The second datastore holds the data from the fourth record on.
  auto open = std::dynamic_pointer_cast<QorCore::IReadableDatastore>(services_.Sessions->FindActiveDatastore(second));
  ASSERT_NE(open, nullptr);
  std::vector<uint8_t> stored(334);
  open->ReadData(0, 334, stored.data());
  EXPECT_EQ(stored, RecordBatch::BytesOf(4, 334));

  EXPECT_TRUE(services_.Factory->Exists(first.ToUInt64()));
  EXPECT_TRUE(services_.MetadataCache->Has(first.ToUInt64()));
  EXPECT_EQ(services_.Registry->Names(), std::vector<std::string>{std::to_string(first.ToUInt64())});
  EXPECT_EQ(services_.Counter(QorMisc::StatisticsCounter::DatastoresCreated), 1u);
  EXPECT_EQ(services_.Counter(QorMisc::StatisticsCounter::SmallDatastoresCreated), 1u);
  EXPECT_EQ(services_.Counter(QorMisc::StatisticsCounter::WrittenDataBytes), 5u * 334);
  EXPECT_EQ(services_.PendingIds(batch, session_),
            (std::vector<QorRecordId>{QorDataStructs::gEmptyRecordId, QorDataStructs::gEmptyRecordId,
                                      QorDataStructs::gEmptyRecordId, ids[3], ids[4]}));
  EXPECT_EQ(services_.DedupeCache->KnownCount(), 3u);
}

// An item that fails in a later pass (no datastore to go on in) fails only
// the records it could not write: those of its earlier passes are stored,
// referenced and pending, so their ids reach the batch.
TEST_F(DataWritingServiceTest, RecordsWrittenBeforeAFailingPassKeepTheirIds) {
  std::atomic<int> creations{0};
  services_.Factory->SetBeforeOperation([&creations](const std::string& operation, uint64_t) {
    if (operation == "CreateActiveDatastore" && creations.fetch_add(1) == 1) {
      throw QorMisc::FilesystemException("no space left on device");
    }
  });
  RecordBatch batch;
  for (uint32_t i = 1; i <= 5; ++i) batch.Add(i, 334);
  std::vector<QorRecordId> ids;
  const auto error = services_.WriteAsOneItem(batch, ids, session_);
  services_.Factory->SetBeforeOperation(nullptr);
  ASSERT_NE(error, nullptr);
  ASSERT_TRUE(services_.BackgroundCommitsDone());

  // The first datastore committed: its keys now lead later writes to its
  // records.
  EXPECT_EQ(services_.DedupeCache->KnownCount(), 3u);
  ASSERT_EQ(ids.size(), 5u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(ids[i].IsEmpty()) << i;
    EXPECT_EQ(services_.StoredEntry(ids[i]).RefCount, 1) << i;
  }
  EXPECT_TRUE(ids[3].IsEmpty());
  EXPECT_TRUE(ids[4].IsEmpty());
}

// A pass that fails once its datastore stored records (the write itself
// throws after storing, or the extra references of a record repeated in the
// batch cannot be added) hands their ids to nobody: the reference each got
// from the store goes back, and the datastore goes to compaction once
// committed. Records of an earlier item in the same datastore, whose ids
// their caller holds, keep theirs.
TEST(DataWritingServiceFailedPassTest, RecordsOfTheFailedPassGiveBackTheirReference) {
  enum class Failure { WriteAfterStoring, ExtraReferences };
  for (const Failure failure : {Failure::WriteAfterStoring, Failure::ExtraReferences}) {
    SCOPED_TRACE(failure == Failure::WriteAfterStoring ? "write after storing" : "extra references");
    StoresThenFailsFactory* wrapper = nullptr;
    PipelineServicesOptions options{1000};
    options.WrapFactory = [&wrapper](std::shared_ptr<QorTest::FakeDatastoreFactory> fake) {
      auto wrapped = std::make_shared<StoresThenFailsFactory>(std::move(fake));
      wrapper = wrapped.get();
      return wrapped;
    };
    PipelineServices services(options);
    const QorRemoteCommon::WriteSession session = SessionNumber(1);

    RecordBatch earlier;
    earlier.Add(5, 100);
    std::vector<QorRecordId> earlierIds;
    ASSERT_EQ(services.WriteAsOneItem(earlier, earlierIds, session), nullptr);

    if (failure == Failure::WriteAfterStoring) {
      wrapper->FailWrites = true;
    } else {
      services.Factory->SetBeforeOperation([](const std::string& operation, uint64_t) {
        if (operation == "AddRecordReferences") throw QorMisc::FilesystemException("mirror write failed");
      });
    }
    // Record 1 occurs twice: one record with one extra reference.
    RecordBatch failing;
    failing.Add(1, 100);
    failing.Add(2, 100);
    failing.Add(1, 100);
    std::vector<QorRecordId> ids;
    EXPECT_NE(services.WriteAsOneItem(failing, ids, session), nullptr);
    EXPECT_EQ(ids, std::vector<QorRecordId>(3, QorDataStructs::gEmptyRecordId));
    EXPECT_EQ(services.PendingIds(failing, session), std::vector<QorRecordId>(3, QorDataStructs::gEmptyRecordId));
    wrapper->FailWrites = false;
    services.Factory->SetBeforeOperation(nullptr);

    services.Writing->Flush(session, true);
    const uint64_t datastoreId = earlierIds.at(0).GetDatastoreId().ToUInt64();
    const auto stored = services.Factory->ReadStoredMetadata(datastoreId);
    ASSERT_EQ(stored->RecordsStored.GetCount(), 3u);
    for (const auto& [index, entry] : stored->RecordsStored) {
      EXPECT_EQ(entry.Get<QorDataStructs::QorRecordRawMetadata>().RefCount,
                index == earlierIds[0].GetRecordIndex() ? 1 : 0)
          << index;
    }
    EXPECT_EQ(services.CompactionQueue->GetQueuedIds(), std::vector<uint64_t>{datastoreId});
  }
}

// The session's pending keys, which fail once armed, after the keys have
// gone in (entries inserted before a failure stay).
class PendingFailingAfterAdd final : public QorCore::IPendingDedupeCache {
 public:
  explicit PendingFailingAfterAdd(QorCore::IPendingDedupeCache& inner) : inner_(inner) {}

  std::atomic<bool> FailAdds{false};

  void FindRecordIds(const std::vector<QorRecordKey>& keys, std::vector<QorRecordId>& results,
                     const boost::uuids::uuid& sessionId) override {
    inner_.FindRecordIds(keys, results, sessionId);
  }
  void AddRecordIds(const QorRecordKey* keys, const QorRecordId* recordIds, uint64_t count,
                    const boost::uuids::uuid& sessionId) override {
    inner_.AddRecordIds(keys, recordIds, count, sessionId);
    if (FailAdds) throw std::bad_alloc();
  }
  void ExecuteUnderLock(std::function<void()> function) override { inner_.ExecuteUnderLock(std::move(function)); }
  void RemoveDatastoreRecords(const QorDataStructs::DatastoreMetadata& metadata,
                              const boost::uuids::uuid& sessionId) override {
    inner_.RemoveDatastoreRecords(metadata, sessionId);
  }
  void RemoveSession(const boost::uuids::uuid& sessionId) override { inner_.RemoveSession(sessionId); }

 private:
  QorCore::IPendingDedupeCache& inner_;
};

// Once a pass's keys are among the session's pending ones, a later write can
// find its records by key and take references to them: a failure after that
// point must not take them from the caller. Their ids reach the batch, so the
// caller holds the reference each got from the store (two for the record the
// batch holds twice).
TEST_F(DataWritingServiceTest, RecordsWhosePassFailsAfterTheirKeysWentPendingKeepTheirIds) {
  PendingFailingAfterAdd pending(*services_.Pending);
  pending.FailAdds = true;
  QorCore::DataWritingService writing(QorMisc::ExecutionQueueSize{2, QorMisc::DataWriting},
                                      QorCore::DataWritingServices{.Sessions = services_.Sessions,
                                                                   .Locks = *services_.LockClient,
                                                                   .Pending = pending,
                                                                   .MetadataCache = services_.MetadataCache.get(),
                                                                   .Statistics = nullptr});
  RecordBatch batch;
  batch.Add(1, 100);
  batch.Add(2, 100);
  batch.Add(1, 100);
  const QorCore::DataChunker oneChunk(1 << 30);
  std::vector<QorCore::DedupedDataChunk<QorRecordMetadata>> chunks;
  oneChunk.ChunkRecords(QorCore::RecordDataBuffer::Borrow(batch.Data.data(), batch.Data.size()), batch.Metadata,
                        chunks);
  ASSERT_EQ(chunks.size(), 1u);
  QorCore::WriteDataBatch state(batch.Metadata.size(), 1);
  writing.WriteData(services_.Services.ExecutionQueueItemsFactory->CreateWriteData(chunks[0], session_), &state);
  state.Wait();
  EXPECT_NE(state.GetError(), nullptr);
  const std::vector<QorRecordId> ids = state.GetRecordIds();
  const std::vector<QorRecordId> pendingIds = services_.PendingIds(batch, session_);
  // Stored either way: the datastore's metadata is the evidence.
  const auto datastore = pendingIds[0].GetDatastoreId();
  const auto stored =
      std::dynamic_pointer_cast<QorCore::IReadableDatastore>(services_.Sessions->FindActiveDatastore(datastore))
          ->ReadFullMetadata();
  // The session's datastores hold the wrapper: they end before it does.
  pending.FailAdds = false;
  writing.Flush(session_, true);

  ASSERT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids[0].IsEmpty());
  EXPECT_FALSE(ids[1].IsEmpty());
  EXPECT_EQ(ids[2], ids[0]);
  EXPECT_EQ(pendingIds, ids);
  ASSERT_EQ(stored->RecordsStored.GetCount(), 2u);
  EXPECT_EQ(stored->RecordsStored.At(pendingIds[0].GetRecordIndex()).Get<QorRecordRawMetadata>().RefCount, 2);
  EXPECT_EQ(stored->RecordsStored.At(pendingIds[1].GetRecordIndex()).Get<QorRecordRawMetadata>().RefCount, 1);
}

// The same failure in the pass that fills its datastore, before the
// datastore goes to its background commit: the records stay the caller's
// (nothing is given back), the full datastore goes back to the session
// instead of being left to nobody, and the session's flush commits it with
// every record's reference in place.
TEST_F(DataWritingServiceTest, AFullDatastoreWhosePassFailsAfterItsKeysWentPendingIsCommittedByTheFlush) {
  PendingFailingAfterAdd pending(*services_.Pending);
  pending.FailAdds = true;
  QorCore::DataWritingService writing(QorMisc::ExecutionQueueSize{2, QorMisc::DataWriting},
                                      QorCore::DataWritingServices{.Sessions = services_.Sessions,
                                                                   .Locks = *services_.LockClient,
                                                                   .Pending = pending,
                                                                   .MetadataCache = services_.MetadataCache.get(),
                                                                   .Statistics = nullptr});
  // Three records of 334 bytes fill a datastore of 1000.
  RecordBatch batch;
  for (uint32_t i = 1; i <= 3; ++i) batch.Add(i, 334);
  const QorCore::DataChunker oneChunk(1 << 30);
  std::vector<QorCore::DedupedDataChunk<QorRecordMetadata>> chunks;
  oneChunk.ChunkRecords(QorCore::RecordDataBuffer::Borrow(batch.Data.data(), batch.Data.size()), batch.Metadata,
                        chunks);
  ASSERT_EQ(chunks.size(), 1u);
  QorCore::WriteDataBatch state(batch.Metadata.size(), 1);
  writing.WriteData(services_.Services.ExecutionQueueItemsFactory->CreateWriteData(chunks[0], session_), &state);
  state.Wait();
  EXPECT_NE(state.GetError(), nullptr);
  const std::vector<QorRecordId> ids = state.GetRecordIds();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(services_.PendingIds(batch, session_), ids);
  const auto datastore = ids[0].GetDatastoreId();
  for (const auto& id : ids) {
    ASSERT_FALSE(id.IsEmpty());
    EXPECT_EQ(id.GetDatastoreId(), datastore);
  }
  // Not handed to the committer: the datastore is still the session's.
  ASSERT_TRUE(services_.BackgroundCommitsDone());
  EXPECT_FALSE(services_.Factory->Exists(datastore.ToUInt64()));

  pending.FailAdds = false;
  writing.Flush(session_, true);

  EXPECT_TRUE(services_.Factory->Exists(datastore.ToUInt64()));
  for (const auto& id : ids) EXPECT_EQ(services_.StoredEntry(id).RefCount, 1) << id.GetRecordIndex();
  EXPECT_EQ(services_.PendingIds(batch, session_), std::vector<QorRecordId>(3, QorDataStructs::gEmptyRecordId));
}

// Once a datastore has committed, its records are stored: failing
// registration and caching are logged, the item still hands back its ids,
// and the committed datastore is never written again.
TEST_F(DataWritingServiceTest, FailuresAfterTheCommitDoNotFailTheItem) {
  services_.Registry->BeforeAdd = [] {
    throw QorMisc::InvalidOperationException("Cannot operate since stop has been requested");
  };
  services_.MetadataCache->BeforePut = [](uint64_t) {
    throw std::logic_error("space is greater than m_max_size_bytes");
  };
  RecordBatch batch;
  for (uint32_t i = 1; i <= 3; ++i) batch.Add(i, 334);
  std::vector<QorRecordId> ids;
  ASSERT_EQ(services_.WriteAsOneItem(batch, ids, session_), nullptr);
  ASSERT_TRUE(services_.BackgroundCommitsDone());
  const auto committed = ids[0].GetDatastoreId();
  EXPECT_TRUE(services_.Factory->Exists(committed.ToUInt64()));
  EXPECT_EQ(services_.Sessions->FindActiveDatastore(committed), nullptr);
  EXPECT_EQ(services_.DedupeCache->KnownCount(), 3u);

  RecordBatch next;
  next.Add(10, 50);
  std::vector<QorRecordId> nextIds;
  ASSERT_EQ(services_.WriteAsOneItem(next, nextIds, session_), nullptr);
  EXPECT_NE(nextIds[0].GetDatastoreId(), committed);
  services_.Registry->BeforeAdd = nullptr;
  services_.MetadataCache->BeforePut = nullptr;
}

// A commit the holder starts itself (the session's flush, the commit of a
// stale datastore, a retirement) whose datastore stored everything and then
// failed (closing its synced files) has committed all the same: the datastore
// is registered, so that the integrity check goes by it, and its records'
// keys reach the dedupe cache, as for a commit in the writer's pass. The
// flush still reports the failure.
TEST(DataWritingServiceLateCommitFailureTest, ACommitThatFailsOnceStoredStillRegistersTheDatastoreAndItsKeys) {
  enum class Commit { Flush, Stale, Retirement };
  for (const Commit commit : {Commit::Flush, Commit::Stale, Commit::Retirement}) {
    SCOPED_TRACE(commit == Commit::Flush ? "flush" : commit == Commit::Stale ? "stale" : "retirement");
    StoresThenFailsFactory* wrapper = nullptr;
    PipelineServicesOptions options{1000};
    options.SessionLimits.MaxSessions = 1;
    options.WrapFactory = [&wrapper](std::shared_ptr<QorTest::FakeDatastoreFactory> fake) {
      auto wrapped = std::make_shared<StoresThenFailsFactory>(std::move(fake));
      wrapper = wrapped.get();
      return wrapped;
    };
    PipelineServices services(options);
    const QorRemoteCommon::WriteSession session = SessionNumber(1);
    RecordBatch batch;
    batch.Add(1, 100);
    std::vector<QorRecordId> ids;
    ASSERT_EQ(services.WriteAsOneItem(batch, ids, session), nullptr);
    const uint64_t datastoreId = ids.at(0).GetDatastoreId().ToUInt64();

    wrapper->FailAfterCommits = true;
    switch (commit) {
      case Commit::Flush:
        EXPECT_THROW(services.Writing->Flush(session, false), QorMisc::QorException);
        break;
      case Commit::Stale:
        services.Factory->Storage().ActiveDatastoresStale = true;
        services.Sessions->RebalanceMaxActiveDatastores();
        services.Factory->Storage().ActiveDatastoresStale = false;
        break;
      case Commit::Retirement: {
        // A second session past the bound of one retires the first.
        RecordBatch other;
        other.Add(2, 100);
        std::vector<QorRecordId> otherIds;
        ASSERT_EQ(services.WriteAsOneItem(other, otherIds, SessionNumber(2)), nullptr);
        break;
      }
    }
    wrapper->FailAfterCommits = false;

    EXPECT_TRUE(services.Factory->Exists(datastoreId));
    EXPECT_EQ(services.Sessions->FindActiveDatastore(ids[0].GetDatastoreId()), nullptr);
    EXPECT_EQ(services.Registry->Names(), std::vector<std::string>{std::to_string(datastoreId)});
    EXPECT_EQ(services.DedupeCache->KnownCount(), 1u);
    // Everything is durable now: the next flush succeeds.
    EXPECT_NO_THROW(services.Writing->Flush(session, true));
  }
}

// An item that dies with something that is no std::exception still finishes
// its batch, with an error; its datastore goes back to the idle list.
TEST_F(DataWritingServiceTest, ItemDyingWithAnyExceptionFinishesItsBatch) {
  services_.Factory->SetBeforeOperation([](const std::string& operation, uint64_t) {
    if (operation == "WriteRecords") throw 42;
  });
  RecordBatch batch;
  batch.Add(1, 10);
  std::vector<QorRecordId> ids;
  const auto error = services_.WriteAsOneItem(batch, ids, session_);
  ASSERT_NE(error, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorGenericError);
  } catch (...) {
    ADD_FAILURE() << "the batch's error is no QorException";
  }
  EXPECT_EQ(ids, std::vector<QorRecordId>{QorDataStructs::gEmptyRecordId});
  services_.Factory->SetBeforeOperation(nullptr);

  auto holder = services_.Sessions->GetDatastoreHolder(session_, false, nullptr);
  EXPECT_EQ(holder->GetMaxActiveDatastores(), 32u);
  RecordBatch next;
  next.Add(2, 10);
  ASSERT_EQ(services_.WriteAsOneItem(next, ids, session_), nullptr);
  EXPECT_EQ(services_.Factory->GetCurrentDatastoreNumber(), 1u);  // the idle one was reused
}

// Datastores store normal records only. A write of ugly records is refused
// as an invalid operation, whether it is the session's first write or comes
// after normal ones, and takes no datastore: the session goes on writing
// normal records, and its flush stores only datastores of normal records.
TEST_F(DataWritingServiceTest, RefusedUglyRecordsLeaveTheSessionWritingNormalRecords) {
  for (const bool uglyFirst : {true, false}) {
    SCOPED_TRACE(uglyFirst ? "ugly records first" : "normal records first");
    const auto session = SessionNumber(uglyFirst ? 2 : 3);
    const uint32_t base = uglyFirst ? 100 : 200;
    const auto writeUgly = [&] {
      std::vector<QorDataStructs::QorUglyRecordMetadata> metadata(2);
      for (uint32_t i = 0; i < metadata.size(); ++i) {
        metadata[i].Key = RecordBatch::KeyOf(base + 50 + i);
        metadata[i].DataSize = 50;
      }
      const std::vector<uint8_t> data(100, 9);
      std::vector<QorRecordId> ids;
      std::vector<QorErrorCodes> errors;
      QorErrorCodes code = QorDataStructs::QorNoError;
      services_.Writer->WriteRawRecords<QorDataStructs::QorUglyRecordMetadata>(
          session, data.data(), metadata.data(), ids, metadata.size(), code, errors, false, true, 4096);
      EXPECT_EQ(code, QorDataStructs::QorInvalidOperation);
      EXPECT_EQ(errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorInvalidOperation));
    };
    const auto writeNormal = [&](uint32_t content) {
      RecordBatch batch;
      batch.Add(base + content, 100);
      std::vector<QorRecordId> ids;
      std::vector<QorErrorCodes> errors;
      EXPECT_EQ(services_.Write(session, batch, ids, errors), QorDataStructs::QorNoError);
      ASSERT_EQ(ids.size(), 1u);
      EXPECT_EQ(static_cast<uint32_t>(ids[0].GetDatastoreId().RecordTypeFlags),
                uint32_t{QorDataStructs::NormalRecordType});
    };

    const uint32_t numberBefore = services_.Factory->GetCurrentDatastoreNumber();
    if (uglyFirst) writeUgly();
    writeNormal(1);
    if (!uglyFirst) writeUgly();
    writeNormal(2);
    EXPECT_NO_THROW(services_.Writing->Flush(session, true));
    // One datastore took both normal records; none was made for the others.
    EXPECT_EQ(services_.Factory->GetCurrentDatastoreNumber(), numberBefore + 1);
  }
}

// Every item finishes the batch once, the last failure is the batch's, and
// the waiter wakes.
TEST_F(DataWritingServiceTest, BatchKeepsTheLastFailureAndWakesItsWaiter) {
  QorCore::WriteDataBatch batch(4, 3);
  auto waiter = std::async(std::launch::async, [&] { batch.Wait(); });
  batch.FinishItem(std::make_exception_ptr(std::runtime_error("first")));
  batch.FinishItem(nullptr);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  batch.FinishItem(std::make_exception_ptr(std::runtime_error("second")));
  waiter.get();
  ASSERT_NE(batch.GetError(), nullptr);
  try {
    std::rethrow_exception(batch.GetError());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
}

// A flush waits for the session's running item, then commits its idle
// datastores with every post-commit step; a session that never wrote gets a
// flush locker and nothing else.
TEST_F(DataWritingServiceTest, FlushWaitsForRunningWritesAndCommitsIdleDatastores) {
  services_.Writing->Flush(SessionNumber(9), false);
  EXPECT_EQ(services_.Sessions->GetSessionsCount(), 0u);
  EXPECT_EQ(services_.Factory->GetCurrentDatastoreNumber(), 0u);

  RecordBatch batch;
  batch.Add(1, 100);
  std::vector<QorRecordId> ids;
  {
    QorTest::ParkedOperation parked(*services_.Factory, "WriteRecords");
    auto write = std::async(std::launch::async, [&] { return services_.WriteAsOneItem(batch, ids, session_); });
    parked.WaitUntilEntered();
    auto flush = std::async(std::launch::async, [&] { services_.Writing->Flush(session_, true); });
    EXPECT_EQ(flush.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    parked.Release();
    ASSERT_EQ(write.get(), nullptr);
    flush.get();
  }

  const uint64_t datastoreId = ids[0].GetDatastoreId().ToUInt64();
  EXPECT_TRUE(services_.Factory->Exists(datastoreId));
  EXPECT_TRUE(services_.MetadataCache->Has(datastoreId));
  EXPECT_EQ(services_.Registry->Names().size(), 1u);
  EXPECT_EQ(services_.DedupeCache->KnownCount(), 1u);
  EXPECT_EQ(services_.Counter(QorMisc::StatisticsCounter::DatastoresCreated), 1u);
  EXPECT_EQ(services_.PendingIds(batch, session_), std::vector<QorRecordId>{QorDataStructs::gEmptyRecordId});
  EXPECT_EQ(services_.Sessions->GetSessionsCount(), 0u);  // the session ended
}

// A final flush whose commit fails must not end the session: its records
// are not durable, and a flush after it (a close tried again, the end of
// the connection) that reported success would let a deduped file's index
// name them durably. The next flush tries the commit again; the session ends
// with the first final flush that succeeds.
TEST_F(DataWritingServiceTest, AFailedFinalFlushKeepsTheSessionUntilAFlushCommitsItsRecords) {
  RecordBatch batch;
  batch.Add(1, 100);
  std::vector<QorRecordId> ids;
  ASSERT_EQ(services_.WriteAsOneItem(batch, ids, session_), nullptr);
  const uint64_t datastoreId = ids.at(0).GetDatastoreId().ToUInt64();
  services_.Factory->SetBeforeOperation([](const std::string& operation, uint64_t) {
    if (operation == "Commit") throw QorMisc::InvalidOperationException("commit refused");
  });
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    bool stepRan = false;
    EXPECT_THROW(services_.Writing->FlushThen(session_, true, [&] { stepRan = true; }), QorMisc::QorException);
    EXPECT_FALSE(stepRan);
    EXPECT_FALSE(services_.Factory->Exists(datastoreId));
  }
  EXPECT_EQ(services_.Sessions->GetSessionsCount(), 1u);

  services_.Factory->SetBeforeOperation(nullptr);
  bool stepRan = false;
  services_.Writing->FlushThen(session_, true, [&] {
    stepRan = true;
    EXPECT_TRUE(services_.Factory->Exists(datastoreId));
  });
  EXPECT_TRUE(stepRan);
  EXPECT_EQ(services_.Sessions->GetSessionsCount(), 0u);
}

// A failed flush drops the session's pending keys while its datastore stays
// idle: a later write of the same content is not found by key and stores a
// second copy (space, no loss). Every id handed out, before and after the
// failed flush, names a stored record once a flush succeeds, and the key the
// dedupe cache learns names one of them.
TEST_F(DataWritingServiceTest, IdsHandedOutAroundAFailedFlushNameStoredRecordsOnceAFlushSucceeds) {
  RecordBatch batch;
  batch.Add(1, 100);
  std::vector<QorRecordId> first;
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(services_.Write(session_, batch, first, errors), QorDataStructs::QorNoError);
  services_.Factory->SetBeforeOperation([](const std::string& operation, uint64_t) {
    if (operation == "Commit") throw QorMisc::FilesystemException("the disk failed a sync");
  });
  EXPECT_THROW(services_.Writing->Flush(session_, false), QorMisc::QorException);
  std::vector<QorRecordId> second;
  ASSERT_EQ(services_.Write(session_, batch, second, errors), QorDataStructs::QorNoError);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first.at(0));
  services_.Factory->SetBeforeOperation(nullptr);
  services_.Writing->Flush(session_, true);

  for (const QorRecordId& id : {first[0], second[0]}) {
    EXPECT_TRUE(services_.Factory->Exists(id.GetDatastoreId().ToUInt64()));
    EXPECT_EQ(services_.StoredEntry(id).Key, batch.Metadata[0].Key);
    EXPECT_EQ(services_.StoredEntry(id).RefCount, 1u);
  }
  std::vector<QorRecordId> third;
  ASSERT_EQ(services_.Write(session_, batch, third, errors), QorDataStructs::QorNoError);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_TRUE(third[0] == first[0] || third[0] == second[0]);
}

// With the global thread pool a server has, so that the flush's step runs
// beside the commit's bookkeeping as it does there.
class DataWritingServiceFlushThenTest : public ::testing::Test {
 protected:
  DataWritingServiceFlushThenTest() { QorMisc::Concurrency::AcquireGlobalThreadPool(4); }
  ~DataWritingServiceFlushThenTest() override { QorMisc::Concurrency::ReleaseGlobalThreadPool(); }
};

// Two items of one session at once: the first waits inside its write until
// the second has written into a datastore of its own, so that the session
// ends with two idle datastores. Their ids.
std::pair<uint64_t, uint64_t> WriteIntoTwoIdleDatastores(PipelineServices& services,
                                                         const QorRemoteCommon::WriteSession& session) {
  RecordBatch first;
  first.Add(1, 100);
  RecordBatch second;
  second.Add(2, 100);
  std::vector<QorRecordId> firstIds;
  std::vector<QorRecordId> secondIds;
  {
    QorTest::ParkedOperation parked(*services.Factory, "WriteRecords");
    auto write = std::async(std::launch::async, [&] { return services.WriteAsOneItem(first, firstIds, session); });
    parked.WaitUntilEntered();
    EXPECT_EQ(services.WriteAsOneItem(second, secondIds, session), nullptr);
    parked.Release();
    EXPECT_EQ(write.get(), nullptr);
  }
  return {firstIds.at(0).GetDatastoreId().ToUInt64(), secondIds.at(0).GetDatastoreId().ToUInt64()};
}

// The step of FlushThen makes promises about the records (a deduped file's
// index names them): it runs only once every datastore the flush commits is
// stored, and not at all when any commit fails, whichever it is; the flush
// then fails.
TEST_F(DataWritingServiceFlushThenTest, TheStepRunsOnlyOnceEveryCommitOfTheFlushIsStored) {
  for (const int failing : {-1, 0, 1}) {
    SCOPED_TRACE(failing);
    PipelineServices services(PipelineServicesOptions{1000});
    const auto session = SessionNumber(1);
    // Plain names, not a structured binding: the step below captures them,
    // which clang before 16 refuses for a binding.
    const std::pair<uint64_t, uint64_t> datastores = WriteIntoTwoIdleDatastores(services, session);
    const uint64_t a = datastores.first;
    const uint64_t b = datastores.second;
    ASSERT_NE(a, b);
    const uint64_t refused = failing == 0 ? a : failing == 1 ? b : 0;
    services.Factory->SetBeforeOperation([refused](const std::string& operation, uint64_t id) {
      if (operation == "Commit" && id == refused) throw QorMisc::InvalidOperationException("commit refused");
    });
    bool ran = false;
    bool bothStored = false;
    bool threw = false;
    try {
      services.Writing->FlushThen(session, false, [&] {
        ran = true;
        bothStored = services.Factory->Exists(a) && services.Factory->Exists(b);
      });
    } catch (const QorMisc::QorException&) {
      threw = true;
    }
    services.Factory->SetBeforeOperation(nullptr);
    EXPECT_EQ(threw, failing >= 0);
    EXPECT_EQ(ran, failing < 0);
    EXPECT_EQ(bothStored, failing < 0);
  }
}

// The step's failure fails the flush, after the commit's own failures; the
// commit and its bookkeeping stand either way. A session with nothing to
// commit runs the step at once; one whose background commit failed does not
// run it (its flush fails).
TEST_F(DataWritingServiceFlushThenTest, FailuresComeInTheFlushsOrderAndTheCommitStands) {
  enum class Setup { StepFails, RegistryAndStepFail, NothingWritten, BackgroundCommitFailed };
  struct Case {
    Setup setup;
    const char* reported;  // the flush's failure, null: none
    bool ran;
  };
  const Case cases[] = {
      {Setup::StepFails, "index sync failed", true},
      {Setup::RegistryAndStepFail, "registry refused", true},
      {Setup::NothingWritten, nullptr, true},
      {Setup::BackgroundCommitFailed, "background commit refused", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.setup));
    PipelineServices services(PipelineServicesOptions{1000});
    const auto session = SessionNumber(1);
    RecordBatch batch;
    uint64_t datastoreId = 0;
    if (c.setup == Setup::BackgroundCommitFailed) {
      // Three records fill a datastore: its background commit fails once.
      auto once = std::make_shared<std::atomic<bool>>(false);
      services.Factory->SetBeforeOperation([once](const std::string& operation, uint64_t) {
        if (operation == "Commit" && !once->exchange(true)) {
          throw QorMisc::InvalidOperationException("background commit refused");
        }
      });
      for (uint32_t i = 1; i <= 3; ++i) batch.Add(i, 334);
    } else if (c.setup != Setup::NothingWritten) {
      batch.Add(1, 100);
    }
    if (!batch.Metadata.empty()) {
      std::vector<QorRecordId> ids;
      ASSERT_EQ(services.WriteAsOneItem(batch, ids, session), nullptr);
      ASSERT_TRUE(services.BackgroundCommitsDone());
      datastoreId = ids[0].GetDatastoreId().ToUInt64();
    }
    if (c.setup == Setup::RegistryAndStepFail) {
      services.Registry->BeforeAdd = [] { throw QorMisc::InvalidOperationException("registry refused"); };
    }
    const bool stepFails = c.setup == Setup::StepFails || c.setup == Setup::RegistryAndStepFail;
    bool ran = false;
    std::string reported;
    try {
      services.Writing->FlushThen(session, false, [&] {
        ran = true;
        if (stepFails) throw QorMisc::InvalidOperationException("index sync failed");
      });
    } catch (const std::exception& e) {
      reported = e.what();
    }
    services.Registry->BeforeAdd = nullptr;
    services.Factory->SetBeforeOperation(nullptr);
    EXPECT_EQ(ran, c.ran);
    if (c.reported == nullptr) {
      EXPECT_EQ(reported, "");
    } else {
      EXPECT_NE(reported.find(c.reported), std::string::npos) << reported;
    }
    if (datastoreId != 0) {
      // Committed (by the flush's retry after a failed background commit),
      // its keys in the dedupe cache and out of the pending ones.
      EXPECT_TRUE(services.Factory->Exists(datastoreId));
      EXPECT_EQ(services.DedupeCache->KnownCount(), batch.Metadata.size());
      EXPECT_EQ(services.PendingIds(batch, session), std::vector<QorRecordId>(batch.Metadata.size(), QorDataStructs::gEmptyRecordId));
      if (c.setup != Setup::RegistryAndStepFail) {
        EXPECT_EQ(services.Registry->Names(), std::vector<std::string>{std::to_string(datastoreId)});
      }
    }
  }
}

// References a session adds to committed datastores (a deduped file's
// matched keys) are patched into their metadata in place and are durable
// only once the session's changes are synced. A flush makes them durable
// before its step (a deduped file's index names those records), also when
// the session wrote no record of its own, and a plain flush makes them
// durable before it returns; a failed sync fails the flush, without the step.
TEST_F(DataWritingServiceFlushThenTest, AFlushMakesTheSessionsReferenceChangesDurableBeforeItsStep) {
  struct Case {
    bool written;
    bool withStep;
    bool syncFails;
  };
  for (const Case c : {Case{false, true, false}, Case{true, true, false}, Case{false, false, false},
                       Case{true, false, false}, Case{false, true, true}, Case{true, true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.written << c.withStep << c.syncFails);
    PipelineServices services(PipelineServicesOptions{1000});
    const auto session = SessionNumber(1);
    if (c.written) {
      RecordBatch batch;
      batch.Add(1, 100);
      std::vector<QorRecordId> ids;
      ASSERT_EQ(services.WriteAsOneItem(batch, ids, session), nullptr);
    }
    std::atomic<bool> synced{false};
    services.Factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
      if (operation != "SyncSessionChanges") return;
      if (c.syncFails) throw QorMisc::InvalidOperationException("counts not synced");
      synced = true;
    });
    bool ran = false;
    bool syncedBefore = false;
    bool threw = false;
    try {
      if (c.withStep) {
        services.Writing->FlushThen(session, false, [&] {
          ran = true;
          syncedBefore = synced.load();
        });
      } else {
        services.Writing->Flush(session, false);
      }
    } catch (const QorMisc::QorException&) {
      threw = true;
    }
    services.Factory->SetBeforeOperation(nullptr);
    EXPECT_EQ(threw, c.syncFails);
    EXPECT_EQ(synced.load(), !c.syncFails);
    if (c.withStep) {
      EXPECT_EQ(ran, !c.syncFails);
      EXPECT_EQ(syncedBefore, !c.syncFails);
    }
  }
}

// Batches through the raw-record writer that roll over from one datastore
// into the next: a repeated record that fills a datastore exactly, records
// without data around the roll-over and first in a batch, and records one
// byte short of the limit. Once flushed, every position holds an id whose
// record counts one reference per position and reads back its own bytes.
TEST_F(DataWritingServiceTest, RolledOverBatchesCountAReferencePerPositionAndReadBack) {
  struct Case {
    const char* Name;
    // (content, size) per record; one content, one key.
    std::vector<std::pair<uint32_t, uint32_t>> Records;
  };
  const std::vector<Case> cases = {
      {"a repeated record fills a datastore exactly", {{1, 500}, {2, 500}, {2, 500}, {3, 10}, {2, 500}}},
      {"records without data around the roll-over", {{1, 334}, {9, 0}, {2, 334}, {9, 0}, {3, 334}, {8, 0}, {4, 334}}},
      {"records without data first and last", {{9, 0}, {9, 0}, {1, 999}, {7, 0}, {2, 999}, {7, 0}}},
      {"records one byte short of the limit", {{1, 999}, {1, 999}, {2, 999}}},
  };
  uint8_t number = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto session = SessionNumber(number++);
    RecordBatch batch;
    for (const auto& [content, size] : c.Records) batch.Add(content + 100u * number, size);
    std::vector<QorRecordId> ids;
    std::vector<QorErrorCodes> errors;
    ASSERT_EQ(services_.Write(session, batch, ids, errors), QorDataStructs::QorNoError);
    services_.Writing->Flush(session, true);
    ASSERT_TRUE(services_.BackgroundCommitsDone());

    std::map<uint64_t, int> positions;
    for (const QorRecordId id : ids) positions[id.Record] += 1;
    std::vector<uint8_t> buffer(ids.size() * 1000);
    const auto read =
        services_.Reading->ReadRecordsData(services_.Services.ExecutionQueueItemsFactory->CreateReadRecordsData(
            ids.data(), ids.size(), buffer.data(), 1000, session));
    uint64_t from = 0;
    uint64_t to = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(i);
      const uint32_t size = static_cast<uint32_t>(batch.Metadata[i].DataSize);
      ASSERT_FALSE(ids[i].IsEmpty());
      const auto entry = services_.StoredEntry(ids[i]);
      EXPECT_EQ(entry.RefCount, positions[ids[i].Record]);
      EXPECT_EQ(static_cast<uint32_t>(entry.DataSize), size);
      EXPECT_EQ(read->Errors[i], QorDataStructs::QorNoError);
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + to, buffer.begin() + to + size),
                std::vector<uint8_t>(batch.Data.begin() + from, batch.Data.begin() + from + size));
      from += size;
      to += size;
    }
  }
}

// Sessions writing at once with one datastore between them all and one
// commit at a time, while creations, writes, extra references and commits
// fail now and then: every id a batch hands out names a stored record that
// reads back its own bytes once the sessions are flushed, every stored
// record counts exactly the positions handed its id, and no record is left
// counted that nobody was handed.
TEST(DataWritingServiceFailuresTest, IdsHandedOutUnderFailuresAreExactlyTheReferencedRecords) {
  PipelineServicesOptions options{1000};
  options.Budget = 1;
  options.Writers = 4;
  options.SessionLimits.CommitThreads = 1;
  options.SessionLimits.MaxPendingCommits = 1;
  PipelineServices services(options);
  std::atomic<uint64_t> operations{0};
  std::atomic<bool> failing{true};
  services.Factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
    if (!failing.load()) return;
    if (operation != "WriteRecords" && operation != "Commit" && operation != "AddRecordReferences" &&
        operation != "CreateActiveDatastore") {
      return;
    }
    if (operations.fetch_add(1) % 5 == 3) throw QorMisc::FilesystemException("injected failure");
  });

  std::mutex mutex;
  // Positions left without an id: the failures did reach the writes.
  uint64_t refused = 0;
  std::map<uint64_t, int> handed;
  std::map<uint64_t, std::vector<uint8_t>> bytesOf;
  std::vector<QorRemoteCommon::WriteSession> sessions;
  for (uint8_t t = 0; t < 3; ++t) sessions.push_back(SessionNumber(static_cast<uint8_t>(60 + t)));
  std::vector<std::thread> writers;
  for (size_t t = 0; t < sessions.size(); ++t) {
    writers.emplace_back([&, t] {
      for (uint32_t round = 0; round < 15; ++round) {
        // Records repeat inside a batch and across batches; some carry no data.
        RecordBatch batch;
        for (uint32_t k = 0; k < 8; ++k) {
          const uint32_t content = 1 + (static_cast<uint32_t>(t) * 5 + round * 3 + k * 7) % 17;
          batch.Add(content, content % 5 == 0 ? 0 : 150 + content * 11);
        }
        std::vector<QorRecordId> ids;
        std::vector<QorErrorCodes> errors;
        services.Write(sessions[t], batch, ids, errors, false);
        if (round % 4 == 3) {
          try {
            services.Writing->Flush(sessions[t], false);
          } catch (const std::exception&) {
            // Injected: the next flush tries again.
          }
        }
        std::lock_guard lock(mutex);
        uint64_t at = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
          const uint32_t size = static_cast<uint32_t>(batch.Metadata[i].DataSize);
          if (ids[i].IsEmpty()) {
            EXPECT_NE(errors[i], QorDataStructs::QorNoError);
            ++refused;
          } else {
            EXPECT_EQ(errors[i], QorDataStructs::QorNoError);
            handed[ids[i].Record] += 1;
            bytesOf[ids[i].Record].assign(batch.Data.begin() + at, batch.Data.begin() + at + size);
          }
          at += size;
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  failing = false;
  for (const auto& session : sessions) {
    // A flush reports a background commit that failed before it, once.
    bool flushed = false;
    for (int attempt = 0; attempt < 3 && !flushed; ++attempt) {
      try {
        services.Writing->Flush(session, true);
        flushed = true;
      } catch (const std::exception&) {
      }
    }
    EXPECT_TRUE(flushed);
  }
  ASSERT_TRUE(services.BackgroundCommitsDone());
  ASSERT_FALSE(handed.empty());
  EXPECT_GT(refused, 0u);

  uint64_t stored = 0;
  services.Factory->ForEachDatastore([&](const QorDataStructs::QorDatastoreId& datastore) {
    const auto metadata = services.Factory->ReadStoredMetadata(datastore.ToUInt64());
    ASSERT_NE(metadata, nullptr);
    for (const auto& [index, holder] : metadata->RecordsStored) {
      const uint64_t record = QorRecordId::ForDatastore(datastore, index).Record;
      const auto found = handed.find(record);
      EXPECT_EQ(holder.Get<QorDataStructs::QorRecordRawMetadata>().RefCount, found == handed.end() ? 0 : found->second)
          << record;
      if (found != handed.end()) ++stored;
    }
  });
  EXPECT_EQ(stored, handed.size());
  for (const auto& [record, expected] : bytesOf) {
    const QorRecordId id{record};
    std::vector<uint8_t> buffer(1000);
    const auto read = services.Reading->ReadRecordsData(
        services.Services.ExecutionQueueItemsFactory->CreateReadRecordsData(&id, 1, buffer.data(), 1000, sessions[0]));
    EXPECT_EQ(read->Errors[0], QorDataStructs::QorNoError) << record;
    buffer.resize(expected.size());
    EXPECT_EQ(buffer, expected) << record;
  }
}

}  // namespace QorPipelineWritingTest
