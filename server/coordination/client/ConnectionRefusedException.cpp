#include "server/coordination/client/ConnectionRefusedException.h"

namespace QorMisc {

ConnectionRefusedException::ConnectionRefusedException()
    : QorResourceLockServiceException(QorDataStructs::QorResourceLockConnectionRefused) {}

}  // namespace QorMisc
