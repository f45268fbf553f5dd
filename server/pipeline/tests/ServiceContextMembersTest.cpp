/*
 * Puts three pipeline services and the queue items factory into a service context, then checks
 * that the compressor reports its settings and that the processing service is gone once the
 * context is.
 */
#include "server/foundation/ServiceContext.h"
#include "server/pipeline/chunking/DataChunker.h"
#include "server/pipeline/items/ExecutionQueueItemsFactory.h"
#include "server/pipeline/processing/DataCompressor.h"
#include "server/pipeline/processing/DataProcessingService.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The services this area provides fit the services structure's members and
// end with it.
TEST(ServiceContextMembersTest, PipelineServicesFitTheirMembers) {
  const Compression::AlgorithmDescription settings{Compression::caLzo, 0};
  // Weak, so it observes the service without keeping it alive.
  std::weak_ptr<QorCore::IDataProcessingService> processing;
  {
    QorCore::ServiceContext context;
    context.DataChunker = std::make_shared<QorCore::DataChunker>(33554432);
    context.ExecutionQueueItemsFactory = std::make_shared<QorCore::ExecutionQueueItemsFactory>();
    // Handed over by address: `settings` is declared outside the block, so it outlives the
    // context.
    context.DataCompressor = std::make_shared<QorCore::DataCompressor>(&settings);
    context.DataProcessingService = std::make_shared<QorCore::DataProcessingService>(
        QorMisc::ExecutionQueueSize{1, QorMisc::DataProcessing}, settings);
    processing = context.DataProcessingService;
    EXPECT_EQ(context.DataCompressor->GetPipelineSettings()->algorithm, Compression::caLzo);
  }
  // Holds only if the context had the last strong reference.
  EXPECT_TRUE(processing.expired());
}

}  // namespace
