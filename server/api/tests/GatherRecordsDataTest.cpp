/*
 * Checks how GatherRecordsData turns a batch's data buffer, optional descriptors and record sizes
 * into one run of bytes in record order, for both metadata types. The tests build records that
 * carry only a size and call the function directly or through the fixture. An accepted batch is
 * either borrowed, so the result points at the caller's buffer, or copied into a buffer the result
 * owns; Owns() and the data pointer tell the two apart. The records' total against the declared
 * size decides between them. Batches that cannot be laid out must throw QorInvalidParameter.
 */
#include "server/foundation/errors/QorException.h"
#include "server/api/server/GatherRecordsData.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using QorDataStructs::RecordDataDescriptor;
using QorServer::GatherRecordsData;

namespace {
// Built from pointer and size, so zero bytes in a gap are compared too instead of ending the text.
std::string Text(const QorMisc::OwnedOrBorrowedBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
}
}  // namespace

namespace {

template <typename T>
class GatherRecordsDataTest : public ::testing::Test {
 protected:
  // Sets DataSize and leaves the other fields value-initialized, so a result can depend on the
  // sizes alone.
  static std::vector<T> Records(std::initializer_list<uint32_t> sizes) {
    std::vector<T> records;
    for (uint32_t size : sizes) {
      T record{};
      record.DataSize = size;
      records.push_back(record);
    }
    return records;
  }

  // The result may borrow from data, so the string passed in must outlive it unless the result
  // owns its bytes.
  static QorMisc::OwnedOrBorrowedBytes Gather(const std::string& data,
                                              const std::vector<RecordDataDescriptor>* descriptors,
                                              const std::vector<T>& records, uint64_t dedupedDataSize) {
    return GatherRecordsData<T>(reinterpret_cast<const uint8_t*>(data.data()),
                                descriptors ? descriptors->data() : nullptr, records.data(), records.size(),
                                dedupedDataSize);
  }
};

using MetadataTypes = ::testing::Types<QorDataStructs::QorRecordMetadata, QorDataStructs::QorUglyRecordMetadata>;
TYPED_TEST_SUITE(GatherRecordsDataTest, MetadataTypes);

// Different letters and lengths, so a block copied to the wrong place or with the wrong length
// changes the text.
const std::string A(10, 'A');
const std::string B(20, 'B');

}  // namespace

TYPED_TEST(GatherRecordsDataTest, SharedBlocksAreSpreadIntoRecordOrder) {
  const std::string data = A + B;
  // The fields are source offset, target offset and size. The records need 10 + 20 + 10 = 40 bytes
  // but only 30 are declared, because the first and third share the block at source 0; it lands at
  // targets 0 and 30.
  const std::vector<RecordDataDescriptor> descriptors{{0, 0, 10}, {10, 10, 20}, {0, 30, 10}};
  const auto gathered = this->Gather(data, &descriptors, this->Records({10, 20, 10}), 30);
  EXPECT_TRUE(gathered.Owns());
  EXPECT_EQ(Text(gathered), A + B + A);
}

TYPED_TEST(GatherRecordsDataTest, ContiguousDataGoesThroughUntouched) {
  const std::string data(60, 'x');
  // If these were applied, source bytes 50 to 59 would move to the front. The sizes add up to the
  // declared 60, so the buffer must be borrowed as it is.
  const std::vector<RecordDataDescriptor> moving{{50, 0, 10}, {0, 10, 20}, {0, 30, 30}};
  struct Case {
    const std::vector<RecordDataDescriptor>* descriptors;
    std::vector<uint32_t> sizes;
    uint64_t declared;
  };
  const Case cases[] = {
      {nullptr, {10, 20, 30}, 60},   // no descriptors: nothing else is read
      {&moving, {10, 20, 30}, 60},   // sizes add up to the declared size
      {&moving, {}, 0},
  };
  for (const auto& c : cases) {
    std::vector<TypeParam> records;
    // Records takes an initializer list, which cannot be made from a vector, so the records are
    // built one at a time.
    for (uint32_t size : c.sizes) records.push_back(this->Records({size})[0]);
    const auto result = this->Gather(data, c.descriptors, records, c.declared);
    EXPECT_FALSE(result.Owns());
    // All 60 bytes are the same letter, so only the pointer shows that nothing was copied.
    EXPECT_EQ(result.Data(), reinterpret_cast<const uint8_t*>(data.data()));
    EXPECT_EQ(result.Size(), c.declared);
  }
}

