// The mirror on the emulator: a process uploads blocks through the cloud
// reference and flushes the mirror after each, then dies; another restores
// the mirror and commits, and the committed blob has the block-blob layout.
#include "plugins/azure/ActiveDatastoreMetadata.h"
#include "plugins/azure/BlockId.h"
#include "plugins/azure/DatastoreBase.h"
#include "plugins/azure/tests/AzuriteBlobs.h"
#include "plugins/common/DatastoreName.h"
#include "server/foundation/files/FileFactory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDirectory.h"

#include <unistd.h>

namespace QorAzure {
namespace {

using RestoredMirror = ActiveDatastoreMetadata<QorDataStructs::QorRecordRawMetadata>;

class AzuriteMirrorRestoreTest : public QorTest::AzuriteBlobsTest {
 protected:
  BlobDatastoreParameters Parameters() const {
    BlobDatastoreParameters parameters;
    parameters.StorageAccountId = 1;
    parameters.InstanceId = 2;
    parameters.DatastoreNumber = 7;
    parameters.RecordType = 1;
    parameters.MaxDatastoreSize = 1 << 20;
    parameters.MaxBlockSize = 100;  // the metadata spans several blocks
    parameters.ParallelWriteThreads = 1;
    parameters.ActiveDatastoresPath = directory_.Path().string();
    return parameters;
  }
  std::unique_ptr<DatastoreBase<QorDataStructs::QorRecordMetadata>> Base() const {
    const BlobDatastoreParameters parameters = Parameters();
    return std::make_unique<DatastoreBase<QorDataStructs::QorRecordMetadata>>(
        parameters, BlobFactory(QorCore::FormatDatastoreName(parameters.DatastoreId())), boost::uuids::uuid{},
        nullptr);
  }
  std::unique_ptr<RestoredMirror> OpenMirror(DatastoreBase<QorDataStructs::QorRecordMetadata>& base) const {
    return std::make_unique<RestoredMirror>(
        directory_.Path().string(), base.BlobName(), [&base] { return base.ListAllBlocks("Test:ListAllBlocks"); },
        std::make_shared<QorMisc::Filesystem::FileFactory>());
  }

  QorTest::TempDirectory directory_;
};

// Record r of block b holds bytes of value 16 b + r, (b + 1) x 10 + r long.
std::vector<uint8_t> RestoreTestRecord(uint64_t block, uint16_t record) {
  return std::vector<uint8_t>((block + 1) * 10 + record, static_cast<uint8_t>(16 * block + record));
}

TEST_F(AzuriteMirrorRestoreTest, ARestoredMirrorCommitsTheLayoutReadersWalk) {
  constexpr uint64_t Blocks = 3;
  constexpr uint16_t RecordsPerBlock = 2;
  const QorTest::ChildResult child = QorTest::RunInChild([&] {
    auto base = Base();
    auto mirror = OpenMirror(*base);
    mirror->SetParameters(Parameters());
    uint16_t index = 1;
    for (uint64_t b = 1; b <= Blocks; ++b) {
      std::vector<uint8_t> block;
      std::vector<QorDataStructs::QorRecordRawMetadata> entries;
      for (uint16_t r = 0; r < RecordsPerBlock; ++r, ++index) {
        const std::vector<uint8_t> record = RestoreTestRecord(b, r);
        QorDataStructs::QorRecordRawMetadata entry;
        entry.Index = index;
        entry.ZeroBasedIndex = static_cast<uint16_t>(index - 1);
        entry.DataOffset = static_cast<uint32_t>(mirror->GetDataSize() + block.size());
        entry.DataSize = static_cast<uint32_t>(record.size());
        entry.RefCount = 1;
        reinterpret_cast<uint8_t*>(&entry.Key)[0] = static_cast<uint8_t>(index);
        entries.push_back(entry);
        block.insert(block.end(), record.begin(), record.end());
      }
      const uint64_t number = mirror->NextBlockNumber();
      const std::string id = BlockIdFromNumber(number);
      base->ExecuteWithAzureErrorConversion([&](IBlobReference& blob) { blob.UploadBlock(id, block, ""); },
                                            base->GetDatastoreId().ToUInt64(), "Test:UploadBlock");
      for (const auto& entry : entries) mirror->AddWrittenRecord(entry);
      mirror->AddBlock(number, id);
      mirror->AddDataSize(block.size());
      mirror->Flush();
    }
    _exit(0);  // no commit, no clean-up: the process is gone
  });
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.exitCode, 0);

  auto base = Base();
  auto mirror = OpenMirror(*base);
  ASSERT_TRUE(mirror->IsRestored());
  const uint64_t records = mirror->GetRecordCount();
  ASSERT_EQ(records, Blocks * RecordsPerBlock);
  QorDataStructs::DatastoreMetadata source = mirror->GetRecords();
  source.DatastoreId = base->GetDatastoreId();
  std::vector<std::string> metadataIds;
  uint64_t metadataSize = 0;
  std::vector<uint8_t> packed;
  std::array<uint8_t, 39> header{};
  std::array<uint8_t, 8> footer{};
  base->UploadMetadataBlock(metadataIds, metadataSize, packed, header, footer, [&] { return mirror->NextBlockNumber(); },
                            &source);
  ASSERT_GT(metadataIds.size(), 1u) << "the metadata spans several blocks";
  std::vector<QorAzureStorage::BlockListItem> list;
  for (const auto& id : metadataIds) list.push_back({id});
  for (const auto& id : mirror->GetBlockIds()) list.push_back({id});
  base->ExecuteWithAzureErrorConversion([&](IBlobReference& blob) { blob.UploadBlockList(list); },
                                        base->GetDatastoreId().ToUInt64(), "Test:UploadBlockList");

  const uint64_t m = 47 + 75 * records;
  EXPECT_EQ(metadataSize, m);
  const auto committed = client_->GetBlockList(container_, base->BlobName(), QorAzureStorage::BlockListFilter::Committed);
  uint64_t sum = 0;
  size_t firstData = 0;
  while (firstData < committed.size() && sum < m) sum += committed[firstData++].Size;
  EXPECT_EQ(sum, m) << "metadata blocks end exactly at M";
  EXPECT_EQ(firstData, metadataIds.size());
  ASSERT_EQ(committed.size() - firstData, Blocks);
  for (uint64_t b = 1; b <= Blocks; ++b) {
    EXPECT_EQ(committed[firstData + b - 1].Id, BlockIdFromNumber(b)) << "data blocks follow in order";
  }
  for (const auto& [index, holder] : source.RecordsStored) {
    const auto entry = holder.Get<QorDataStructs::QorRecordRawMetadata>();
    const std::vector<uint8_t> expected =
        RestoreTestRecord((index - 1) / RecordsPerBlock + 1, static_cast<uint16_t>((index - 1) % RecordsPerBlock));
    std::vector<uint8_t> read(entry.DataSize);
    client_->DownloadRange(container_, base->BlobName(), m + entry.DataOffset, read);
    EXPECT_EQ(read, expected) << "record " << index;
  }
}

}  // namespace
}  // namespace QorAzure
