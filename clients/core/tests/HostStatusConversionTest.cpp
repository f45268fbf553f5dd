// The conversions into host statuses and the completion of an operation.

#include "clients/core/HostStatusConversion.h"
#include "clients/core/OperationCompletion.h"
#include "qor/HostStatus.h"

#include <gtest/gtest.h>

#include <vector>

namespace HostStatusConversionTestNames {

using namespace QorCoreClient;

// Many codes share one status, so the rows sit at the edges of the ranges: 66, 67, 69 and 70 give
// 0x2000, but 68 between them does not. Codes without a class, such as 45 or 124, get the top bit
// and never 0. Code 5 is the one non-zero row that counts as success.
TEST(HostStatusConversion, ErrorCodesFallIntoTheirClasses) {
  struct Case {
    uint64_t Code;
    uint64_t Status;
  };
  const Case cases[] = {
      {0, 0},
      {5, 0},
      {1, 0x800},
      {2, 0x800},
      {3, 0x800},
      {56, 0x800},
      {4, 0x40000000},
      {7, 0x1000000000000000},
      {8, 0x200000000},
      {9, 0x8000000000000000},
      {10, 0x2000000000000000},
      {14, 0x800000000},
      {18, 0x10},
      {71, 0x10},
      // The Redis range is 20 to 39; its markers 19 and 40 are not in it.
      {19, 0x8000000000000000},
      {20, 0x40},
      {30, 0x40},
      {39, 0x40},
      {40, 0x8000000000000000},
      {43, 0x2000000},
      {44, 0x2000000},
      {50, 0x2000000},
      {45, 0x8000000000000000},
      {66, 0x2000},
      {67, 0x2000},
      {68, 0x8000000000000000},
      {69, 0x2000},
      {70, 0x2000},
      {72, 0x100000000},
      {76, 0x4000000000000000},
      {80, 0x100000000000000},
      {81, 0x8000000000000},
      {82, 0x8000000000000},
      {107, 0x100},
      {122, 0x2},
      {123, 0x2},
      {124, 0x8000000000000000},
      {0x800000, 0x8000000000000000},
      {UINT64_MAX, 0x8000000000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(HostStatusFromErrorCode(c.Code), c.Status) << c.Code;
}

TEST(HostStatusConversion, ProcessorResultsBecomePipelineCodesAndNeverSuccessWhenSet) {
  struct Case {
    uint64_t Result;
    uint64_t Code;
  };
  // Bits 2 and 4 share code 9; each higher bit up to 1024 has a code of its own.
  const Case cases[] = {
      {0, 0},
      {2, 9},
      {4, 9},
      {8, 10},
      {16, 66},
      {32, 67},
      {64, 68},
      {128, 69},
      {256, 70},
      {512, 71},
      {1024, 72},
      // A word the table does not know is a failure of unknown kind, not a
      // success: bit 0, combinations, bits beyond the table.
      {1, 65},
      {3, 65},
      {0x220, 65},
      {0x440, 65},
      {2048, 65},
      {UINT64_MAX, 65},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCodeFromProcessorResult(c.Result), c.Code) << c.Result;
}

// Codes 1, 4 and 56 become 0. Codes 2 and 3 stay, although they map to the same host status as 1
// and 56, so the clearing has to happen on the codes, before the conversion.
TEST(HostStatusConversion, OnlyNotFoundCodesAreCleared) {
  std::vector<uint64_t> codes = {1, 2, 3, 4, 5, 8, 56, 57, 0, 1, 50};
  ClearNotFoundStatuses(static_cast<uint32_t>(codes.size() - 1), codes.data());
  // The last entry lies beyond the count.
  EXPECT_EQ(codes, (std::vector<uint64_t>{0, 2, 3, 0, 5, 8, 0, 57, 0, 0, 50}));
}

// Counts through the context pointer, so a count of 1 shows both that the callback ran once and
// that it got its own context back.
struct CompletionProbe {
  int Calls = 0;
  static void Callback(void* context) { ++static_cast<CompletionProbe*>(context)->Calls; }
};

TEST(OperationCompletion, RecordCodesAreMappedAndCombinedOnSuccess) {
  std::vector<uint64_t> statuses = {0, 5, 1, 4, 0};
  // A stale start value: 77 must be overwritten, since combining into it would leave its bits in
  // the result.
  uint64_t aggregate = 77;
  CompletionProbe probe;
  EXPECT_EQ(CompleteOperation(0, statuses.data(), 5, &aggregate, &CompletionProbe::Callback, &probe), 0u);
  EXPECT_EQ(statuses, (std::vector<uint64_t>{0, 0, 0x800, 0x40000000, 0}));
  // 0x800 from code 1 and 0x40000000 from code 4, joined by OR; codes 0 and 5 add nothing.
  EXPECT_EQ(aggregate, 0x40000800u);
  EXPECT_EQ(probe.Calls, 1);
}

TEST(OperationCompletion, AFailedCallMarksEveryRecordWithItsStatus) {
  std::vector<uint64_t> statuses = {0, 1, 99};
  uint64_t aggregate = 0;
  CompletionProbe probe;
  // Error 50 converts to 0x2000000, which replaces whatever each record held, even the 0 of the
  // first one.
  EXPECT_EQ(CompleteOperation(50, statuses.data(), 3, &aggregate, &CompletionProbe::Callback, &probe), 0x2000000u);
  EXPECT_EQ(statuses, (std::vector<uint64_t>(3, 0x2000000)));
  EXPECT_EQ(aggregate, 0x2000000u);
  EXPECT_EQ(probe.Calls, 1);
}

TEST(OperationCompletion, NoRecordsStillSetTheAggregateAndCallBack) {
  struct Case {
    uint64_t Error;
    uint64_t Returned;
  };
  // Without records the aggregate is 0 even when the call fails with 76, so only the return value
  // carries the failure.
  for (const auto& c : {Case{0, 0}, Case{76, 0x4000000000000000}}) {
    uint64_t aggregate = 123;
    uint64_t untouched = 456;
    CompletionProbe probe;
    EXPECT_EQ(CompleteOperation(c.Error, &untouched, 0, &aggregate, &CompletionProbe::Callback, &probe), c.Returned);
    EXPECT_EQ(aggregate, 0u) << c.Error;
    EXPECT_EQ(untouched, 456u);
    EXPECT_EQ(probe.Calls, 1);
  }
  uint64_t aggregate = 1;
  // With a count of 0 the status array may be null, and a null callback is skipped.
  EXPECT_EQ(CompleteOperation(0, nullptr, 0, &aggregate, nullptr, nullptr), 0u);
  EXPECT_EQ(aggregate, 0u);
}

}  // namespace HostStatusConversionTestNames
