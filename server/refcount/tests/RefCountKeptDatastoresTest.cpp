// Committed datastores kept open between changes: reused only by the same
// session in single-instance mode, after another session's count changes only
// by datastores that update entries from the caller's metadata alone, and
// never after anything else changed the datastore's files (compaction,
// deletion, zombie and corrupted marking, restored counts).

#include "server/compaction/CompactionServiceBase.h"
#include "server/refcount/RefCountKeptDatastores.h"
#include "server/refcount/tests/RefCountTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace RefCountKeptDatastoresTest {

using namespace QorRefCountTest;
using QorDataStructs::QorDatastoreDoesNotExist;
using QorDataStructs::QorDatastoreZombie;
using QorDataStructs::QorNoError;
using QorDataStructs::QorNoRecord;

// Counts the opens of one datastore for change.
class OpenCounter {
 public:
  OpenCounter(RefCountEnvironment& env, const QorDatastoreId& datastore) : id_(datastore.ToUInt64()) {
    env.compaction.factory->SetBeforeOperation([this](const std::string& operation, uint64_t id) {
      if (operation == "OpenMutableDatastore" && id == id_) opens_.fetch_add(1);
      if (operation == "EraseRecords" && FailErase.load()) throw std::runtime_error("disk");
    });
  }
  // The opens since the last call.
  int Take() { return opens_.exchange(0); }

  std::atomic<bool> FailErase{false};

 private:
  const uint64_t id_;
  std::atomic<int> opens_{0};
};

void CompactStep(RefCountEnvironment& env, const QorDatastoreId& datastore) {
  QorCore::CompactionServiceBase step(env.compaction.Wiring());
  std::vector<QorCore::ErasedRecord> keys;
  bool notFound = false;
  uint32_t outcome = 0;
  uint64_t errorCode = 0;
  step.CompactOrEvenDeleteDatastore(datastore.ToUInt64(), keys, notFound, outcome,
                                    QorRemoteCommon::WriteSession::None(), errorCode);
}

TEST(RefCountKeptDatastoresTest, EachSessionOpensADatastoreOnceInSingleInstanceModeOnly) {
  struct Case {
    const char* name;
    bool singleInstance;
    // The datastores update entries from the caller's metadata alone.
    bool fromSourceOnly;
    int opensOfFirstSession;
    // Of the first session again, after the second session's change.
    int opensAfterOtherSession;
  };
  for (const Case& c : {Case{"single instance", true, false, 1, 1}, Case{"several instances", false, false, 3, 1},
                        Case{"single instance, entries from the source", true, true, 1, 0}}) {
    RefCountEnvironment env({.SingleInstance = c.singleInstance});
    env.compaction.factory->Storage().EntriesFromSourceOnly = c.fromSourceOnly;
    const QorDatastoreId datastore = env.Store(10, {1, 1});
    OpenCounter opens(env, datastore);
    const auto first = RefCountSessionId(1);
    const auto second = RefCountSessionId(2);

    for (int batch = 0; batch < 3; ++batch) {
      EXPECT_EQ(env.Increment({RecordOf(10, 1)}, nullptr, true, first), std::vector<QorErrorCodes>{QorNoError})
          << c.name;
    }
    EXPECT_EQ(opens.Take(), c.opensOfFirstSession) << c.name;
    // Another session's changes report to that session: its own open.
    EXPECT_EQ(env.Increment({RecordOf(10, 2)}, nullptr, true, second), std::vector<QorErrorCodes>{QorNoError})
        << c.name;
    EXPECT_EQ(opens.Take(), 1) << c.name;
    // That change put new metadata into the cache: the first session's kept
    // datastore stays trusted only if it never writes entries of its own.
    EXPECT_EQ(env.Decrement({RecordOf(10, 1)}, first), std::vector<QorErrorCodes>{QorNoError}) << c.name;
    EXPECT_EQ(opens.Take(), c.opensAfterOtherSession) << c.name;
    EXPECT_EQ(env.Increment({RecordOf(10, 2)}, nullptr, true, second), std::vector<QorErrorCodes>{QorNoError})
        << c.name;
    EXPECT_EQ(opens.Take(), c.opensAfterOtherSession) << c.name;

    EXPECT_EQ(env.StoredCount(RecordOf(10, 1)), 3) << c.name;
    EXPECT_EQ(env.StoredCount(RecordOf(10, 2)), 3) << c.name;
  }
}

