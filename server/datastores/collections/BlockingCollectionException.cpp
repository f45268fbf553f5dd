#include "server/datastores/collections/BlockingCollectionException.h"

namespace QorMisc {

std::unique_ptr<QorException> BlockingCollectionException::Clone() const {
  return std::make_unique<BlockingCollectionException>(*this);
}

BlockingCollectionAddingCompletedException::BlockingCollectionAddingCompletedException()
    : BlockingCollectionException(QorDataStructs::QorBlockingCollectionAddingCompleted) {}

const char* BlockingCollectionAddingCompletedException::what() const noexcept {
  return "Adding to blocking collection has been completed";
}

std::unique_ptr<QorException> BlockingCollectionAddingCompletedException::Clone() const {
  return std::make_unique<BlockingCollectionAddingCompletedException>(*this);
}

BlockingCollectionCompletedException::BlockingCollectionCompletedException()
    : BlockingCollectionException(QorDataStructs::QorBlockingCollectionCompleted) {}

const char* BlockingCollectionCompletedException::what() const noexcept {
  return "Blocking collection has been completed";
}

std::unique_ptr<QorException> BlockingCollectionCompletedException::Clone() const {
  return std::make_unique<BlockingCollectionCompletedException>(*this);
}

}  // namespace QorMisc
