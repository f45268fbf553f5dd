/*
 * Pins the in-memory layout of the packed record types, since a changed size or offset would alter
 * their raw bytes. It also checks that the conversion to the API form keeps the field values, and
 * that a write session is identified by its id and not by its endpoint.
 */
#include "qor/QorDatastoreId.h"
#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "qor/QorRecordMetadata.h"
#include "qor/QorRecordRawMetadata.h"
#include "qor/QorUglyRecordMetadata.h"
#include "qor/RecordDataDescriptor.h"
#include "qor/WriteSessionStats.h"
#include "server/datastores/metadata/DatastoreFooter.h"
#include "server/datastores/metadata/DatastoreHeader.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"
#include "server/datastores/tests/CacheTestSupport.h"
#include "server/remoting/wire/WriteSessionHash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace QorDataStructs;

namespace {

using QorTest::Value;

// Copies the object's raw bytes, so T must be trivially copyable.
template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Copying with memcpy allows offsets that are not aligned for T, such as 309 for a uint32_t. The
// caller must keep offset + sizeof(T) within the vector.
template <typename T>
T ReadAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

TEST(RecordTypes, PackedSizes) {
  EXPECT_EQ(sizeof(QorRecordMetadata), 61u);
  EXPECT_EQ(sizeof(QorUglyRecordMetadata), 300u);
  EXPECT_EQ(sizeof(QorRecordRawMetadata), 75u);
  EXPECT_EQ(sizeof(QorUglyRecordRawMetadata), 313u);
  EXPECT_EQ(sizeof(DatastoreHeader), 39u);
  EXPECT_EQ(sizeof(DatastoreFooter), 8u);
  EXPECT_EQ(sizeof(QorDatastoreId), 8u);
  EXPECT_EQ(sizeof(RecordDataDescriptor), 12u);
  EXPECT_EQ(sizeof(WriteSessionStats), 272u);
  EXPECT_EQ(sizeof(QorRecordId), 8u);
  EXPECT_EQ(sizeof(QorRecordKey), 48u);
  EXPECT_EQ(sizeof(QorRemoteCommon::WriteSession), 44u);
}

TEST(QorUglyRecordRawMetadataTest, ApiFormCarriesEveryField) {
  QorUglyRecordRawMetadata raw;
  raw.Index = 3;
  raw.Key.Bytes[47] = 9;
  raw.DataSize = 77;
  raw.ProcessingInfo = 0xDEADBEEF;
  raw.ExtendedBlock[239] = 0x42;
  raw.ExtendedWord = 5;
  const std::vector<uint8_t> bytes = Bytes(raw);
  // The key starts at offset 8, so its last byte is at 55. The extended block starts at 69 and its
  // byte 239 is at 308, which puts the extended word at 309 and the end of the struct at 313.
  EXPECT_EQ(bytes[8 + 47], 9);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 60), 77u);
  EXPECT_EQ(bytes[69 + 239], 0x42);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 309), 5u);

  const QorUglyRecordMetadata api = raw.ToApi();
  EXPECT_EQ(api.Key, raw.Key);
  EXPECT_EQ(Value(api.DataSize), 77u);
  EXPECT_EQ(Value(api.ProcessingInfo), 0xDEADBEEFu);
  EXPECT_EQ(api.ExtendedBlock, raw.ExtendedBlock);
  EXPECT_EQ(Value(api.ExtendedWord), 5u);
}

TEST(WriteSessionTest, EqualityAndHashUseTheIdAlone) {
  QorDataStructs::Uuid id;
  id.Bytes[15] = 1;
  QorRemoteCommon::WriteSession local = QorRemoteCommon::WriteSession::Local(id);
  QorRemoteCommon::WriteSession remote = local;
  // The two sessions now differ in a single endpoint byte, and must still compare equal and hash
  // alike, as unordered containers require of equal keys.
  remote.RemoteEndpoint[2] = 0x1A;
  EXPECT_EQ(local, remote);
  EXPECT_EQ(QorRemoteCommon::WriteSessionHash{}(local), QorRemoteCommon::WriteSessionHash{}(remote));
  EXPECT_EQ(Value(local.RemoteEndpoint[0]), 2);
  EXPECT_FALSE(local.IsNone());
  EXPECT_TRUE(QorRemoteCommon::WriteSession::None().IsNone());
}
