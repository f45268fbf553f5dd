// The inline service as the assembly keeps it: built from its own services,
// owned under its public interface, reached from there through the internal
// one (the wiring hands that to the log service and the deduped files), and
// ended when its owner lets it go (it keeps no hold on itself).

#include "server/refcount/tests/RefCountTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace RefCountServiceContextTest {

using namespace QorRefCountTest;

TEST(RefCountServiceContextTest, InlineServiceFitsItsMemberAndEndsWithTheStructure) {
  RefCountEnvironment env;
  std::weak_ptr<QorCore::IRefCountInlineProcessingService> weak;
  {
    std::shared_ptr<QorCore::IRefCountInlineProcessingService> owner =
        std::make_shared<QorCore::RefCountInlineProcessingService>(
            QorMisc::ExecutionQueueSize{16, QorMisc::InlineLogProcessingMain},
            QorMisc::ExecutionQueueSize{80, QorMisc::InlineLogProcessingDsIo}, env.Wiring());
    weak = owner;

    auto internal = std::dynamic_pointer_cast<QorCore::IRefCountInlineProcessingServiceInternal>(owner);
    ASSERT_TRUE(internal);
    // Requests that need no datastore work touch none of the services.
    const std::vector<QorRecordId> empties(2, QorDataStructs::gEmptyRecordId);
    EXPECT_EQ(internal->IncrementRefCountInline(empties.data(), empties.size(), {})->FailedRecords,
              std::vector<QorErrorCodes>(2, QorDataStructs::QorNoRecord));
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace RefCountServiceContextTest
