// The cloud datastores on the emulator: records written through active
// datastores read back through protected ones opened by id, erased through
// mutable ones, and a process killed around an erase's commit.
#include "plugins/azure/ActiveDatastore.h"
#include "plugins/azure/CloudCrashPoints.h"
#include "plugins/azure/MutableDatastore.h"
#include "plugins/azure/ProtectedDatastore.h"
#include "plugins/azure/tests/AzuriteBlobs.h"
#include "plugins/azure/tests/CloudDatastoreTestSupport.h"
#include "plugins/common/DatastoreName.h"
#include "server/datastores/DatastoreException.h"
#include "server/foundation/files/FileFactory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDirectory.h"

namespace QorAzure {
namespace {

using QorDataStructs::QorRecordRawMetadata;

class AzuriteDatastoreTest : public QorTest::AzuriteBlobsTest {
 protected:
  BlobDatastoreParameters Parameters(uint64_t number, uint64_t maxSize, uint64_t maxBlock) const {
    return QorCloudTest::CloudParameters(maxSize, maxBlock, (directory_.Path() / "active").string(), number);
  }
  BlobReferenceFactory Blobs(const BlobDatastoreParameters& parameters) const {
    return BlobFactory(QorCore::FormatDatastoreName(parameters.DatastoreId()));
  }
  std::unique_ptr<ActiveDatastore<QorDataStructs::QorRecordMetadata>> Active(const BlobDatastoreParameters& p) {
    return std::make_unique<ActiveDatastore<QorDataStructs::QorRecordMetadata>>(
        p, Blobs(p), session_, nullptr, std::make_shared<QorMisc::Filesystem::FileFactory>());
  }
  template <typename Datastore>
  std::unique_ptr<Datastore> Open(const BlobDatastoreParameters& p) {
    return std::make_unique<Datastore>(p, Blobs(p), session_, nullptr);
  }

