// The deduped-file information record travels as a 68-byte image; arrays of
// it step by 68 bytes.

#include "qor/DedupedFileInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

template <typename T>
T InfoAt(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

TEST(DedupedFileInfoTest, TheRecordKeepsItsFieldsAtTheirOffsets) {
  std::vector<QorDataStructs::DedupedFileInfo> infos(2);
  auto& info = infos[1];
  info = QorDataStructs::DedupedFileInfo::Request(QorDataStructs::IfJolvIncremental, 4096, 1u << 20, 256);
  info.LastAccessTime = 11;
  info.LastModificationTime = 12;
  info.LastMetadataChangeTime = 13;
  info.FileId = 99;
  info.Mode = 2;
  const auto* bytes = reinterpret_cast<const uint8_t*>(infos.data()) + 68;
  EXPECT_EQ(InfoAt<uint32_t>(bytes, 0), 2u);
  EXPECT_EQ(InfoAt<uint32_t>(bytes, 4), 4096u);
  EXPECT_EQ(InfoAt<uint64_t>(bytes, 8), 1u << 20);
  EXPECT_EQ(InfoAt<uint64_t>(bytes, 16), 256u);
  EXPECT_EQ(InfoAt<int64_t>(bytes, 24), 11);
  EXPECT_EQ(InfoAt<int64_t>(bytes, 32), 12);
  EXPECT_EQ(InfoAt<int64_t>(bytes, 40), 13);
  EXPECT_EQ(InfoAt<uint64_t>(bytes, 48), 99u);
  // A request's handle is -1 and its mode 0 until an open file fills them.
  EXPECT_EQ(InfoAt<int64_t>(bytes, 56), -1);
  EXPECT_EQ(InfoAt<uint32_t>(bytes, 64), 2u);
  EXPECT_EQ(InfoAt<int64_t>(reinterpret_cast<const uint8_t*>(infos.data()), 56), -1);
}

}  // namespace
