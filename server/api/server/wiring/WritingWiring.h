#pragma once
// The assembly's wiring of the record-writing services (the write-session
// set, the data writing service, the active datastore finder): each Wire
// function takes from the services structure exactly what one service works
// through. Called by the assembly right before it builds the service, so
// every member the service needs must be filled by then (a missing one is a
// wiring fault: InvalidOperationException naming it); a member the service
// may go without is passed as it stands.

#include "server/pipeline/writing/DataWritingServices.h"
#include "server/pipeline/writing/WriteSessionActiveDatastoreFinderServices.h"
#include "server/pipeline/writing/WriteSessionServices.h"

namespace QorCore {
struct ServiceContext;
}  // namespace QorCore

namespace QorServer {

QorCore::WriteSessionServices WireWriteSessions(QorCore::ServiceContext& services);
// Needs the write-session set built.
QorCore::DataWritingServices WireDataWriting(QorCore::ServiceContext& services);
// Before the write-session set exists: the finder reads the member at each
// call.
QorCore::WriteSessionActiveDatastoreFinderServices WireActiveDatastoreFinder(QorCore::ServiceContext& services);

}  // namespace QorServer
