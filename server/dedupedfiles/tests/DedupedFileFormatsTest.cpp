// The byte images of the deduped-file header, the entry header and the
// format-2 index entry.

#include "server/dedupedfiles/formats/DedupedFileHeader.h"
#include "server/dedupedfiles/formats/EntryHeader.h"
#include "server/dedupedfiles/formats/IncrementalIndexEntry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace DedupedFileFormatsTestNames {

using QorCore::DedupedFileIo::DedupedFileHeader;
using QorCore::DedupedFileIo::EntryHeader;
using QorCore::DedupedFileIo::IncrementalIndexEntry;

// Copies the value out instead of casting the pointer, because fields such as the 64-bit one at
// offset 12 are not aligned. The result is in the machine's own byte order, and offset plus
// sizeof(T) must lie within the image.
template <typename T>
T FormatsAt(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

TEST(DedupedFileFormatsTest, TheHeaderKeepsEveryFieldAtItsOffset) {
  DedupedFileHeader header;
  // The fields get values that differ from one another, so two swapped fields are noticed. The -3
  // checks that the sign survives, and 1 << 40 needs more than 32 bits.
  header.IndexFileFormat = 2;
  header.LastAccessTime = -3;
  header.LastModificationTime = 0x1122334455667788;
  header.LastMetadataChangeTime = 7;
  header.FileId = 0xFEDCBA9876543210ull;
  header.BlockSize = 65536;
  header.FileSize = 1ull << 40;
  header.BlockCount = 12345;
  header.DeletionMark = 1;
  const auto bytes = header.Encoded();
  // 8 bytes of magic, 4 of format, four 8-byte fields, 4 of block size, two 8-byte fields and one
  // mark byte make 65. A shorter image must stop the test here, since the reads below go up to
  // byte 64.
  ASSERT_EQ(bytes.size(), 65u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 8), "DFHMAGIC");
  EXPECT_EQ(FormatsAt<uint32_t>(bytes.data(), 8), 2u);
  EXPECT_EQ(FormatsAt<int64_t>(bytes.data(), 12), -3);
  EXPECT_EQ(FormatsAt<int64_t>(bytes.data(), 20), 0x1122334455667788);
  EXPECT_EQ(FormatsAt<int64_t>(bytes.data(), 28), 7);
  EXPECT_EQ(FormatsAt<uint64_t>(bytes.data(), 36), 0xFEDCBA9876543210ull);
  EXPECT_EQ(FormatsAt<uint32_t>(bytes.data(), 44), 65536u);
  EXPECT_EQ(FormatsAt<uint64_t>(bytes.data(), 48), 1ull << 40);
  EXPECT_EQ(FormatsAt<uint64_t>(bytes.data(), 56), 12345u);
  EXPECT_EQ(bytes[64], 1);

  const DedupedFileHeader decoded = DedupedFileHeader::Decode(bytes.data());
  // Encoding the decoded header again compares all the fields at once, magic included.
  EXPECT_EQ(decoded.Encoded(), bytes);

  // The entry header is the first 44 bytes.
  const EntryHeader entry = header.Entry();
  uint8_t entryBytes[EntryHeader::Size];
  entry.Encode(entryBytes);
  EXPECT_EQ(std::memcmp(entryBytes, bytes.data(), EntryHeader::Size), 0);
  EXPECT_EQ(entry.FileId, header.FileId);
  EXPECT_EQ(EntryHeader::Decode(entryBytes).LastModificationTime, header.LastModificationTime);
}

TEST(DedupedFileFormatsTest, AHeaderWithAnotherMagicDecodesAsItIs) {
  // The ninth byte is the lowest byte of the format field at offset 8, and the bytes not listed
  // are zero, so the format reads as 1.
  uint8_t bytes[DedupedFileHeader::Size] = {'N', 'O', 'T', 'M', 'A', 'G', 'I', 'C', 1};
  const DedupedFileHeader header = DedupedFileHeader::Decode(bytes);
  EXPECT_EQ(header.IndexFileFormat, 1u);
  EXPECT_EQ(std::string(header.Magic.data(), 8), "NOTMAGIC");
}

TEST(DedupedFileFormatsTest, AnIncrementalEntryIsPositionThenRecordId) {
  // The bytes within each number differ, so a wrong byte order shows as well as swapped fields.
  const IncrementalIndexEntry entry{0x0102030405060708ull, 0xA0B0C0D0E0F00010ull};
  uint8_t bytes[IncrementalIndexEntry::Size];
  entry.Encode(bytes);
  EXPECT_EQ(FormatsAt<uint64_t>(bytes, 0), 0x0102030405060708ull);
  EXPECT_EQ(FormatsAt<uint64_t>(bytes, 8), 0xA0B0C0D0E0F00010ull);
  EXPECT_EQ(IncrementalIndexEntry::Decode(bytes), entry);
}

}  // namespace DedupedFileFormatsTestNames