TEST(RefCountKeptDatastoresTest, AChangeAfterTheDatastoreWasRewrittenOrMarkedOpensItAgainAndSeesTheNewState) {
  const auto session = RefCountSessionId(1);
  struct Case {
    const char* name;
    std::vector<int32_t> counts;
    // Changes the datastore behind the kept one's back.
    std::function<void(RefCountEnvironment&, const QorDatastoreId&, OpenCounter&)> event;
    // The next change and what it must find.
    std::vector<uint16_t> changed;
    std::vector<QorErrorCodes> codes;
    std::function<void(RefCountEnvironment&)> check;
  };
  const std::vector<Case> cases = {
      {"records erased by compaction",
       {1, 0, 1},
       [](RefCountEnvironment& env, const QorDatastoreId& id, OpenCounter&) { CompactStep(env, id); },
       {1, 2, 3},
       {QorNoError, QorNoRecord, QorNoError},
       [](RefCountEnvironment& env) {
         // The erase stands: the kept copy would have brought record 2 back.
         EXPECT_FALSE(env.compaction.factory->ReadStoredMetadata(DatastoreOf(20).ToUInt64())->RecordsStored.IsPresent(2));
         EXPECT_EQ(env.StoredCount(RecordOf(20, 1)), 4);
         EXPECT_EQ(env.StoredCount(RecordOf(20, 3)), 2);
       }},
      {"datastore deleted by compaction",
       {1},
       [session](RefCountEnvironment& env, const QorDatastoreId& id, OpenCounter&) {
         ASSERT_EQ(env.Decrement({RecordOf(20, 1), RecordOf(20, 1), RecordOf(20, 1)}, session),
                   (std::vector<QorErrorCodes>{QorNoError, QorNoError, QorNoError}));
         CompactStep(env, id);
         ASSERT_FALSE(env.compaction.factory->Exists(id.ToUInt64()));
       },
       {1},
       // What a change of a datastore never opened before answers.
       {QorDatastoreDoesNotExist},
       [](RefCountEnvironment& env) { EXPECT_FALSE(env.compaction.factory->Exists(DatastoreOf(20).ToUInt64())); }},
      {"compaction failed",
       {1, 0},
       [](RefCountEnvironment& env, const QorDatastoreId& id, OpenCounter& opens) {
         opens.FailErase = true;
         CompactStep(env, id);
         opens.FailErase = false;
       },
       {1},
       {QorNoError},
       [](RefCountEnvironment& env) { EXPECT_EQ(env.StoredCount(RecordOf(20, 1)), 4); }},
      {"marked zombie",
       {1},
       [session](RefCountEnvironment& env, const QorDatastoreId& id, OpenCounter&) {
         env.service->MakeZombieDatastore(id, QorDataStructs::QorDatastoreCorrupted, session);
       },
       {1},
       {QorDatastoreZombie},
       [](RefCountEnvironment& env) { EXPECT_EQ(env.StoredCount(RecordOf(20, 1)), 3); }},
      {"record marked corrupted",
       {1},
       [session](RefCountEnvironment& env, const QorDatastoreId& id, OpenCounter&) {
         env.service->MarkCorruptedRecords(id, {RecordOf(20, 1)}, session);
       },
       {1},
       {QorNoError},
       [](RefCountEnvironment& env) {
         EXPECT_EQ(env.StoredCount(RecordOf(20, 1)), 4);
         // The kept copy would have written the entry back without the flag.
         EXPECT_NE(env.Stored(RecordOf(20, 1)).Flags & QorRecordRawMetadata::CorruptedFlag, 0);
       }},
      {"counts restored",
       {1},
       [session](RefCountEnvironment& env, const QorDatastoreId& id, OpenCounter&) {
         env.service->RestoreCounts(id, {{1, 7}}, session);
       },
       {1},
       {QorNoError},
       [](RefCountEnvironment& env) { EXPECT_EQ(env.StoredCount(RecordOf(20, 1)), 8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefCountEnvironment env({.DeferredCompaction = true});
    const QorDatastoreId datastore = env.Store(20, c.counts);
    OpenCounter opens(env, datastore);
    // Two changes: the second one uses the datastore the first one kept.
    for (int batch = 0; batch < 2; ++batch) {
      ASSERT_EQ(env.Increment({RecordOf(20, 1)}, nullptr, true, session), std::vector<QorErrorCodes>{QorNoError});
    }
    ASSERT_EQ(opens.Take(), 1);

    c.event(env, datastore, opens);
    opens.Take();
    std::vector<QorRecordId> ids;
    for (const uint16_t index : c.changed) ids.push_back(RecordOf(20, index));
    EXPECT_EQ(env.Increment(ids, nullptr, true, session), c.codes);
    EXPECT_EQ(opens.Take(), 1);
    c.check(env);
  }
}

TEST(RefCountKeptDatastoresTest, ADatastoreIsHandedBackOnlyToItsSessionWhileTheCacheHoldsWhatItsChangePut) {
  RefCountEnvironment env;
  const auto first = QorMisc::FromBoostUuid(RefCountSessionId(1));
  const auto second = QorMisc::FromBoostUuid(RefCountSessionId(2));
  const auto session = QorRemoteCommon::WriteSession::Local(first);
  std::vector<uint64_t> ids;
  for (uint32_t number = 30; number < 33; ++number) ids.push_back(env.Store(number, {1}).ToUInt64());
  auto open = [&](uint64_t id) { return env.compaction.factory->OpenMutableDatastore(id, session); };
  auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
  auto other = std::make_shared<QorDataStructs::DatastoreMetadata>(*metadata);

  QorCore::RefCountKeptDatastores kept(2);
  auto datastore = open(ids[0]);
  QorCore::IMutableDatastore* const opened = datastore.get();
  kept.Keep(ids[0], first, std::move(datastore), metadata);
  EXPECT_EQ(kept.Take(ids[0], second, metadata), nullptr);
  EXPECT_EQ(kept.Take(ids[0], first, metadata).get(), opened);
  EXPECT_EQ(kept.Size(), 0u);

  // A cache entry that changed, or went, ends the kept datastore.
  for (const auto& cached : {other, std::shared_ptr<QorDataStructs::DatastoreMetadata>()}) {
    kept.Keep(ids[0], first, open(ids[0]), metadata);
    EXPECT_EQ(kept.Take(ids[0], first, cached), nullptr);
    EXPECT_EQ(kept.Take(ids[0], first, metadata), nullptr);
  }

  // Beyond the capacity the least recently kept goes.
  for (const uint64_t id : ids) kept.Keep(id, first, open(id), metadata);
  EXPECT_EQ(kept.Size(), 2u);
  EXPECT_EQ(kept.Take(ids[0], first, metadata), nullptr);
  EXPECT_NE(kept.Take(ids[1], first, metadata), nullptr);
  EXPECT_NE(kept.Take(ids[2], first, metadata), nullptr);
  kept.Keep(ids[2], first, open(ids[2]), metadata);
  kept.Clear();
  EXPECT_EQ(kept.Size(), 0u);
}

TEST(RefCountKeptDatastoresTest, ADatastoresSpareGoesToTheNextChangeOfAnySessionAndSparesStayWithinTheirSlots) {
  RefCountEnvironment env;
  const auto session = QorMisc::FromBoostUuid(RefCountSessionId(1));
  const auto other = QorMisc::FromBoostUuid(RefCountSessionId(2));
  std::vector<uint64_t> ids;
  for (uint32_t number = 34; number < 37; ++number) ids.push_back(env.Store(number, {1, 1}).ToUInt64());
  auto open = [&](uint64_t id) {
    return env.compaction.factory->OpenMutableDatastore(id, QorRemoteCommon::WriteSession::Local(session));
  };
  // Metadata with `slots` record slots.
  auto metadataOf = [](uint16_t slots) {
    auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
    for (uint16_t index = 1; index <= slots; ++index) {
      QorRecordRawMetadata entry{};
      entry.Index = index;
      metadata->RecordsStored.Put(entry);
    }
    return metadata;
  };
  using Spare = QorCore::RefCountKeptDatastores::Spare;

  // Room for the spares of two datastores of 2 slots.
  QorCore::RefCountKeptDatastores kept(8, 4);
  const auto witness = metadataOf(2);
  const auto older = metadataOf(2);
  kept.Keep(ids[0], session, open(ids[0]), witness, Spare{older, {2}});
  Spare spare{metadataOf(1), {9}};
  // Once the cache holds something else, the spare is dropped.
  EXPECT_EQ(kept.Take(ids[0], session, metadataOf(2), &spare), nullptr);
  EXPECT_EQ(spare.Metadata, nullptr);
  EXPECT_TRUE(spare.Behind.empty());

  // Another session's change takes it without a datastore of its own; it is
  // handed out once.
  kept.Keep(ids[0], session, open(ids[0]), witness, Spare{older, {2}});
  EXPECT_EQ(kept.Take(ids[0], other, witness, &spare), nullptr);
  EXPECT_EQ(spare.Metadata, older);
  EXPECT_EQ(spare.Behind, std::vector<uint16_t>{2});
  EXPECT_NE(kept.Take(ids[0], session, witness, &spare), nullptr);
  EXPECT_EQ(spare.Metadata, nullptr);

  // The witness itself is never a spare.
  kept.Keep(ids[0], session, open(ids[0]), witness, Spare{witness, {1}});
  EXPECT_NE(kept.Take(ids[0], session, witness, &spare), nullptr);
  EXPECT_EQ(spare.Metadata, nullptr);

  // A third spare of 2 slots takes the room of the least recently kept.
  for (const uint64_t id : ids) kept.Keep(id, session, open(id), witness, Spare{metadataOf(2), {1}});
  EXPECT_NE(kept.Take(ids[0], session, witness, &spare), nullptr);
  EXPECT_EQ(spare.Metadata, nullptr);
  for (const uint64_t id : {ids[1], ids[2]}) {
    EXPECT_NE(kept.Take(id, session, witness, &spare), nullptr);
    EXPECT_NE(spare.Metadata, nullptr);
  }
  // One larger than all the room is not kept; its datastore is.
  kept.Keep(ids[0], session, open(ids[0]), witness, Spare{metadataOf(5), {1}});
  EXPECT_NE(kept.Take(ids[0], session, witness, &spare), nullptr);
  EXPECT_EQ(spare.Metadata, nullptr);
}

TEST(RefCountKeptDatastoresTest, AnotherSessionsChangeKeepsADatastoreTrustedOnlyIfItUpdatesEntriesFromTheSourceAlone) {
  const auto first = QorMisc::FromBoostUuid(RefCountSessionId(1));
  const auto second = QorMisc::FromBoostUuid(RefCountSessionId(2));
  for (const bool fromSourceOnly : {false, true}) {
    SCOPED_TRACE(fromSourceOnly ? "entries from the source" : "entries of its own");
    RefCountEnvironment env;
    env.compaction.factory->Storage().EntriesFromSourceOnly = fromSourceOnly;
    const uint64_t id = env.Store(38, {1}).ToUInt64();
    auto open = [&](const QorDataStructs::Uuid& session) {
      return env.compaction.factory->OpenMutableDatastore(id, QorRemoteCommon::WriteSession::Local(session));
    };
    const auto start = std::make_shared<QorDataStructs::DatastoreMetadata>();
    const auto afterFirst = std::make_shared<QorDataStructs::DatastoreMetadata>();
    const auto afterSecond = std::make_shared<QorDataStructs::DatastoreMetadata>();
    const auto elsewhere = std::make_shared<QorDataStructs::DatastoreMetadata>();

    QorCore::RefCountKeptDatastores kept;
    kept.Keep(id, first, open(first), afterFirst, {start, {1}});
    // The second session's change started from what the first one put.
    kept.Keep(id, second, open(second), afterSecond, {afterFirst, {1}});
    EXPECT_EQ(kept.Take(id, first, afterSecond) != nullptr, fromSourceOnly);
    EXPECT_NE(kept.Take(id, second, afterSecond), nullptr);

    // A change that started from anything else trusts no other datastore.
    kept.Keep(id, first, open(first), afterFirst, {start, {1}});
    kept.Keep(id, second, open(second), afterSecond, {elsewhere, {1}});
    EXPECT_EQ(kept.Take(id, first, afterSecond), nullptr);
  }
}

TEST(RefCountKeptDatastoresTest, ChangesThatReuseDisplacedMetadataLeaveReadersTheirCopyAndEveryCountLands) {
  struct Case {
    const char* name;
    // Changes go to the sessions in turn.
    uint8_t sessions;
    bool fromSourceOnly;
  };
  for (const Case& c : {Case{"one session", 1, false}, Case{"three sessions", 3, false},
                        Case{"three sessions, entries from the source", 3, true}}) {
    SCOPED_TRACE(c.name);
    RefCountEnvironment env;
    env.compaction.factory->Storage().EntriesFromSourceOnly = c.fromSourceOnly;
    const QorDatastoreId datastore = env.Store(40, {1, 1, 1, 1});
    const uint64_t id = datastore.ToUInt64();
    std::vector<int32_t> expected = {1, 1, 1, 1};
    uint32_t changes = 0;
    // What each change put into the cache.
    std::vector<const QorDataStructs::DatastoreMetadata*> put;
    auto cachedCount = [&](const std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata, uint16_t index) {
      return metadata->RecordsStored.At(index).Get<QorRecordRawMetadata>().RefCount;
    };
    auto change = [&](const std::vector<uint16_t>& indexes) {
      std::vector<QorRecordId> records;
      for (const uint16_t index : indexes) {
        records.push_back(RecordOf(40, index));
        ++expected[index - 1];
      }
      const auto session = RefCountSessionId(1 + changes++ % c.sessions);
      ASSERT_EQ(env.Increment(records, nullptr, true, session), std::vector<QorErrorCodes>(records.size(), QorNoError));
      const auto cached = env.compaction.Cache().Get(id);
      ASSERT_NE(cached, nullptr);
      put.push_back(cached.get());
      for (uint16_t index = 1; index <= 4; ++index) {
        EXPECT_EQ(env.StoredCount(RecordOf(40, index)), expected[index - 1]) << "record " << index;
        EXPECT_EQ(cachedCount(cached, index), expected[index - 1]) << "record " << index;
      }
    };
    // Each change's metadata is brought up to date where the one before it
    // wrote: counts written two changes back must not be lost.
    for (const std::vector<uint16_t>& indexes :
         std::vector<std::vector<uint16_t>>{{1}, {2}, {3}, {1, 4}, {2}, {2, 3}, {1}, {4}}) {
      SCOPED_TRACE(testing::PrintToString(indexes));
      change(indexes);
    }
    if (c.sessions == 1 || c.fromSourceOnly) {
      // Nobody else holds the displaced metadata: once the first changes
      // are kept, each change reuses what the one before it displaced.
      for (size_t k = 4; k < put.size(); ++k) EXPECT_EQ(put[k], put[k - 2]) << "change " << k;
    }

    // A reader of the cache keeps what it took while later changes go on.
    const auto reader = env.compaction.Cache().Get(id);
    const std::vector<int32_t> seen = expected;
    for (const std::vector<uint16_t>& indexes : std::vector<std::vector<uint16_t>>{{1}, {2, 3}, {1, 4}, {4}}) {
      SCOPED_TRACE(testing::PrintToString(indexes));
      change(indexes);
    }
    for (uint16_t index = 1; index <= 4; ++index) EXPECT_EQ(cachedCount(reader, index), seen[index - 1]);
  }
}

}  // namespace RefCountKeptDatastoresTest