TYPED_TEST(GatherRecordsDataTest, EdgeSizes) {
  // No records with descriptors and a non-zero declared size: nothing to read.
  const RecordDataDescriptor unused{};
  const std::string data(5, 'z');
  const auto empty = GatherRecordsData<TypeParam>(reinterpret_cast<const uint8_t*>(data.data()), &unused, nullptr, 0, 5);
  EXPECT_EQ(empty.Size(), 0u);

  // A declared size of 2^32 or more never matches the total: descriptors apply.
  const std::vector<RecordDataDescriptor> swap{{10, 0, 20}, {0, 20, 10}};
  // Cut to 32 bits, the declared size would be 30, equal to the total of 20 + 10, and the buffer
  // would be borrowed as A + B. The temporary string ends with this statement, so the reads below
  // rely on the result owning its bytes.
  const auto swapped = this->Gather(A + B, &swap, this->Records({20, 10}), (uint64_t{1} << 32) + 30);
  EXPECT_TRUE(swapped.Owns());
  EXPECT_EQ(Text(swapped), B + A);

  // The gathered size is the records' data alone, whatever size was declared.
  const std::vector<RecordDataDescriptor> first{{0, 0, 10}};
  EXPECT_EQ(Text(this->Gather(A + B, &first, this->Records({10}), 30)), A);

  // Target bytes no descriptor covers read as zeros, never as old heap content.
  const std::vector<RecordDataDescriptor> overlapping{{0, 0, 10}, {0, 0, 10}};
  // Both descriptors target bytes 0 to 9 of a 20-byte result, which leaves 10 to 19 uncovered.
  EXPECT_EQ(Text(this->Gather(A, &overlapping, this->Records({10, 10}), 10)), A + std::string(10, '\0'));
  // Gaps at the start and in the middle, in target order and out of it.
  const std::string zeros(10, '\0');
  // Targets 10 and 30 are each written twice in a 40-byte result, leaving gaps at 0 to 9 and 20 to
  // 29.
  const std::vector<RecordDataDescriptor> gapsInOrder{{0, 10, 10}, {0, 10, 10}, {0, 30, 10}, {0, 30, 10}};
  EXPECT_EQ(Text(this->Gather(A, &gapsInOrder, this->Records({10, 10, 10, 10}), 10)), zeros + A + zeros + A);
  // The same gaps with targets going back and forth: zeroing that assumed rising targets could
  // miss a gap or clear bytes already copied.
  const std::vector<RecordDataDescriptor> gapsOutOfOrder{{0, 30, 10}, {0, 10, 10}, {0, 30, 10}, {0, 10, 10}};
  EXPECT_EQ(Text(this->Gather(A, &gapsOutOfOrder, this->Records({10, 10, 10, 10}), 10)), zeros + A + zeros + A);
}

TYPED_TEST(GatherRecordsDataTest, DescriptorsThatReachOutsideEitherBufferAreRefused) {
  const std::string data = A + B + std::string(10, 'C');  // 40 bytes; the records need 30
  struct Case {
    const char* what;
    RecordDataDescriptor bad;  // follows {0, 0, 10}
    uint64_t declared;
  };
  // The records total 30 and no case declares 30, so none is borrowed before its descriptors are
  // checked. Examples: 31 + 20 = 51 passes the 40 source bytes, 10 + 20 = 30 passes a declared 29
  // although the buffer is longer, 11 + 20 = 31 passes the target, and 0xFFFFFFF0 + 20 would wrap
  // to 4.
  const Case cases[] = {
      {"source past the data size", {31, 10, 20}, 40},
      {"source offset wraps in 32 bits", {0xFFFFFFF0u, 10, 20}, 40},
      {"source past a smaller declared size", {10, 10, 20}, 29},
      {"target past the total", {10, 11, 20}, 40},
      {"target offset wraps in 32 bits", {10, 0xFFFFFFF0u, 20}, 40},
      {"size differs from the record", {10, 10, 19}, 40},
  };
  for (const auto& c : cases) {
    std::vector<RecordDataDescriptor> descriptors{{0, 0, 10}, c.bad};
    try {
      this->Gather(data, &descriptors, this->Records({10, 20}), c.declared);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const QorMisc::QorException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidParameter) << c.what;
    }
  }
}

