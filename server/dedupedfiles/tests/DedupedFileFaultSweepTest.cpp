// Deduped files (format 1, and cumulative) under a fail-the-n-th-call sweep:
// each file call of a file's creation, of writes into its index and of the
// flushes (index entries, bitmaps, header) fails once, a failed write also
// lands torn, and the power fails right after. The simple file service then starts again over a clean
// factory. The file, when it is there, opens with a whole header (or, when
// no flush returned, may keep a header of zeros: a failed sync's writes stay
// lost, and the service deletes such a file releasing nothing); a position
// names a record the file still holds a reference on, and what a flush that
// returned made durable is there.

#include "server/datastores/validation/IDataCompressor.h"
#include "server/dedupedfiles/formats/DedupedFileHeader.h"
#include "server/dedupedfiles/formats/DedupedFileReaderWriterCumulativeBase.h"
#include "server/dedupedfiles/formats/IDedupedFileReaderWriter.h"
#include "server/dedupedfiles/formats/ReaderWriterFactory.h"
#include "server/dedupedfiles/tests/DedupedFilesTestSupport.h"
#include "server/foundation/tests/support/FaultSweep.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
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

// A header of zeros: the file's size lasted but no flush reached its header
// (the service deletes such a file without releasing anything).
bool SweepHeaderNeverFlushed(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= DedupedFileHeader::Size &&
         std::all_of(bytes.begin(), bytes.begin() + DedupedFileHeader::Size, [](uint8_t b) { return b == 0; });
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
    if (SweepHeaderNeverFlushed(bytes)) {
      EXPECT_FALSE(firstFlushed) << "a flushed file lost its header";
      harness.reset();
      return;
    }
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

// The same life for a format 2 file, whose writes append entries: after the
// power loss every entry the header counts names a record the file holds,
// and the last of them for block 2 is the last write a flush returned for
// (or one after it).
TEST(DedupedFileFaultSweepTest, AnIncrementalIndexCountsOnlyEntriesItHoldsAndKeepsWhatAFlushReturned) {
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
    auto file =
        factory.CreateReaderWriter(kSweepName, DedupedFileInfo::Request(QorDataStructs::IfJolvIncremental, 64, 0, 4));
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
    if (SweepHeaderNeverFlushed(bytes)) {
      EXPECT_FALSE(firstFlushed) << "a flushed file lost its header";
      harness.reset();
      return;
    }
    const DedupedFileHeader header = DedupedFileHeader::Decode(bytes.data());
    EXPECT_EQ(std::string(header.Magic.begin(), header.Magic.end()), "DFHMAGIC");
    ASSERT_LE(DedupedFileHeader::Size + header.BlockCount * 16, bytes.size()) << "the header counts missing entries";
    uint64_t named = 0;
    for (uint64_t entry = 0; entry < header.BlockCount; ++entry) {
      uint64_t position = 0;
      uint64_t id = 0;
      std::memcpy(&position, bytes.data() + DedupedFileHeader::Size + 16 * entry, 8);
      std::memcpy(&id, bytes.data() + DedupedFileHeader::Size + 16 * entry + 8, 8);
      EXPECT_EQ(position, 2u) << "entry " << entry;
      if (position == 2) named = id;
      // What the index counts is never given back.
      EXPECT_GE(harness->Store().References(QorRecordId{id}), 1) << "entry " << entry << std::hex << " " << id;
    }
    if (secondFlushed) {
      EXPECT_EQ(named, second->Record) << "a flushed write is gone";
    } else if (firstFlushed) {
      EXPECT_TRUE(named == first->Record || (second && named == second->Record)) << std::hex << named;
    }
    ReaderWriterFactory factory(harness->RecordServices(), harness->Root());
    EXPECT_NO_THROW(factory.OpenReaderWriter(kSweepName, DedupedFilesCaller(1), 2));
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

// A flushed file of format 1 or 2 (position 1 written twice, so format 2
// holds a superseded entry) is marked for deletion and deleted under the
// sweep; after the power loss a start finishes what the crash cut short.
// Every record the file names has a second owner: a file that is still
// there holds all its references, and a file that went gave each back
// exactly once.
TEST(DedupedFileFaultSweepTest, ADeletionCutAnywhereGivesEveryReferenceBackOnceAfterTheNextStart) {
  for (const uint32_t format : {uint32_t{QorDataStructs::IfJolvBase}, uint32_t{QorDataStructs::IfJolvIncremental}}) {
    SCOPED_TRACE(format);
    constexpr const char* kName = "dir\\gone";
    std::unique_ptr<DedupedFilesHarness> harness;
    // The file's references per record.
    std::map<uint64_t, int64_t> held;
    QorTest::FaultSweep sweep;
    sweep.PathPart = "-deduped";
    sweep.Prepare = [&](const std::filesystem::path&) {
      harness = std::make_unique<DedupedFilesHarness>();
      held.clear();
      ReaderWriterFactory factory(harness->RecordServices(), harness->Root());
      auto file = factory.CreateReaderWriter(kName, DedupedFileInfo::Request(format, 64, 0, 4));
      const auto first = file->WriteRawData(
          DedupedFilesWrite(kSweepSession, MakeDedupedFilesBatch({1, 2, 3}), 1, kSweepHandle, DedupedFilesRun(0, 3)));
      const auto second = file->WriteRawData(
          DedupedFilesWrite(kSweepSession, MakeDedupedFilesBatch({4}), 2, kSweepHandle, DedupedFilesRun(1, 1)));
      file->Flush(kSweepSession, true);
      file->Close();
      // Format 1 gave record 2 back at the flush; format 2 keeps it.
      for (const auto& [id, references] : harness->Store().AllReferences()) {
        if (references != 0) held[id] = references;
      }
      ASSERT_EQ(held.size(), format == QorDataStructs::IfJolvBase ? 3u : 4u);
      for (const auto& [id, references] : held) {
        const QorRecordId other{id};
        harness->Store().IncrementRefCountInline(&other, 1, {});
      }
      static_cast<void>(first);
      static_cast<void>(second);
    };
    sweep.Run = [&](const auto& files, const std::filesystem::path&, const QorTest::SweepStep&) {
      harness->RestartSimpleFilesOver(files);
      ReaderWriterFactory factory(harness->RecordServices(), harness->Root());
      auto file = factory.OpenReaderWriter(kName, DedupedFilesCaller(1), 2);
      file->MarkForDeletion(kSweepSession);
      file->Delete(kSweepSession);
    };
    sweep.Check = [&](const std::filesystem::path&, const QorTest::SweepStep&, bool) {
      harness->RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
      QorCore::DedupedFileService::FinishInterruptedReleases(harness->Root(), harness->RecordServices());
      QorCore::DedupedFileService& service = harness->Start();
      const std::filesystem::path deletions = harness->PathOf(".stortmp");
      const auto pending = [&] {
        size_t count = 0;
        if (std::filesystem::exists(deletions)) {
          for (const auto& entry : std::filesystem::directory_iterator(deletions)) count += entry.is_regular_file();
        }
        return count;
      };
      EXPECT_TRUE(QorTest::Eventually([&] { return pending() == 0 && service.OpenFileCount() == 0; }))
          << pending() << " files wait in the deletion folder";
      const bool kept = std::filesystem::exists(harness->PathOf(kName));
      for (const auto& [id, references] : held) {
        EXPECT_EQ(harness->Store().References(QorRecordId{id}), kept ? references + 1 : 1)
            << std::hex << id << (kept ? ": the file is still there" : ": the file is gone");
      }
      harness.reset();
    };
    EXPECT_GE(QorTest::SweepFaults(sweep), 5u);
  }
}

}  // namespace DedupedFileFaultSweepNames
