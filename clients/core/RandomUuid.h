#pragma once
// Random (version 4) uuids for client and connection ids, from getrandom.
// Any thread. Throws std::system_error naming "getrandom" with its errno
// when the kernel gives no randomness.

#include "qor/Uuid.h"

namespace QorCoreClient {

QorDataStructs::Uuid MakeRandomUuid();

}  // namespace QorCoreClient
