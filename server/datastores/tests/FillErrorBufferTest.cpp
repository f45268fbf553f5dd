/*
 * Checks how FillErrorBuffer turns a list of elements into a list of error codes, and which part
 * of a record key becomes its Md5Key. Elements and codes are parallel lists of equal length: an
 * element whose bytes are all zero gets the caller's code, and one with any other content gets
 * QorNoError.
 */
#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "qor/QorRecordMetadata.h"
#include "qor/QorRecordRawMetadata.h"
#include "server/datastores/records/FillErrorBuffer.h"
#include "server/datastores/records/Md5Key.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"

#include <gtest/gtest.h>

#include <vector>

using namespace QorDataStructs;

namespace {

using Errors = std::vector<QorErrorCodes>;

TEST(FillErrorBufferTest, OnlyAllZeroElementsGetTheCode) {
  std::vector<QorRecordId> ids{gEmptyRecordId, QorRecordId{1}, QorRecordId{1ull << 56}, gEmptyRecordId};
  // Starting from QorStdError shows that the middle slots are really overwritten with QorNoError
  // and not just left alone.
  Errors errors(ids.size(), QorStdError);
  QorCore::FillErrorBuffer(ids, errors, QorNoRecord);
  EXPECT_EQ(errors, (Errors{QorNoRecord, QorNoError, QorNoError, QorNoRecord}));

  // A single non-zero byte anywhere makes an element count as filled in.
  std::vector<QorRecordRawMetadata> raw(3);
  raw[1].ProcessingByte = 1;  // the last byte
  raw[2].Index = 1;           // the first
  errors.assign(3, QorNoError);
  QorCore::FillErrorBuffer(raw, errors, QorRecordCorrupted);
  EXPECT_EQ(errors, (Errors{QorRecordCorrupted, QorNoError, QorNoError}));

  std::vector<QorRecordKey> keys(2);
  keys[0].Bytes[47] = 9;
  errors.assign(2, QorNoError);
  QorCore::FillErrorBuffer(keys, errors, QorGenericError);
  EXPECT_EQ(errors, (Errors{QorNoError, QorGenericError}));

  std::vector<QorRecordMetadata> metadata(1);
  std::vector<QorUglyRecordRawMetadata> ugly(1);
  ugly[0].ExtendedWord = 1;
  // One buffer serves both calls, so the second must replace the QorNoRecord left by the first.
  Errors one(1);
  QorCore::FillErrorBuffer(metadata, one, QorNoRecord);
  EXPECT_EQ(one, Errors{QorNoRecord});
  QorCore::FillErrorBuffer(ugly, one, QorNoRecord);
  EXPECT_EQ(one, Errors{QorNoError});

  std::vector<QorRecordId> none;
  Errors noErrors;
  QorCore::FillErrorBuffer(none, noErrors, QorNoRecord);
  EXPECT_TRUE(noErrors.empty());
}

TEST(FillErrorBufferTest, DifferentLengthsFailTheAssertionAndChangeNothing) {
  std::vector<QorRecordId> ids(2);
  // Three slots face two ids. The length check has to come before the first write, or some of
  // these marker values would be lost.
  Errors errors(3, QorStdError);
  try {
    QorCore::FillErrorBuffer(ids, errors, QorNoRecord);
    FAIL() << "expected an assertion failure";
  } catch (const AssertionFailedException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorAssertionFailed);
    EXPECT_NE(std::string(e.what()).find("elements.size() == perElementErrors.size()"), std::string::npos);
  }
  EXPECT_EQ(errors, Errors(3, QorStdError));
}

TEST(Md5KeyTest, IsTheLastSixteenBytesOfTheRecordKey) {
  QorRecordKey key;
  // Each byte holds its own position, so a copied byte tells which offset it came from.
  for (size_t i = 0; i < key.Bytes.size(); ++i) key.Bytes[i] = static_cast<uint8_t>(i);
  const Md5Key md5 = Md5Key::FromRecordKey(key);
  for (size_t i = 0; i < md5.Bytes.size(); ++i) EXPECT_EQ(md5.Bytes[i], 32 + i);

  QorRecordKey other = key;
  // Bytes 0 and 31 are the two ends of the part left out, so two different record keys can share
  // one Md5Key. Byte 47 is inside the copied part.
  other.Bytes[0] = 0xFF;
  other.Bytes[31] = 0xFF;
  EXPECT_FALSE(other == key);
  EXPECT_EQ(Md5Key::FromRecordKey(other), md5);
  other.Bytes[47] = 0;
  EXPECT_FALSE(Md5Key::FromRecordKey(other) == md5);
}

}  // namespace
