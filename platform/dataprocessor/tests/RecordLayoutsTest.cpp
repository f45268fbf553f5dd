/*
 * Pins the byte positions of stored record descriptors. Each test fills a struct, stores it into a
 * byte buffer and compares bytes at literal offsets before loading it back. A round trip alone
 * would still pass if Store and Load moved a field together.
 */
#include "platform/dataprocessor/RecordMetadata.h"
#include "platform/dataprocessor/UglyRecordMetadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using DataProcessor::RecordMetadata;
using DataProcessor::UglyRecordMetadata;

namespace {

// Assembles the value byte by byte, so odd offsets such as 53 work on any host byte order; the
// caller keeps at + 3 inside the buffer.
uint32_t U32At(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

}  // namespace

TEST(RecordLayouts, MetadataFieldsLandWhereTheDatastoresReadThem) {
  RecordMetadata m;
  m.Key.Sha256[0] = 0x11;
  m.Key.Md5[15] = 0x22;
  // The largest size sets all 24 size bits, so any overlap with the mode byte would show: the word
  // becomes 0x04FFFFFF.
  m.SetStored(RecordMetadata::kMaxRecordSize, true, 2, 0xDEADBEEF, 1234);

  // With 0xFF as filler, a zero byte that Store skipped, such as the top of 1234, would be
  // noticed.
  std::vector<uint8_t> bytes(61, 0xFF);
  m.Store(bytes.data());
  EXPECT_EQ(bytes[0], 0x11);
  EXPECT_EQ(bytes[47], 0x22);
  EXPECT_EQ(U32At(bytes, 48), 0xDEADBEEFu);
  EXPECT_EQ(bytes[52], 0x12);  // format version 1, codec 2
  // The datastores keep the low 24 bits and the top byte apart; the top
  // byte's bit 2 (bit 26 of the word) is what validation reads as "encrypted".
  EXPECT_EQ(U32At(bytes, 53) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(bytes[56], 0x04);
  EXPECT_EQ(U32At(bytes, 53) >> 26 & 1, 1u);
  EXPECT_EQ(U32At(bytes, 57), 1234u);

  const RecordMetadata back = RecordMetadata::Load(bytes.data());
  EXPECT_EQ(back.UnprocessedSize(), RecordMetadata::kMaxRecordSize);
  EXPECT_TRUE(back.IsEncrypted());
  EXPECT_EQ(back.Codec(), 2);
  EXPECT_EQ(back.FormatVersion(), RecordMetadata::kFormatVersion);
  EXPECT_EQ(back.Checksum(), 0xDEADBEEFu);
  // EXPECT_EQ binds references; unary plus hands it a copy of the field at odd offset 57.
  EXPECT_EQ(+back.DataSize, 1234u);
  EXPECT_TRUE(back.Key.HasSha256());
  EXPECT_TRUE(back.Key.HasMd5());

  RecordMetadata plain;
  plain.SetStored(4096, false, 0, 0, 4096);
  EXPECT_FALSE(plain.IsEncrypted());
  EXPECT_EQ(plain.Mode(), 0);
  EXPECT_FALSE(plain.Key.HasSha256());
  EXPECT_FALSE(plain.Key.HasMd5());
}

TEST(RecordLayouts, UglyDescriptorHoldsFourRecordDescriptorsAfterItsHeader) {
  UglyRecordMetadata ugly;
  ugly.DataSize = 77;
  ugly.ProcessingInfo = 0x01020304;
  for (size_t i = 0; i < UglyRecordMetadata::kDescriptorCount; ++i) {
    // Distinct values per descriptor expose a swapped or overlapping one.
    ugly.Descriptors[i].SetStored(512, false, 1, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(i + 10));
  }
  // 56 header bytes plus 4 x 61 make exactly 300.
  std::vector<uint8_t> bytes(300, 0);
  ugly.Store(bytes.data());
  EXPECT_EQ(U32At(bytes, 48), 77u);
  EXPECT_EQ(U32At(bytes, 52), 0x01020304u);
  for (size_t i = 0; i < UglyRecordMetadata::kDescriptorCount; ++i) {
    const RecordMetadata d = RecordMetadata::Load(bytes.data() + 56 + 61 * i);
    EXPECT_EQ(d.Checksum(), i + 1);
    EXPECT_EQ(+d.DataSize, i + 10);
    EXPECT_EQ(d.UnprocessedSize(), 512u);
  }
  EXPECT_EQ(+UglyRecordMetadata::Load(bytes.data()).Descriptors[3].DataSize, 13u);
}
