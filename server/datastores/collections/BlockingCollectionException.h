#pragma once
// The failures of a BlockingCollection once adding has been completed. Built
// without a message text: what() is a fixed sentence per class.

#include "server/foundation/errors/QorException.h"

#include <cstdint>
#include <memory>

namespace QorMisc {

class BlockingCollectionException : public QorException {
 protected:
  explicit BlockingCollectionException(uint64_t code) : QorException(code) {}
};

// Code 15: Add after CompleteAdding.
class BlockingCollectionAddingCompletedException : public BlockingCollectionException {
 public:
  BlockingCollectionAddingCompletedException();
  const char* what() const noexcept override;
};

// Code 16: Take after CompleteAdding with nothing left.
class BlockingCollectionCompletedException : public BlockingCollectionException {
 public:
  BlockingCollectionCompletedException();
  const char* what() const noexcept override;
};

}  // namespace QorMisc
