// The inline service in its member of the services structure: built from its
// own services, reached through the member (the log service needs the
// internal operations), and ended with the structure.

#include "server/refcount/tests/RefCountTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace RefCountServiceContextTest {

using namespace QorRefCountTest;

TEST(RefCountServiceContextTest, InlineServiceFitsItsMemberAndEndsWithTheStructure) {
  RefCountEnvironment env;
  std::weak_ptr<QorCore::IRefCountInlineProcessingService> weak;
  {
    QorCore::ServiceContext context;
    context.RefCountInlineProcessingService = std::make_shared<QorCore::RefCountInlineProcessingService>(
        QorMisc::ExecutionQueueSize{16, QorMisc::InlineLogProcessingMain},
        QorMisc::ExecutionQueueSize{80, QorMisc::InlineLogProcessingDsIo}, env.Wiring());
    weak = context.RefCountInlineProcessingService;

    auto internal = std::dynamic_pointer_cast<QorCore::IRefCountInlineProcessingServiceInternal>(
        context.RefCountInlineProcessingService);
    ASSERT_TRUE(internal);
    // Requests that need no datastore work touch none of the services.
    const std::vector<QorRecordId> empties(2, QorDataStructs::gEmptyRecordId);
    EXPECT_EQ(internal->IncrementRefCountInline(empties.data(), empties.size(), {})->FailedRecords,
              std::vector<QorErrorCodes>(2, QorDataStructs::QorNoRecord));
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace RefCountServiceContextTest
