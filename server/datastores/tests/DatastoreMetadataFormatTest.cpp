/*
 * Pins the byte layout of packed datastore metadata and checks that packing and extracting are
 * inverses of each other. The tests build metadata from predictable entries, pack it into a byte
 * vector, then read fields at fixed offsets or extract the blob into a fresh object. Failure tests
 * start from a valid blob and patch single fields, so the error they expect comes from that
 * change. Offsets throughout assume a 39-byte header, entries of 75 bytes (313 for record type 2)
 * and an 8-byte footer, so a layout change means revising the literals across the tests.
 */
#include "qor/RecordType.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace QorDataStructs;
using QorCore::ExtractDatastoreMetadata;
using QorCore::PackDatastoreMetadata;

namespace {

// Packed fields are copied before gtest binds them to references.
template <typename T>
T FormatValue(T value) {
  return value;
}

QorDatastoreId TestDatastoreId() {
  QorDatastoreId id;
  id.StorageLocation = 3;
  id.InstanceId = 1;
  id.DatastoreNumber = 258;
  id.RecordTypeFlags = NormalRecordType;
  return id;
}

// Derives the fields that vary from the index, so an entry can be rebuilt for comparison instead
// of being kept. Index 5 gives offset 500, zero-based index 4 and reference count 5. The index
// must be at least 1, since 0 would wrap the zero-based index to 65535. The key byte keeps the low
// eight bits, so index 400 stores 144.
QorRecordRawMetadata FormatEntry(uint16_t index) {
  QorRecordRawMetadata entry;
  entry.Index = index;
  entry.DataOffset = index * 100u;
  entry.ZeroBasedIndex = static_cast<uint16_t>(index - 1);
  entry.DataSize = 100;
  entry.Key.Bytes[0] = static_cast<uint8_t>(index);
  entry.RefCount = index;
  return entry;
}

// Builds metadata of record type 1 with one entry per listed index. The list need not be sorted,
// which the packing test uses to check the output order.
DatastoreMetadata NormalMetadata(const std::vector<uint16_t>& indexes) {
  DatastoreMetadata metadata;
  metadata.RecordType = 1;
  metadata.DatastoreId = TestDatastoreId();
  for (uint16_t index : indexes) metadata.RecordsStored.Put(FormatEntry(index));
  return metadata;
}

std::vector<uint8_t> Packed(const DatastoreMetadata& metadata) {
  std::vector<uint8_t> blob;
  PackDatastoreMetadata(metadata, blob);
  return blob;
}

// Copies with memcpy because packed fields sit at unaligned offsets such as 25 and 33, where
// dereferencing a cast pointer would be undefined. There is no bounds check, so the caller must
// know that offset plus sizeof(T) fits in the vector.
template <typename T>
T FormatReadAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Overwrites bytes in place without growing the vector, so the target range must already exist. It
// lets a test change one field of a valid blob and leave the rest consistent.
template <typename T>
void WriteAt(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

std::string Text(const std::vector<uint8_t>& bytes, size_t offset, size_t length) {
  return std::string(reinterpret_cast<const char*>(bytes.data()) + offset, length);
}

// The first line of the InvalidOperationException (code 7) that extracting
// `blob` raises.
std::string ExtractError(const std::vector<uint8_t>& blob) {
  DatastoreMetadata metadata;
  // Only this exception type is turned into text; another type escapes and fails the calling test.
  try {
    ExtractDatastoreMetadata(metadata, blob);
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorErrorCodes::QorInvalidOperation);
    const std::string text = e.what();
    // If the message has no newline, find returns npos and substr keeps the whole text.
    return text.substr(0, text.find('\n'));
  }
  // Matches none of the expected messages, so a blob that was wrongly accepted shows up as a plain
  // mismatch.
  return "<accepted>";
}

}  // namespace

