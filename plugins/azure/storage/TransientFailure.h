#pragma once
// Which storage failures are worth another try: the service was busy, timed
// out or broke off (HTTP 206, 408, 500, 502, 503), or the request never got
// an answer because it timed out or the host name did not resolve (both pass
// once the network or the name service recovers), or it was a read whose
// connection broke (a read changes nothing, so trying it again is sound).
// Everything else: a refusal, a missing object, a refused connection, a TLS
// failure, would fail the same way again, and a write whose connection broke
// may have been done.
//
// Callers that know of more (a datastore also retries one form of 400) add
// their own test on top. Pure functions; safe from any thread.

#include "plugins/azure/storage/StorageException.h"

namespace QorAzureStorage {

// True for 206, 408, 500, 502 and 503.
bool IsTransientStatus(int httpStatus);
bool IsTransient(const StorageException& failure);

// The number a log record gives a failure: the HTTP status of an answer, or
// for a transport time-out 12002 and an unresolved name 12007 (the Windows
// HTTP layer's numbers, which operators know); 0 for other transport
// failures.
int ReportedFailureCode(const StorageException& failure);

}  // namespace QorAzureStorage
