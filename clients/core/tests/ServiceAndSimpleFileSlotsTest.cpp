// The synchronous slots over a recording store: the statistics record, the
// persist threshold over the dedupe cache's counts, the integrity check's
// result, the resize record after a failure, the slots that only report,
// and the simple-file handle, chunk lists, callbacks and failures.

#include "clients/core/tests/CoreClientTestSupport.h"
#include "clients/core/tests/RecordStoreFake.h"
#include "qor/CoreClientHostRecords.h"
#include "qor/HostStatus.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ServiceAndSimpleFileSlotsTestNames {

using namespace CoreClientTest;

// The instance id under which the fixture registers its store. The tests call the client's slots
// with this id, the slots find the store through the registry, and the tests then compare the
// returned status, the filled records and the calls the store noted. An id that is not registered,
// such as this one plus 1, gives NoSuchInstance.
constexpr uint8_t kServiceId = 23;

// Registers the fake store for each test and takes it out again. The descriptor holds a plain
// pointer to the store member, so the entry must leave the registry before the fixture is
// destroyed. The base fixture is set up first and torn down last, since the registry is reached
// through its State().
class ServiceAndSimpleFileSlotsTest : public CoreClientFixture {
 protected:
  void SetUp() override {
    CoreClientFixture::SetUp();
    auto descriptor = std::make_shared<QorCoreClient::QorConnectioneDescriptor>();
    descriptor->InstanceId = kServiceId;
    descriptor->StorageApi = &store;
    descriptor->IsBuiltinServer = true;
    // The registry is changed only under its exclusive lock, which the named local holds until the
    // function ends.
    const auto hold = State().Registry.Lock().LockExclusive();
    State().Registry.Insert(descriptor);
  }
  void TearDown() override {
    RemoveStore();
    CoreClientFixture::TearDown();
  }
  // Some tests call this themselves to make the instance vanish, and TearDown then calls it again,
  // so erasing an absent id has to be harmless.
  void RemoveStore() {
    const auto hold = State().Registry.Lock().LockExclusive();
    State().Registry.Erase(kServiceId);
  }

  RecordStoreFake store;
};

// Collects the percentages a slot reports. The slots take a plain function and a context pointer,
// so the object itself travels as the context.
struct Progress {
  static void Report(void* context, double percent) { static_cast<Progress*>(context)->Reports.push_back(percent); }
  std::vector<double> Reports;
};

TEST_F(ServiceAndSimpleFileSlotsTest, StatisticsOfAnIdleServer) {
  QorCoreClient::HostStatistics statistics{};
  EXPECT_EQ(client->qor_get_statistics(kServiceId, &statistics), 0u);
  EXPECT_EQ(statistics.Ratio, 0.0);
  EXPECT_EQ(statistics.One80, 1);
  EXPECT_EQ(statistics.One88, 1);
  EXPECT_EQ(statistics.BlockSize, 512u);
  EXPECT_EQ(client->qor_get_statistics(kServiceId, nullptr), QorHostStatus::InvalidParameter);
}

// The threshold counts in ten-thousandths of the buckets, and a persist happens only when the
// overwrites exceed it. With 1000 buckets and threshold 500, 50 overwrites give 50 * 10000 / 1000
// = 500 and do not persist, while 51 give 510 and do. Threshold 0 persists from the first
// overwrite, but not without one.
TEST_F(ServiceAndSimpleFileSlotsTest, PersistThresholdDecidesOnOverwrites) {
  struct Case {
    uint32_t Threshold;
    uint64_t Buckets;
    uint64_t Overwrites;
    int Persists;
  };
  const Case cases[] = {{0, 1000, 1, 1},        {0, 1000, 0, 0},     {10000, 1000, 1000, 0},
                        {10000, 1000, 1001, 1}, {500, 1000, 50, 0},  {500, 1000, 51, 1},
                        {0, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Threshold << " " << c.Buckets << " " << c.Overwrites);
    store.Persists = 0;
    store.Properties = {};
    store.Properties.BucketsCount = c.Buckets;
    store.Properties.ChangedBucketsCount = c.Overwrites;
    EXPECT_EQ(client->qor_set_persist_threshold(c.Threshold), 1u);
    EXPECT_EQ(client->qor_get_persist_threshold(), c.Threshold);
    EXPECT_EQ(client->qor_persist_dedupe_cache(), 0u);
    // The slot returns 0 whether or not it persisted, so only the store's counter tells the cases
    // apart.
    EXPECT_EQ(store.Persists, c.Persists);
    EXPECT_EQ(client->qor_get_dedupe_cache_properties(), static_cast<uint32_t>(c.Overwrites));
  }
  client->qor_set_persist_threshold(500);
  RemoveStore();
  EXPECT_EQ(client->qor_get_dedupe_cache_properties(), 0u);
}