TYPED_TEST(GatherRecordsDataTest, WithDescriptorsNoBufferIsRefused) {
  // Whatever size is declared, no buffer holds no byte: a declared size equal
  // to the records' total must not pass the missing buffer on as their data.
  const std::vector<RecordDataDescriptor> descriptors{{0, 0, 10}, {10, 10, 20}};
  const auto records = this->Records({10, 20});
  // 30 equals the records' total and would otherwise be borrowed; 40 differs and would be copied
  // through the descriptors.
  for (const uint64_t declared : {uint64_t{30}, uint64_t{40}}) {
    SCOPED_TRACE(declared);
    try {
      GatherRecordsData<TypeParam>(nullptr, descriptors.data(), records.data(), records.size(), declared);
      ADD_FAILURE() << "accepted";
    } catch (const QorMisc::QorException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidParameter);
    }
  }
}

TYPED_TEST(GatherRecordsDataTest, WithoutDescriptorsABufferShortOfTheRecordsIsRefused) {
  const std::string data(60, 'x');
  struct Case {
    const char* what;
    const std::string* data;  // null: no buffer
    uint64_t declared;
    bool refused;
  };
  // The records need 10 + 20 + 30 = 60 bytes. A longer buffer is accepted, a shorter one is not.
  const Case cases[] = {
      {"one byte short", &data, 59, true},
      {"nothing declared", &data, 0, true},
      {"no buffer for records of data", nullptr, 60, true},
      {"exact", &data, 60, false},
      {"longer than the records", &data, 61, false},
  };
  for (const auto& c : cases) {
    const auto records = this->Records({10, 20, 30});
    const auto* bytes = c.data == nullptr ? nullptr : reinterpret_cast<const uint8_t*>(c.data->data());
    try {
      const auto result = GatherRecordsData<TypeParam>(bytes, nullptr, records.data(), records.size(), c.declared);
      EXPECT_FALSE(c.refused) << c.what << ": accepted";
      EXPECT_EQ(result.Data(), bytes) << c.what;
      EXPECT_FALSE(result.Owns()) << c.what;
    } catch (const QorMisc::QorException& e) {
      EXPECT_TRUE(c.refused) << c.what << ": " << e.what();
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidParameter) << c.what;
    }
  }
}

TYPED_TEST(GatherRecordsDataTest, NoRecordsArrayForACountIsRefused) {
  // Without the records their sizes are unknown: nothing can be checked or
  // gathered, whatever else the batch holds.
  const std::string data(60, 'x');
  const std::vector<RecordDataDescriptor> descriptors{{0, 0, 10}, {10, 10, 20}, {30, 30, 30}};
  // The cast gives both list elements the same pointer type, without which the loop's list type
  // could not be deduced.
  for (const auto* layout : {static_cast<const RecordDataDescriptor*>(nullptr), descriptors.data()}) {
    for (const uint64_t declared : {uint64_t{0}, uint64_t{60}}) {
      SCOPED_TRACE(testing::Message() << (layout ? "descriptors" : "no descriptors") << ", declared " << declared);
      try {
        GatherRecordsData<TypeParam>(reinterpret_cast<const uint8_t*>(data.data()), layout, nullptr, 3, declared);
        ADD_FAILURE() << "accepted";
      } catch (const QorMisc::QorException& e) {
        EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidParameter);
      }
    }
  }
}

TYPED_TEST(GatherRecordsDataTest, TotalsBeyondThirtyTwoBitsAreRefused) {
  const std::vector<RecordDataDescriptor> descriptors{{0, 0, 0x80000000u}, {0, 0x80000000u, 0x80000000u}};
  const auto records = this->Records({0x80000000u, 0x80000000u});
  // One byte stands behind 2^32 bytes of claimed data, so the refusal must come before any
  // copying.
  const uint8_t data = 0;
  // The 32-bit sum wraps to 0 and would equal a declared size of 0.
  try {
    GatherRecordsData<TypeParam>(&data, descriptors.data(), records.data(), records.size(), 0);
    FAIL();
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidParameter);
  }
}