TEST(DatastoreMetadataFormatTest, PacksPresentRecordsBetweenHeaderAndFooter) {
  DatastoreMetadata metadata = NormalMetadata({5, 1, 2});
  const std::vector<uint8_t> blob = Packed(metadata);

  // 39 header bytes, 3 × 75 entry bytes and 8 footer bytes make 272. This is an ASSERT because the
  // reads below index into the blob unchecked.
  ASSERT_EQ(blob.size(), 272u);
  EXPECT_EQ(Text(blob, 0, 8), "DSMDHEDR");
  EXPECT_EQ(FormatReadAt<uint32_t>(blob, 8), 1u);
  EXPECT_EQ(FormatReadAt<uint64_t>(blob, 12), TestDatastoreId().ToUInt64());
  EXPECT_EQ(FormatReadAt<uint32_t>(blob, 20), 1u);
  EXPECT_EQ(blob[24], 0);
  EXPECT_EQ(FormatReadAt<uint64_t>(blob, 25), 0u);
  // Offset 33 holds the total size of the entries in bytes, 3 × 75 = 225, while offset 37 holds
  // their count.
  EXPECT_EQ(FormatReadAt<uint32_t>(blob, 33), 225u);
  EXPECT_EQ(FormatReadAt<uint16_t>(blob, 37), 3);
  EXPECT_EQ(Text(blob, 264, 8), "DSMDFTER");
  // Entries in increasing index, each a byte copy of the stored entry.
  const uint16_t expected[] = {1, 2, 5};
  for (size_t i = 0; i < 3; ++i) {
    // The entries start at 39, 114 and 189, and the last one ends at 264, where the footer begins.
    EXPECT_EQ(FormatReadAt<QorRecordRawMetadata>(blob, 39 + 75 * i), FormatEntry(expected[i])) << i;
  }
}

TEST(DatastoreMetadataFormatTest, ExtractRestoresSlotsCountAndHeader) {
  const std::vector<uint8_t> blob = Packed(NormalMetadata({1, 2, 5}));
  DatastoreMetadata metadata;
  ExtractDatastoreMetadata(metadata, blob);

  EXPECT_EQ(metadata.RecordType, 1u);
  EXPECT_EQ(metadata.DatastoreId, TestDatastoreId());
  // The slot count follows the highest index, 5, while the record count is 3, because indexes 3
  // and 4 are gaps that must come back as absent.
  EXPECT_EQ(metadata.RecordsStored.GetSlotCount(), 5u);
  EXPECT_EQ(metadata.RecordsStored.GetCount(), 3u);
  EXPECT_FALSE(metadata.RecordsStored.IsPresent(3));
  EXPECT_FALSE(metadata.RecordsStored.IsPresent(4));
  for (uint16_t index : {1, 2, 5}) {
    EXPECT_EQ(metadata.RecordsStored.At(index).Get<QorRecordRawMetadata>(), FormatEntry(index)) << index;
  }
  EXPECT_EQ(metadata.Header, DatastoreHeader::ReadFrom(blob.data()));
  EXPECT_EQ(FormatValue(metadata.Header.EntryCount), 3);
  EXPECT_EQ(metadata.Footer, DatastoreFooter::Valid());
  // Packing what was read gives the same bytes.
  EXPECT_EQ(Packed(metadata), blob);
}

TEST(DatastoreMetadataFormatTest, ZombieMarkTravelsThroughTheHeader) {
  DatastoreMetadata metadata = NormalMetadata({1});
  metadata.Header.ZombieFlag = 1;
  metadata.Header.ZombieErrorCode = QorDatastoreCorrupted;
  // Every other header field is built afresh.
  metadata.Header.Version = 77;
  metadata.Header.EntryCount = 999;
  const std::vector<uint8_t> blob = Packed(metadata);
  EXPECT_EQ(blob[24], 1);
  // The error code is stored as a 64-bit number, and 57 is the value expected for
  // QorDatastoreCorrupted.
  EXPECT_EQ(FormatReadAt<uint64_t>(blob, 25), 57u);
  EXPECT_EQ(FormatReadAt<uint32_t>(blob, 8), 1u);
  // The count comes from the one stored record, not from the stale 999 set above.
  EXPECT_EQ(FormatReadAt<uint16_t>(blob, 37), 1);

  DatastoreMetadata read;
  ExtractDatastoreMetadata(read, blob);
  EXPECT_TRUE(read.Header.IsZombie());
  EXPECT_EQ(FormatValue(read.Header.ZombieErrorCode), 57u);
}

// Open datastores answer header asks with this instead of a pack: any field
// it gets differently would tell readers another entry count or zombie state
// than the commit writes.
TEST(DatastoreMetadataFormatTest, TheHeaderWithoutAPackIsThePackedOne) {
  DatastoreMetadata sparse = NormalMetadata({1, 2, 3, 9, 400});
  // Leaves records 1, 2, 9 and 400, so neither the highest index nor the number of insertions
  // gives the right entry count.
  sparse.RecordsStored.Remove(3);
  DatastoreMetadata zombie = NormalMetadata({1});
  zombie.Header.ZombieFlag = 1;
  zombie.Header.ZombieErrorCode = QorDatastoreCorrupted;
  zombie.Header.EntryCount = 999;
  DatastoreMetadata emptyUgly;
  emptyUgly.RecordType = 2;
  emptyUgly.DatastoreId = TestDatastoreId();
  const struct {
    const char* name;
    DatastoreMetadata metadata;
  } cases[] = {{"empty", NormalMetadata({})},
               {"dense", NormalMetadata({1, 2, 3})},
               {"sparse, one removed", sparse},
               {"zombie, stale figures", zombie},
               {"empty ugly", emptyUgly}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> blob = Packed(c.metadata);
    EXPECT_TRUE(QorCore::PackedDatastoreHeader(c.metadata) == DatastoreHeader::ReadFrom(blob.data())) << c.name;
  }
}

