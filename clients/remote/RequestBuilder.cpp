/*
 * Starts a request with a header block whose payload size is zero; the pointer kept to that block
 * lets later appends raise the size in place.
 */
#include "clients/remote/RequestBuilder.h"

namespace QorRemoteClientCommon {

namespace Wire = QorRemoteCommon::OverNetworkStructures;

RequestBuilder::RequestBuilder(const SessionId& sessionId, int32_t operation)
    : header_(buffer_.PushOwnedDataBlock<Wire::RequestHeaderCommon>(sessionId, operation,
                                                                    Wire::RemoteClientServiceId, uint64_t{0})) {}

}  // namespace QorRemoteClientCommon
