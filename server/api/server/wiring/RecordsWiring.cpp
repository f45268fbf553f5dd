/*
 * Gathers what the raw-record writer works with from the services structure, checking every member
 * except the statistics.
 */
#include "server/api/server/wiring/RecordsWiring.h"

#include "server/api/server/wiring/WiringNeeds.h"
#include "server/api/server/ServiceContext.h"

namespace QorServer {

// Requires the data writing, inline counting and ref-count log services, so the writer is built
// after them. Statistics is passed as it stands, and an empty one does not throw here.
QorCore::RecordWriterServices WireDedupeDataWriter(QorCore::ServiceContext& services) {
  return QorCore::RecordWriterServices{
      .WorkItems = WiringNeed(services.ExecutionQueueItemsFactory, "the work-item factory"),
      .DedupeCache = WiringNeed(services.DedupeCacheService, "the dedupe cache service"),
      .Chunker = WiringNeed(services.DataChunker, "the data chunker"),
      .DataWriting = WiringNeed(services.DataWritingService, "the data writing service"),
      .InlineCounting = WiringNeed(services.RefCountInlineProcessingService, "inline reference counting"),
      .RefCountLogs = WiringNeed(services.RefCountLogService, "the ref-count log service"),
      .Statistics = services.StatService,
  };
}

}  // namespace QorServer