  QorTest::TempDirectory directory_;
  boost::uuids::uuid session_ = QorCloudTest::CloudSession(11);
};

using CloudProtected = ProtectedDatastore<QorRecordRawMetadata>;
using CloudMutable = MutableDatastore<QorRecordRawMetadata>;

TEST_F(AzuriteDatastoreTest, RecordsGoThroughFullDatastoresAndComeBackAfterErasure) {
  constexpr uint32_t RecordSize = 64 << 10;
  constexpr uint64_t MaxSize = 512ull * RecordSize;
  constexpr size_t Records = 1000;
  constexpr size_t Batch = 100;
  const QorCloudTest::RecordBatch all = QorCloudTest::MakeBatch(std::vector<uint32_t>(Records, RecordSize), 5);

  // Which datastore and id each record went to.
  std::vector<std::pair<size_t, QorDataStructs::QorRecordId>> placed(Records);
  std::vector<BlobDatastoreParameters> datastores = {Parameters(1, MaxSize, 4 << 20)};
  auto active = Active(datastores.back());
  size_t next = 0;
  while (next < Records) {
    const size_t end = std::min(Records, next + Batch);
    QorCloudTest::RecordBatch batch;
    batch.Records.assign(all.Records.begin() + static_cast<std::ptrdiff_t>(next),
                         all.Records.begin() + static_cast<std::ptrdiff_t>(end));
    batch.Data.assign(all.Data.begin() + static_cast<std::ptrdiff_t>(next * RecordSize),
                      all.Data.begin() + static_cast<std::ptrdiff_t>(end * RecordSize));
    const auto outcome = QorCloudTest::WriteBatch(*active, batch);
    ASSERT_EQ(outcome.errorCode, 0u);
    for (uint64_t i = 0; i < outcome.position; ++i) placed[next + i] = {datastores.size() - 1, outcome.ids[i]};
    next += outcome.position;
    if (outcome.full) {
      active->Commit();
      datastores.push_back(Parameters(datastores.size() + 1, MaxSize, 4 << 20));
      active = Active(datastores.back());
    }
  }
  active->Commit();
  ASSERT_EQ(datastores.size(), 2u);
  EXPECT_EQ(std::count_if(placed.begin(), placed.end(), [](const auto& p) { return p.first == 0; }), 512);
  EXPECT_EQ(std::count_if(placed.begin(), placed.end(), [](const auto& p) { return p.first == 1; }), 488);

  auto readBack = [&](size_t record, CloudProtected& reader, const QorDataStructs::DatastoreMetadata& metadata) {
    const auto entry = metadata.RecordsStored.At(placed[record].second.GetRecordIndex()).Get<QorRecordRawMetadata>();
    std::vector<uint8_t> bytes(entry.DataSize);
    reader.ReadData(entry.DataOffset, entry.DataSize, bytes.data());
    return bytes == QorCloudTest::RecordBytes(all, record);
  };
  std::vector<std::unique_ptr<CloudProtected>> readers;
  std::vector<std::shared_ptr<QorDataStructs::DatastoreMetadata>> metadata;
  for (const auto& p : datastores) {
    readers.push_back(Open<CloudProtected>(p));
    metadata.push_back(readers.back()->ReadFullMetadata());
  }
  for (size_t record = 0; record < Records; ++record) {
    ASSERT_TRUE(readBack(record, *readers[placed[record].first], *metadata[placed[record].first])) << record;
  }

  // Every other record loses its last reference and is erased.
  auto changed = Open<CloudMutable>(datastores[1]);
  auto counts = changed->ReadFullMetadata();
  std::unordered_set<uint16_t> dropped;
  std::vector<QorDataStructs::QorRecordId> erase;
  for (size_t record = 512; record < Records; record += 2) {
    const uint16_t index = placed[record].second.GetRecordIndex();
    counts->RecordsStored.At(index).Get<QorRecordRawMetadata>().RefCount = 0;
    dropped.insert(index);
    erase.push_back(placed[record].second);
  }
  changed->UpdateRecordsMetadata(dropped, *counts);
  const auto erased = changed->EraseRecords(erase);
  EXPECT_EQ(erased->RecordsStored.GetCount(), 244u);
  auto reader = Open<CloudProtected>(datastores[1]);
  for (size_t record = 513; record < Records; record += 2) {
    ASSERT_TRUE(readBack(record, *reader, *erased)) << record;
  }

  Open<CloudMutable>(datastores[0])->Delete();
  std::vector<uint8_t> byte(1);
  try {
    Open<CloudProtected>(datastores[0])->ReadData(0, 1, byte.data());
    ADD_FAILURE() << "read a deleted datastore";
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreDoesNotExist);
  }
}

TEST_F(AzuriteDatastoreTest, AProcessKilledAroundAnErasesCommitLeavesOneWholeVersion) {
  struct Case {
    uint32_t point;
    uint64_t recordsAfter;
  };
  const std::vector<Case> cases = {{CrashPoints::EraseBeforeBlockListCommit, 4},
                                   {CrashPoints::EraseAfterBlockListCommit, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    const BlobDatastoreParameters p = Parameters(20 + c.point, 1 << 20, 100);
    const QorCloudTest::RecordBatch batch = QorCloudTest::MakeBatch({60, 60, 60, 60}, 3);
    auto active = Active(p);
    const auto written = QorCloudTest::WriteBatch(*active, batch);
    ASSERT_EQ(written.position, 4u);
    active->Commit();
    auto counts = Open<CloudMutable>(p)->ReadFullMetadata();
    counts->RecordsStored.At(1).Get<QorRecordRawMetadata>().RefCount = 0;
    counts->RecordsStored.At(3).Get<QorRecordRawMetadata>().RefCount = 0;
    Open<CloudMutable>(p)->UpdateRecordsMetadata({1, 3}, *counts);

    const QorTest::ChildResult child = QorTest::RunInChild([&] {
      auto datastore = Open<CloudMutable>(p);
      QorCloudTest::ArmCloudCrashPoint(c.point);
      datastore->EraseRecords({written.ids[0], written.ids[2]});
    });
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.exitCode, QorCrashPointExitCode);

    auto reader = Open<CloudProtected>(p);
    const auto metadata = reader->ReadFullMetadata();
    EXPECT_EQ(metadata->RecordsStored.GetCount(), c.recordsAfter);
    for (const auto& [index, holder] : metadata->RecordsStored) {
      const auto entry = holder.Get<QorRecordRawMetadata>();
      std::vector<uint8_t> bytes(entry.DataSize);
      reader->ReadData(entry.DataOffset, entry.DataSize, bytes.data());
      EXPECT_EQ(bytes, QorCloudTest::RecordBytes(batch, index - 1u)) << "record " << index;
    }
  }
}

}  // namespace
}  // namespace QorAzure
