#include "server/refcount/RefCountLogException.h"

namespace QorCore {

RefCountLogException::RefCountLogException(uint64_t code, const std::string& message)
    : QorMisc::QorException(code, message) {}

std::unique_ptr<QorMisc::QorException> RefCountLogException::Clone() const {
  return std::make_unique<RefCountLogException>(*this);
}

}  // namespace QorCore
