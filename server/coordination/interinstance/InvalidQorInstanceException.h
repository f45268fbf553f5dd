#pragma once
// Thrown by a verified reconnection when the peer has left the instance
// registry: the caller drops the peer without an error. Deliberately not a
// std::exception, so that no general handler mistakes it for a failure.

namespace QorCore::InterInstanceCommunication {

class InvalidQorInstanceException {};

}  // namespace QorCore::InterInstanceCommunication
