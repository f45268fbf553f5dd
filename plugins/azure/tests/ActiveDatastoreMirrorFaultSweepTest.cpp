// The cloud active datastore's local mirror under a fail-the-n-th-call sweep:
// each file call of three flushes (a block and a record each) fails once, a
// failed write also lands torn, and the power fails right after. A mirror
// opened over a clean factory then restores. A flush that returned comes
// back whole; the flush cut short comes back whole or not at all; nothing
// comes back torn, and no restore fails.

#include "plugins/azure/ActiveDatastoreMetadata.h"
#include "plugins/azure/BlockId.h"
#include "plugins/azure/DatastoreBase.h"
#include "plugins/azure/tests/FakeBlobReference.h"
#include "plugins/azure/tests/MirrorTestRecords.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/tests/support/FaultSweep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ActiveDatastoreMirrorFaultSweepNames {

using SweepMirror = QorAzure::ActiveDatastoreMetadata<QorDataStructs::QorRecordRawMetadata>;
using SweepBase = QorAzure::DatastoreBase<QorDataStructs::QorRecordMetadata>;

constexpr uint16_t kSweepFlushes = 3;

// The datastore's blob (in memory: the cloud keeps it through the power
// loss) and the mirror's place under a round's directory.
struct MirrorSweepBlob {
  MirrorSweepBlob(const std::filesystem::path& directory, std::shared_ptr<QorTest::FakeBlobState> state)
      : Path((directory / "active").string()),
        Base(QorTest::MirrorTestParameters(Path), QorTest::FakeBlobFactory(std::move(state)), boost::uuids::uuid{}, nullptr,
             [](std::chrono::milliseconds) {}) {}

  std::unique_ptr<SweepMirror> Open(std::shared_ptr<QorMisc::Filesystem::IFileFactory> files) {
    return std::make_unique<SweepMirror>(
        Path, Base.BlobName(), [this] { return Base.ListAllBlocks("Test:List"); }, std::move(files));
  }

  std::string Path;
  SweepBase Base;
};

TEST(ActiveDatastoreMirrorFaultSweepTest, AFlushThatReturnedComesBackWholeAndNothingComesBackTorn) {
  std::shared_ptr<QorTest::FakeBlobState> state;
  uint64_t flushed = 0;  // flushes of the round that returned
  QorTest::FaultSweep sweep;
  sweep.Prepare = [&](const std::filesystem::path&) {
    state = std::make_shared<QorTest::FakeBlobState>();
    flushed = 0;
  };
  sweep.Run = [&](const auto& files, const std::filesystem::path& directory, const QorTest::SweepStep&) {
    MirrorSweepBlob blob(directory, state);
    auto mirror = blob.Open(files);
    mirror->SetParameters(QorTest::MirrorTestParameters(blob.Path));
    for (uint16_t index = 1; index <= kSweepFlushes; ++index) {
      const uint64_t number = mirror->NextBlockNumber();
      const std::string id = QorAzure::BlockIdFromNumber(number);
      blob.Base.Blob()->UploadBlock(id, std::vector<uint8_t>(100, static_cast<uint8_t>(index)), "");
      mirror->AddBlock(number, id);
      mirror->AddWrittenRecord(QorTest::MirrorTestEntry(index));
      mirror->AddDataSize(100);
      mirror->Flush();
      ++flushed;
    }
  };
  sweep.Check = [&](const std::filesystem::path& directory, const QorTest::SweepStep& step, bool threw) {
    MirrorSweepBlob blob(directory, state);
    std::unique_ptr<SweepMirror> restored;
    try {
      restored = blob.Open(std::make_shared<QorMisc::Filesystem::FileFactory>());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the restore failed: " << e.what();
      return;
    }
    const uint64_t count = restored->GetRecordCount();
    if (!threw) {
      EXPECT_EQ(count, kSweepFlushes) << "a clean run came back short";
    }
    EXPECT_TRUE(count == flushed || count == flushed + 1)
        << count << " records back after " << flushed << " flushes returned";
    EXPECT_EQ(restored->IsRestored(), count != 0);
    EXPECT_EQ(restored->GetDataSize(), 100 * count);
    EXPECT_EQ(restored->GetBlockIds().size(), count);
    for (uint16_t index = 1; index <= count; ++index) {
      // Packed fields: compared as copies.
      const uint32_t offset =
          restored->GetRecords().RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>().DataOffset;
      const uint32_t expected = QorTest::MirrorTestEntry(index).DataOffset;
      EXPECT_EQ(offset, expected) << "record " << index;
    }
    EXPECT_FALSE(std::filesystem::exists(restored->FilePath() + ".tmp")) << "an interrupted flush's file stayed";
    (void)step;
  };
  EXPECT_GE(QorTest::SweepFaults(sweep), 5u);
}

}  // namespace ActiveDatastoreMirrorFaultSweepNames
