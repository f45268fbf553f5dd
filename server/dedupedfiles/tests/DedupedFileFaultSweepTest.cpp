// Deduped files (format 1, and cumulative) under a fail-the-n-th-call sweep:
// each file call of a file's creation, of writes into its index and of the
// flushes (index entries, bitmaps, header) fails once, a failed write also
// lands torn, and the power fails right after. The simple file service then starts again over a clean
// factory. The file, when it is there, opens with a whole header; a position
// names a record the file still holds a reference on, and what a flush that
// returned made durable is there.

#include "server/datastores/validation/IDataCompressor.h"
#include "server/dedupedfiles/formats/DedupedFileHeader.h"
#include "server/dedupedfiles/formats/DedupedFileReaderWriterCumulativeBase.h"
#include "server/dedupedfiles/formats/IDedupedFileReaderWriter.h"
#include "server/dedupedfiles/formats/ReaderWriterFactory.h"
#include "server/dedupedfiles/tests/DedupedFilesTestSupport.h"
#include "server/foundation/tests/support/FaultSweep.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace DedupedFileFaultSweepNames {

using namespace QorDedupedFilesTest;
using QorCore::DedupedFileIo::DedupedFileHeader;
using QorCore::DedupedFileIo::ReaderWriterFactory;
using QorDataStructs::DedupedFileHandle;
using QorDataStructs::DedupedFileInfo;
using QorCore::DedupedFileIo::IDedupedFileReaderWriter;

const QorRemoteCommon::WriteSession kSweepSession = DedupedFilesSession(1);
const DedupedFileHandle kSweepHandle{1, 1};
constexpr const char* kSweepName = "swept";
// Block 2 of a format 1 index: the header (64 bytes), a byte, then 8 bytes a
// block.
constexpr size_t kSweepEntryOffset = 65 + 2 * 8;
// The whole index of the swept file's four blocks.
constexpr size_t kSweepIndexBytes = 65 + 4 * 8;

uint64_t SweepEntryAtBlockTwo(const std::vector<uint8_t>& bytes) {
  uint64_t value = 0;
  if (bytes.size() >= kSweepEntryOffset + sizeof(value)) std::memcpy(&value, bytes.data() + kSweepEntryOffset, 8);
  return value;
}

// Writes `variant` at block 2 as transaction `transaction`; the record's
// id, none when the write failed.
std::optional<QorRecordId> SweepWriteBlockTwo(QorCore::DedupedFileIo::IDedupedFileReaderWriter& file,
                                              uint32_t variant, uint64_t transaction) {
  const auto result = file.WriteRawData(DedupedFilesWrite(kSweepSession, MakeDedupedFilesBatch({variant}), transaction,
                                                          kSweepHandle, DedupedFilesRun(2, 1)));
  if (result->RecordIds.size() != 1 || result->Errors != std::vector<QorErrorCodes>{QorDataStructs::QorNoError}) {
    return std::nullopt;
  }
  return result->RecordIds[0];
}

// A new file's life: record A at block 2, a flush, then record B over it (A
// is given back) and the final flush.
TEST(DedupedFileFaultSweepTest, TheIndexNamesARecordItHoldsAndWhatAFlushReturnedStays) {
  std::unique_ptr<DedupedFilesHarness> harness;
  std::optional<QorRecordId> first;
  std::optional<QorRecordId> second;
  bool firstFlushed = false;
  bool secondFlushed = false;
  QorTest::FaultSweep sweep;
  sweep.Prepare = [&](const std::filesystem::path&) {
    harness = std::make_unique<DedupedFilesHarness>();
    first.reset();
    second.reset();
    firstFlushed = secondFlushed = false;
  };
  sweep.Run = [&](const auto& files, const std::filesystem::path&, const QorTest::SweepStep&) {
    harness->RestartSimpleFilesOver(files);
    ReaderWriterFactory factory(harness->RecordServices(), harness->Root());
    auto file = factory.CreateReaderWriter(kSweepName, DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 64, 0, 4));
    first = SweepWriteBlockTwo(*file, 1, 1);
    file->Flush(kSweepSession, false);
    firstFlushed = first.has_value();
    second = SweepWriteBlockTwo(*file, 2, 2);
    file->Flush(kSweepSession, true);
    secondFlushed = second.has_value();
    file->Close();
  };
  sweep.Check = [&](const std::filesystem::path&, const QorTest::SweepStep& step, bool) {
    harness->RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
    if (!step.Fired) {
      EXPECT_TRUE(secondFlushed) << "the clean run did not flush its write";
    }
    if (!std::filesystem::exists(harness->PathOf(kSweepName))) {
      EXPECT_FALSE(firstFlushed) << "a flushed file is gone";
      harness.reset();
      return;
    }
    const std::vector<uint8_t> bytes = harness->FileBytes(kSweepName);
    ASSERT_GE(bytes.size(), DedupedFileHeader::Size) << "a torn header";
    // A new file gets its size without a sync of its own: the flush that
    // makes its name last must have made the size last too.
    EXPECT_EQ(bytes.size(), kSweepIndexBytes) << "the index lost its size";
    const DedupedFileHeader header = DedupedFileHeader::Decode(bytes.data());
    EXPECT_EQ(std::string(header.Magic.begin(), header.Magic.end()), "DFHMAGIC");
    ReaderWriterFactory factory(harness->RecordServices(), harness->Root());
    EXPECT_NO_THROW(factory.OpenReaderWriter(kSweepName, DedupedFilesCaller(1), 2));

    const uint64_t named = SweepEntryAtBlockTwo(bytes);
    if (secondFlushed) {
      EXPECT_EQ(named, second->Record) << "a flushed write is gone";
    } else if (firstFlushed) {
      EXPECT_TRUE(named == first->Record || (second && named == second->Record)) << std::hex << named;
    } else {
      EXPECT_TRUE(named == 0 || (first && named == first->Record) || (second && named == second->Record))
          << std::hex << named;
    }
    // What the index names is never given back.
    if (named != 0) {
      EXPECT_GE(harness->Store().References(QorRecordId{named}), 1) << std::hex << named;
    }
    harness.reset();
  };
  EXPECT_GE(QorTest::SweepFaults(sweep), 5u);
}

