/*
 * Sorts failure codes into two groups with no code in common, by plain comparison; a code in
 * neither, QorNoError included, gets false from both tests.
 */
#include "server/refcount/RefCountFailures.h"

namespace QorCore {

bool RefCountFailures::IsStorageFailure(QorDataStructs::QorErrorCodes code) {
  return code == QorDataStructs::QorAzureStorageError || code == QorDataStructs::QorFilesystemError ||
         code == QorDataStructs::QorNoFreeSpace;
}

bool RefCountFailures::IsLastingApplyFailure(QorDataStructs::QorErrorCodes code) {
  return code == QorDataStructs::QorDatastoreCorrupted || code == QorDataStructs::QorDatastoreZombie ||
         code == QorDataStructs::QorRefCountLogFileCorrupted;
}

}  // namespace QorCore
