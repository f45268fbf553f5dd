/*
 * Ties every snapshot report to one fixed error code, passing its text unchanged.
 */
#include "server/simplefiles/integrity/IntegrityCheckException.h"

namespace QorMisc {

IntegrityCheckException::IntegrityCheckException(const std::string& report)
    : QorException(QorDataStructs::QorFileSystemSnapshotInvalid, report) {}

}  // namespace QorMisc
