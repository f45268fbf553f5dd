#pragma once
// The services of the raw-record writer, taken from the services structure
// by the assembly when it builds the writer. Needs every member the struct
// holds by reference to be filled already (the assembly's order sees to it)
// and throws InvalidOperationException naming the first one that is not.

#include "server/rawrecords/RecordWriterServices.h"

namespace QorCore {
struct ServiceContext;
}  // namespace QorCore

namespace QorServer {

QorCore::RecordWriterServices WireDedupeDataWriter(QorCore::ServiceContext& services);

}  // namespace QorServer
