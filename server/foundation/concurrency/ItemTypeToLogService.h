#pragma once
// The log service that owns each work-item type, so that an execution queue
// logs an item's failure under the service the item belongs to.

#include "server/foundation/logging/LogService.h"

#include <cstdint>

namespace QorMisc {

// Item type ids are the work items' ItemType values. Ids without an owner
// (18 ValidateChecksums, 25 DedupedFileGetFilesInfo, 26 DedupedFileDeleteFiles
// and everything above 26) give ServicesCount, which logs without a service
// tag. Pure; never fails.
QorLogger::LogService ItemTypeToLogService(uint32_t itemType);

}  // namespace QorMisc
