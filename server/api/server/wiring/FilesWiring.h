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

}  // namespace QorServer