// The result is a set of flags, each mapped to its own status bit: 1 gives 0x8, 2 gives 0x800, and
// both together give 0x808.
TEST_F(ServiceAndSimpleFileSlotsTest, IntegrityResultFlagsBecomeStatuses) {
  const std::pair<int32_t, uint64_t> cases[] = {{0, 0}, {1, 0x8}, {2, 0x800}, {3, 0x808}};
  for (const auto& [flags, status] : cases) {
    store.IntegrityFlags = flags;
    Progress progress;
    EXPECT_EQ(client->qor_check_integrity(kServiceId, 0, 0, 0, 0, 0, 0, &Progress::Report, &progress), status);
    // The fake answers the first progress query with 4 of 4 done and finished, so exactly one
    // report of 100 arrives.
    EXPECT_EQ(progress.Reports, std::vector<double>{100.0});
  }
  EXPECT_EQ(client->qor_check_integrity(kServiceId + 1, 0, 0, 0, 0, 0, 0, nullptr, nullptr),
            QorHostStatus::NoSuchInstance);
}

TEST_F(ServiceAndSimpleFileSlotsTest, ResizeRecordIsFilledAfterAFailure) {
  store.Behaviour = [] { return uint64_t{QorDataStructs::QorInvalidOperation}; };
  QorCoreClient::HostResizeProgress progress;
  // The fill pattern makes a field the slot leaves untouched show up as nonzero.
  std::memset(&progress, 0x77, sizeof(progress));
  EXPECT_EQ(client->qor_get_resize_dedupe_cache_progress(kServiceId, &progress), QorHostStatus::InvalidOperation);
  // Filled from the zeroed answer the failed call left.
  EXPECT_EQ(progress.TotalSlots, 0u);
  EXPECT_EQ(progress.State, 0u);
  EXPECT_EQ(progress.Status, 0u);
  // The store would still fail with InvalidOperation, so this status shows that the null record is
  // what decides the answer.
  EXPECT_EQ(client->qor_get_resize_dedupe_cache_progress(kServiceId, nullptr), QorHostStatus::InvalidParameter);
}

TEST_F(ServiceAndSimpleFileSlotsTest, ReportingSlotsAnswerFixedValues) {
  Progress progress;
  EXPECT_EQ(client->qor_noop_progress_9(0, 0, 0, 0, 0, &Progress::Report, &progress), 0u);
  EXPECT_EQ(client->qor_noop_progress_10(0, 0, 0, 0, 0, &Progress::Report, &progress), 0u);
  EXPECT_EQ(client->qor_noop_progress_38(0, 0, 0, &Progress::Report, &progress), 0u);
  EXPECT_EQ(client->qor_noop_progress_44(0, &Progress::Report, &progress), 0u);
  // The four calls share one Progress, and each adds a single report of 100.
  EXPECT_EQ(progress.Reports, std::vector<double>(4, 100.0));
  EXPECT_EQ(client->qor_noop_true_21() + client->qor_noop_true_22(), 2u);
  EXPECT_EQ(client->qor_noop_false_24() + client->qor_noop_false_26() + client->qor_noop_false_27() +
                client->qor_noop_false_35() + client->qor_noop_false_36() + client->qor_noop_false_37() +
                client->qor_noop_false_46(),
            0u);
  // Four bytes longer than the 20 the slot clears, so that byte 20 keeping 0xFF shows it stops
  // there.
  std::vector<uint8_t> info(24, 0xFF);
  EXPECT_EQ(client->qor_zero_info_45(info.data()), info.data());
  EXPECT_EQ(std::vector<uint8_t>(info.begin(), info.begin() + 20), std::vector<uint8_t>(20, 0));
  EXPECT_EQ(info[20], 0xFF);
  EXPECT_EQ(client->qor_create_crypto_context(info.data(), 5, 0), nullptr);
}