// A cumulative file (its index, bitmaps and header written in place) under
// the same sweep: a new file, a whole block at position 2, a flush, another
// block over it, the final flush. After the power loss a file that a flush
// made durable opens whole and names the last flushed record (or the one
// written after it), a file no flush returned for either opens whole or is
// refused with a code, and every record the index names is still held.
TEST(DedupedFileFaultSweepTest, ACumulativeFileKeepsWhatAFlushReturnedAndNeverOpensTorn) {
  using Cumulative = QorCore::DedupedFileIo::DedupedFileReaderWriterCumulativeBase;
  constexpr uint32_t kBlock = 4096;
  std::unique_ptr<DedupedFilesHarness> harness;
  std::optional<QorRecordId> first;
  std::optional<QorRecordId> second;
  bool firstFlushed = false;
  bool secondFlushed = false;
  // Writes a block of `seed`'s bytes at position 2; the id the index then
  // names there, none when the write failed.
  const auto writeBlockTwo = [&](IDedupedFileReaderWriter& file, uint8_t seed,
                                 uint64_t transaction) -> std::optional<QorRecordId> {
    std::vector<uint8_t> plain(kBlock);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(seed + i * 7);
    std::vector<uint8_t> data;
    std::vector<QorDataStructs::QorRecordMetadata> metadata;
    std::vector<QorErrorCodes> codes;
    const std::array<uint8_t, 32> noKey{};
    harness->Services().DataCompressor->ProcessRecordsForWrite(plain.data(), 1, kBlock, 1u, noKey.data(), data,
                                                               metadata, codes);
    const std::vector<QorDataStructs::ChunkDescriptor> chunks{{2, 1, 2 * kBlock, kBlock}};
    // A copy: the packed metadata's field must not bind to a reference.
    const uint64_t stored = metadata[0].DataSize;
    auto item = std::make_shared<QorCore::ExecutionQueueItems::DedupedFileWrite>(
        kSweepSession, data.data(), metadata.data(), 2, 1, stored, transaction, kSweepHandle, 1,
        chunks.data(), true, kBlock);
    item->DataLength = data.size();
    const auto result = file.WriteRawData(item);
    if (result->Errors != std::vector<QorErrorCodes>{QorDataStructs::QorNoError}) return std::nullopt;
    const auto ids = dynamic_cast<Cumulative&>(file).ReadIndexRange(2, 1);
    if (ids.size() != 1 || ids[0].IsEmpty()) return std::nullopt;
    return ids[0];
  };
  QorTest::FaultSweep sweep;
  sweep.Prepare = [&](const std::filesystem::path&) {
    harness = std::make_unique<DedupedFilesHarness>();
    first.reset();
    second.reset();
    firstFlushed = secondFlushed = false;
  };
  sweep.Run = [&](const auto& files, const std::filesystem::path&, const QorTest::SweepStep&) {
    harness->RestartSimpleFilesOver(files);
    ReaderWriterFactory factory(harness->RecordServices(), harness->Root());
    auto file =
        factory.CreateReaderWriter(kSweepName, DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, kBlock, 0, 4));
    file->Load();
    first = writeBlockTwo(*file, 1, 1);
    file->Flush(kSweepSession, false);
    firstFlushed = first.has_value();
    second = writeBlockTwo(*file, 2, 2);
    file->Flush(kSweepSession, true);
    secondFlushed = second.has_value();
    file->Close();
  };
  sweep.Check = [&](const std::filesystem::path&, const QorTest::SweepStep& step, bool) {
    harness->RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
    if (!step.Fired) {
      EXPECT_TRUE(secondFlushed) << "the clean run did not flush its write";
    }
    if (!std::filesystem::exists(harness->PathOf(kSweepName))) {
      EXPECT_FALSE(firstFlushed) << "a flushed file is gone";
      harness.reset();
      return;
    }
    ReaderWriterFactory factory(harness->RecordServices(), harness->Root());
    std::unique_ptr<IDedupedFileReaderWriter> file;
    std::string message;
    const uint64_t code = DedupedFilesCode(
        [&] {
          file = factory.OpenReaderWriter(kSweepName, DedupedFilesCaller(1), 2);
          file->Load();
        },
        &message);
    if (code != 0) {
      // Only a file no flush returned for may be refused, and with a code.
      EXPECT_FALSE(firstFlushed) << "a flushed file does not open: " << message;
      file.reset();
      harness.reset();
      return;
    }
    const auto ids = dynamic_cast<Cumulative&>(*file).ReadIndexRange(2, 1);
    ASSERT_EQ(ids.size(), 1u);
    const uint64_t named = ids[0].IsEmpty() ? 0 : ids[0].Record;
    // A write that threw may have stored its record and named it before the
    // fault: its id is not known here, but it must be held like any other.
    if (secondFlushed) {
      EXPECT_EQ(named, second->Record) << "a flushed write is gone";
    } else if (firstFlushed) {
      EXPECT_NE(named, 0u) << "a flushed write is gone";
    }
    // What the index names is never given back.
    if (named != 0) {
      EXPECT_GE(harness->Store().References(QorRecordId{named}), 1) << std::hex << named;
    }
    file.reset();
    harness.reset();
  };
  EXPECT_GE(QorTest::SweepFaults(sweep), 5u);
}

}  // namespace DedupedFileFaultSweepNames
