#pragma once
// Errors of parallel work, collected and raised as one exception.

#include "server/foundation/errors/QorException.h"

#include <exception>
#include <memory>
#include <vector>

namespace QorMisc {

// Code: the inner errors' common code when they all agree, else 12. The inner
// list is never empty and is shared between copies.
class AggregateException : public QorException {
 public:
  explicit AggregateException(std::vector<std::shared_ptr<QorException>> innerExceptions);

  const char* what() const noexcept override;
  QorDataStructs::QorErrorCodes GetErrorCode() const override;

  const std::vector<std::shared_ptr<QorException>>& GetInnerExceptions() const { return inner_; }

 private:
  std::vector<std::shared_ptr<QorException>> inner_;
  std::string text_;
};

// The QorException form of a captured error: a QorException is the captured
// exception itself (the pointer keeps `error` alive), another std::exception
// is wrapped (code 10), anything else becomes code 9.
std::shared_ptr<QorException> ToQorException(const std::exception_ptr& error);

namespace Concurrency {

// Throws one AggregateException holding every captured error (even a single
// one); returns normally for an empty list.
void RethrowCollectedExceptions(const std::vector<std::exception_ptr>& errors);

}  // namespace Concurrency
}  // namespace QorMisc