TEST_F(ServiceAndSimpleFileSlotsTest, SimpleFileHandlesChunksAndFailures) {
  // Starts nonzero so that the 0 expected below must have been written by the slot.
  uint64_t status = 1;
  auto* created = client->qor_create_simple_file(kServiceId, 100, &status);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(status, 0u);
  auto* opened = client->qor_open_simple_file(kServiceId, 0x0102030405060708, &status);
  ASSERT_NE(opened, nullptr);
  // Created and opened handles share a byte layout: the instance id at offset 40, the letter W at
  // 41 and the eight-byte file id from 42. That offset is not a multiple of 8, hence the memcpy
  // below.
  for (auto* handle : {created, opened}) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(handle);
    EXPECT_EQ(bytes[40], kServiceId);
    EXPECT_EQ(bytes[41], 'W');
  }
  uint64_t openedId = 0;
  std::memcpy(&openedId, reinterpret_cast<const uint8_t*>(opened) + 42, 8);
  EXPECT_EQ(openedId, 0x0102030405060708u);

  int callbacks = 0;
  std::thread::id callbackThread;
  struct Seen {
    int* Count;
    std::thread::id* Thread;
  } seen{&callbacks, &callbackThread};
  // A lambda without captures converts to a plain function pointer, so the counter and the thread
  // id reach it through the context.
  const auto done = [](void* context) {
    auto* s = static_cast<Seen*>(context);
    ++*s->Count;
    *s->Thread = std::this_thread::get_id();
  };
  uint8_t buffer[64] = {};
  // An empty chunk list may be null: the read succeeds and runs the callback without handing the
  // store a chunk.
  EXPECT_EQ(client->qor_read_simple_file_chunked(opened, buffer, nullptr, 0, done, &seen, nullptr, &status), 1u);
  EXPECT_TRUE(store.Chunks.empty());
  // The single read reaches the store as a list of one chunk.
  EXPECT_EQ(client->qor_read_simple_file(opened, buffer, 9, 33, done, &seen, nullptr, &status), 1u);
  EXPECT_EQ(store.Chunks, (std::vector<QorCore::SimpleFileChunk>{{9, 33}}));
  EXPECT_EQ(callbacks, 2);
  // The callback has run on the calling thread by the time the slot returns.
  EXPECT_EQ(callbackThread, std::this_thread::get_id());
  // A null list with a count of 2 is refused. Failed calls do not run the callback, so the count
  // is still 2 after the failed write below.
  EXPECT_EQ(client->qor_read_simple_file_chunked(opened, buffer, nullptr, 2, done, &seen, nullptr, &status), 0u);
  EXPECT_EQ(status, QorHostStatus::InvalidParameter);

  store.Behaviour = [] { return uint64_t{QorDataStructs::QorSimpleFileDoesNotExist}; };
  EXPECT_EQ(client->qor_write_simple_file(opened, buffer, 0, 8, done, &seen, nullptr, &status), 0u);
  EXPECT_EQ(status, QorHostStatus::SimpleFileMissing);
  EXPECT_EQ(callbacks, 2);
  EXPECT_EQ(client->qor_open_simple_file(kServiceId, 5, &status), nullptr);
  EXPECT_EQ(status, QorHostStatus::SimpleFileMissing);
  // The store succeeds again, so the failing close below is due to the missing registration alone.
  store.Behaviour = [] { return uint64_t{0}; };

  EXPECT_EQ(client->qor_close_simple_file(created, &status), 1u);
  RemoveStore();
  EXPECT_EQ(client->qor_close_simple_file(opened, &status), 0u);
  EXPECT_EQ(status, QorHostStatus::NoSuchInstance);
  // A failed close leaves the handle with the caller, so the test frees it here; the handle closed
  // successfully above must not be deleted again.
  delete opened;
}

}  // namespace ServiceAndSimpleFileSlotsTestNames
