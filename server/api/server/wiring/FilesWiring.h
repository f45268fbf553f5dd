#pragma once
// The services of the workflow facade, the deduped files and the raw-record
// write path, taken from the services structure by the assembly when it
// builds each one. Every Wire function needs the members its struct holds by
// reference to be filled already (the assembly's order sees to it) and
// throws InvalidOperationException naming the first one that is not; a
// member its struct holds by pointer may be null.

#include "server/api/workflow/WorkflowServices.h"
#include "server/dedupedfiles/formats/ReaderWriterServices.h"

namespace QorCore {
struct ServiceContext;
}  // namespace QorCore

namespace QorServer {

QorCore::WorkflowServices WireWorkflowExecutionService(QorCore::ServiceContext& services);
// Also what FinishInterruptedReleases takes. Needs the simple file service.
QorCore::DedupedFileIo::ReaderWriterServices WireDedupedFileService(QorCore::ServiceContext& services);

// Stops the deduped file service (its deletion thread, which releases the
// references of files queued since its construction) for a structure
// destroyed without the orderly shutdown (a failed start): Reset ends the
// services that release works through (the write sessions, the metadata
// cache, the compaction queue, the ref-count log files) before the deduped
// file service, whose destructor would join the thread only then. Call it
// first, before StopCountsBackgroundWork, as the orderly shutdown stops the
// deduped files first. Never throws; a failure is logged.
void StopFilesBackgroundWork(QorCore::ServiceContext& services) noexcept;

}  // namespace QorServer
