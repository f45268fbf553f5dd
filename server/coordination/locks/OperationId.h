#pragma once
// The id of one lock hold: a random version-4 UUID drawn by whoever takes the
// lock and passed back to release it. The nil UUID stands for no id.

#include <boost/uuid/uuid.hpp>

namespace QorResourceLock {

using OperationId = boost::uuids::uuid;

// 16 bytes from the kernel's random source with the version-4 and variant bits
// set. Thread-safe. A failure of the source throws std::system_error.
OperationId NewOperationId();

}  // namespace QorResourceLock

namespace QorCore::QorResourceLock {
using ::QorResourceLock::NewOperationId;
using ::QorResourceLock::OperationId;
}  // namespace QorCore::QorResourceLock