TEST(DatastoreMetadataFormatTest, EmptyDatastoresPackToFortySevenBytesAndReadBack) {
  for (uint32_t recordType : {1u, 2u}) {
    DatastoreMetadata metadata;
    metadata.RecordType = recordType;
    metadata.DatastoreId = TestDatastoreId();
    const std::vector<uint8_t> blob = Packed(metadata);
    // With no entries the blob is just the 39-byte header and the 8-byte footer, so both record
    // types give the same size and the footer starts at 39.
    ASSERT_EQ(blob.size(), 47u) << recordType;
    EXPECT_EQ(FormatReadAt<uint32_t>(blob, 33), 0u);
    EXPECT_EQ(Text(blob, 39, 8), "DSMDFTER");

    DatastoreMetadata read;
    ExtractDatastoreMetadata(read, blob);
    EXPECT_EQ(read.RecordType, recordType);
    EXPECT_TRUE(read.RecordsStored.Empty());
    EXPECT_EQ(read.RecordsStored.GetSlotCount(), 0u);
  }
}

TEST(DatastoreMetadataFormatTest, ParserRefusesBadBlobsWithoutReadingPastThem) {
  const std::vector<uint8_t> valid = Packed(NormalMetadata({1, 2, 5}));
  // Each blob is built when the loop calls its lambda. The lambdas that capture by reference read
  // the shared valid blob and change a copy, so one case cannot affect the next.
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> blob;
    const char* error;
  };
  const Case cases[] = {
      {"empty", [] { return std::vector<uint8_t>{}; }, "Invalid metadata buffer size"},
      {"shorter than a header", [&] { return std::vector<uint8_t>(valid.begin(), valid.begin() + 38); },
       "Invalid metadata buffer size"},
      {"header without room for a footer", [&] { return std::vector<uint8_t>(valid.begin(), valid.begin() + 46); },
       "Invalid metadata buffer size"},
      {"121 bytes claiming one entry",
       [] {
         std::vector<uint8_t> blob = Packed(NormalMetadata({1}));
         // One complete entry needs 39 + 75 + 8 = 122 bytes, so this blob is one byte short.
         blob.resize(121);
         return blob;
       },
       "Invalid metadata buffer size"},
      {"truncated inside the footer", [&] { return std::vector<uint8_t>(valid.begin(), valid.end() - 1); },
       "Invalid metadata buffer size"},
      {"entry count larger than the blob",
       [&] {
         std::vector<uint8_t> blob = valid;
         WriteAt<uint16_t>(blob, 37, 60000);
         // Count and byte size agree with each other here, so only a comparison with the real blob
         // length can reject it.
         WriteAt<uint32_t>(blob, 33, 60000u * 75);
         return blob;
       },
       "Invalid metadata buffer size"},
      {"entry count beyond the entry bytes",
       [&] {
         std::vector<uint8_t> blob = valid;
         WriteAt<uint16_t>(blob, 37, 60000);
         return blob;
       },
       "Invalid metadata buffer size"},
      {"entry bytes beyond the entry count",
       [&] {
         std::vector<uint8_t> blob = valid;
         // Close to the 32-bit limit: adding the 47 bytes of header and footer in 32-bit
         // arithmetic would wrap to 31 and look as if it fits.
         WriteAt<uint32_t>(blob, 33, 0xFFFFFFF0u);
         return blob;
       },
       "Invalid metadata buffer size"},
      {"wrong header magic",
       [&] {
         std::vector<uint8_t> blob = valid;
         // Flips the case of one letter, turning the fourth character from D to d, so the magic
         // comparison has to be case-sensitive.
         blob[3] ^= 0x20;
         return blob;
       },
       "Datastore header magic value mismatch"},
      {"wrong footer magic",
       [&] {
         std::vector<uint8_t> blob = valid;
         blob[271] = 'X';
         return blob;
       },
       "Datastore footer magic value mismatch"},
      {"footer not right after the entries",
       [&] {
         std::vector<uint8_t> blob = valid;
         WriteAt<uint16_t>(blob, 37, 2);
         // Two entries put the footer at 39 + 150 = 189, where the third entry still lies. The
         // blob is long enough to pass the size check, so the magic check is what fails.
         WriteAt<uint32_t>(blob, 33, 150u);
         return blob;
       },
       "Datastore footer magic value mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractError(c.blob()), c.error) << c.name;
}

TEST(DatastoreMetadataFormatTest, ParserToleratesWhatItDoesNotRead) {
  std::vector<uint8_t> blob = Packed(NormalMetadata({2}));
  // The constant at offset 8 is not checked.
  WriteAt<uint32_t>(blob, 8, 0xDEADBEEF);
  // Bytes after the footer (a cloud blob's data) are not part of the blob.
  blob.insert(blob.end(), {1, 2, 3});
  DatastoreMetadata metadata;
  ExtractDatastoreMetadata(metadata, blob);
  EXPECT_EQ(metadata.RecordsStored.GetCount(), 1u);
  // Packing writes the constant afresh.
  EXPECT_EQ(FormatReadAt<uint32_t>(Packed(metadata), 8), 1u);
}

TEST(DatastoreMetadataFormatTest, EntriesWithoutARecordAreSkipped) {
  DatastoreMetadata metadata = NormalMetadata({1, 4});
  std::vector<uint8_t> blob = Packed(metadata);
  // Zeroes the index at the start of the second entry. The header still claims two entries, so the
  // sizes agree and the entry is skipped rather than refused; the slot count then stops at 1
  // instead of 4.
  WriteAt<uint16_t>(blob, 39 + 75, 0);  // the entry of record 4 now carries no record
  DatastoreMetadata read;
  ExtractDatastoreMetadata(read, blob);
  EXPECT_EQ(read.RecordsStored.GetCount(), 1u);
  EXPECT_EQ(read.RecordsStored.GetSlotCount(), 1u);
  EXPECT_TRUE(read.RecordsStored.IsPresent(1));
}

TEST(DatastoreMetadataFormatTest, UglyBlobsParseOnlyWithoutRecords) {
  DatastoreMetadata empty;
  empty.RecordType = 2;
  empty.DatastoreId = TestDatastoreId();
  std::vector<uint8_t> blob = Packed(empty);
  // One 313-byte entry between header and footer.
  blob.insert(blob.begin() + 39, sizeof(QorUglyRecordRawMetadata), 0);
  // The count and byte size must match the inserted entry, or the size check would fail before the
  // entry is looked at. The total is 39 + 313 + 8 = 360.
  WriteAt<uint16_t>(blob, 37, 1);
  WriteAt<uint32_t>(blob, 33, 313u);
  ASSERT_EQ(blob.size(), 360u);

  DatastoreMetadata withoutRecord;
  ExtractDatastoreMetadata(withoutRecord, blob);
  EXPECT_EQ(withoutRecord.RecordType, 2u);
  EXPECT_TRUE(withoutRecord.RecordsStored.Empty());

  // A nonzero index makes the formerly all-zero entry count as a record, which is the point where
  // extraction gives up with a logic_error.
  WriteAt<uint16_t>(blob, 39, 7);
  DatastoreMetadata withRecord;
  try {
    ExtractDatastoreMetadata(withRecord, blob);
    FAIL() << "an ugly record was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "QorUglyRecordRawMetadata is not supported");
  }
}

TEST(DatastoreMetadataFormatTest, UglyMetadataHoldingARecordDoesNotPack) {
  DatastoreMetadata metadata = NormalMetadata({1});
  metadata.RecordType = 2;
  std::vector<uint8_t> blob;
  // The stored entry is a QorRecordRawMetadata, but record type 2 makes packing ask for the other
  // entry type, so the cast throws instead of reinterpreting the bytes.
  EXPECT_THROW(PackDatastoreMetadata(metadata, blob), boost::bad_any_cast);
}

TEST(DatastoreMetadataFormatTest, UnknownRecordTypeFailsTheAssertion) {
  DatastoreMetadata metadata = NormalMetadata({1});
  metadata.RecordType = 3;
  std::vector<uint8_t> blob;
  try {
    PackDatastoreMetadata(metadata, blob);
    FAIL() << "record type 3 was packed";
  } catch (const AssertionFailedException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorErrorCodes::QorAssertionFailed);
    // Searches for the assertion's expression inside the message, so the surrounding text may
    // change without breaking the test.
    EXPECT_NE(std::string(e.what()).find("false && \"Unknown metadata type\""), std::string::npos);
  }

  blob = Packed(NormalMetadata({1}));
  // Offset 20 is the record type. Patching it in a valid blob checks that extraction refuses an
  // unknown type as packing does.
  WriteAt<uint32_t>(blob, 20, 3u);
  DatastoreMetadata read;
  EXPECT_THROW(ExtractDatastoreMetadata(read, blob), AssertionFailedException);
}
