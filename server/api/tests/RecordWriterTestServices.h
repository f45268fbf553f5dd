#pragma once
// The raw-record writer's services from a test's services structure: each
// member the test filled, and for one it left null a stand-in that refuses
// every call with 7 (QorTest::Absent...), or a work-item factory of its own.
// Statistics stay as the structure has them. The stand-ins live as long as
// this object: keep it while the writer may be called.

#include "server/api/server/ServiceContext.h"
#include "server/rawrecords/RecordWriterServices.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "tests/fakes/AbsentServices.h"

#include <memory>

namespace QorApiTest {

class RecordWriterTestServices {
 public:
  QorCore::RecordWriterServices From(QorCore::ServiceContext& services) {
    return QorCore::RecordWriterServices{
        .WorkItems = Or(services.ExecutionQueueItemsFactory, workItems_),
        .DedupeCache = Or(services.DedupeCacheService, cache_),
        .Chunker = Or(services.DataChunker, chunker_),
        .DataWriting = Or(services.DataWritingService, writing_),
        .InlineCounting = Or(services.RefCountInlineProcessingService, inline_),
        .RefCountLogs = Or(services.RefCountLogService, logs_),
        .Statistics = services.StatService,
    };
  }

 private:
  template <typename T, typename U>
  static T& Or(const std::shared_ptr<T>& given, U& fallback) {
    if (given) return *given;
    return fallback;
  }

  QorCore::ExecutionQueueItemsFactory workItems_;
  QorTest::AbsentDedupeCache cache_;
  QorTest::AbsentChunker chunker_;
  QorTest::AbsentDataWriting writing_;
  QorTest::AbsentRefCountInline inline_;
  QorTest::AbsentRefCountLogs logs_;
};

}  // namespace QorApiTest
