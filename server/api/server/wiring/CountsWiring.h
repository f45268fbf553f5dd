#pragma once
// The services of the reference-count, compaction, inter-instance and lock
// services, taken from the services structure by the assembly when it builds
// each one. Every Wire function needs the members its struct holds by
// reference to be filled already (the assembly's order sees to it) and
// throws InvalidOperationException naming the first one that is not.

#include "server/compaction/DeferredCompactionServices.h"
#include "server/coordination/client/QorResourceLockServiceClientServices.h"
#include "server/coordination/interinstance/InterInstanceCommunicationClientServices.h"
#include "server/interinstance/InterInstanceCommunicationServerServices.h"
#include "server/interinstance/InterInstanceCommunicationServices.h"
#include "server/interinstance/LocalCommunicationClientServices.h"
#include "server/refcount/RefCountInlineServices.h"
#include "server/refcount/RefCountLogServices.h"

namespace QorCore {
struct ServiceContext;
}  // namespace QorCore

namespace QorServer {

QorCore::QorResourceLock::QorResourceLockServiceClientServices WireQorResourceLockServiceClient(
    QorCore::ServiceContext& services);
// The edge to the inter-instance service, which the assembly binds once it is built.
QorCore::InterInstanceCommunication::LocalCommunicationClientServices WireLocalCommunicationClient(
    QorCore::ServiceContext& services);
QorCore::InterInstanceCommunication::InterInstanceCommunicationClientServices WireInterInstanceCommunicationClient(
    QorCore::ServiceContext& services);
// The edge to the ref-count log service, which the assembly binds once it is built.
QorCore::InterInstanceCommunication::InterInstanceCommunicationServices WireInterInstanceCommunicationService(
    QorCore::ServiceContext& services);
QorCore::InterInstanceCommunication::InterInstanceCommunicationServerServices WireInterInstanceCommunicationServer(
    QorCore::ServiceContext& services);
QorCore::RefCountInlineServices WireRefCountInlineProcessingService(QorCore::ServiceContext& services);
QorCore::DeferredCompactionServices WireDeferredCompactionService(QorCore::ServiceContext& services);
QorCore::RefCountLogServices WireRefCountLogService(QorCore::ServiceContext& services);

// Ends the background threads of the deferred compaction and of the ref-count
// logs' processing, for a structure destroyed without the orderly shutdown (a
// failed start): Reset ends services those threads use before it ends them.
// What the deferred compaction had collected is compacted while everything
// still exists. Never throws; a failure is logged.
void StopCountsBackgroundWork(QorCore::ServiceContext& services) noexcept;

}  // namespace QorServer
