#include "server/datastores/collections/BlockingCollectionException.h"

namespace QorMisc {

BlockingCollectionAddingCompletedException::BlockingCollectionAddingCompletedException()
    : BlockingCollectionException(QorDataStructs::QorBlockingCollectionAddingCompleted) {}

const char* BlockingCollectionAddingCompletedException::what() const noexcept {
  return "Adding to blocking collection has been completed";
}

BlockingCollectionCompletedException::BlockingCollectionCompletedException()
    : BlockingCollectionException(QorDataStructs::QorBlockingCollectionCompleted) {}

const char* BlockingCollectionCompletedException::what() const noexcept {
  return "Blocking collection has been completed";
}

}  // namespace QorMisc
