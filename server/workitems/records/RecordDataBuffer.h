#pragma once
// A batch's record data: the tree's one owned-or-borrowed byte range. A
// buffer owns its bytes when the chunker gathered the distinct records into
// new memory, and borrows them from the caller's batch buffer (which the
// caller holds until its write has finished) or from a kept block that the
// batch's deduplicated data holds otherwise.

#include "server/foundation/memory/OwnedOrBorrowedBytes.h"

namespace QorCore {

using RecordDataBuffer = QorMisc::OwnedOrBorrowedBytes;

}  // namespace QorCore
