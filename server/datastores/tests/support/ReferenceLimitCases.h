#pragma once
// The cases every active datastore's AddRecordReferences must meet at the
// largest count a record can hold (32 signed bits): a call that would carry a
// count past it is refused whole, never wrapped round to a count that
// compaction takes for unreferenced. Each case starts from two records, the
// first at count 1 and the second at `second`.

#include "qor/QorRecordId.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace QorTest {

struct ReferenceLimitCase {
  const char* name;
  int32_t second;                 // record 2's count before the call
  std::vector<uint16_t> indexes;  // the records the call references
  bool refused;
  std::vector<int32_t> after;  // both counts after the call
};

inline std::vector<ReferenceLimitCase> ReferenceLimitCases() {
  constexpr int32_t Max = std::numeric_limits<int32_t>::max();
  return {
      {"reaching the largest count", Max - 2, {1, 2, 2}, false, {2, Max}},
      {"passing it through an id listed twice", Max - 1, {1, 2, 2}, true, {1, Max - 1}},
      {"at it already", Max, {1, 2}, true, {1, Max}},
  };
}

// Adds one reference to each of `ids` and checks the outcome a case expects:
// taken (true), or refused with 7.
template <typename Datastore>
void AddReferencesExpecting(Datastore& datastore, const std::vector<QorDataStructs::QorRecordId>& ids,
                            bool refused) {
  if (!refused) {
    EXPECT_TRUE(datastore.AddRecordReferences(ids));
    return;
  }
  try {
    datastore.AddRecordReferences(ids);
    ADD_FAILURE() << "the references were added";
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
  }
}

}  // namespace QorTest
