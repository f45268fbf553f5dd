/*
 * Turns a list of captured exceptions into a single one that can be thrown.
 * RethrowCollectedExceptions converts each entry with ToQorException, in list order, and hands the
 * shared pointers to AggregateException. Its constructor joins the inner texts once, while
 * GetErrorCode compares the inner codes anew on each call.
 */
#include "server/foundation/errors/AggregateException.h"

#include "server/foundation/errors/Assert.h"

namespace QorMisc {

namespace {

bool CheckNotEmpty(const std::vector<std::shared_ptr<QorException>>& _innerExceptions) {
  QOR_ASSERT_IN("QorMisc::AggregateException::AggregateException",
                !_innerExceptions.empty() && "Aggregate exception must contain at least one inner exception");
  return true;
}

}  // namespace

AggregateException::AggregateException(std::vector<std::shared_ptr<QorException>> innerExceptions)
    : QorException(QorDataStructs::QorAggregateError), inner_(std::move(innerExceptions)) {
  // Tests inner_ because the parameter has already been moved from. GetErrorCode relies on this
  // check when it calls front().
  CheckNotEmpty(inner_);
  text_ = "Multiple errors have occurred:\n";
  for (const auto& e : inner_) {
    text_ += e->what();
    text_ += '\n';
  }
}

const char* AggregateException::what() const noexcept { return text_.c_str(); }

QorDataStructs::QorErrorCodes AggregateException::GetErrorCode() const {
  // Codes 14 and 14 give 14; codes 14 and 58 differ at the second element and give 12.
  const auto first = inner_.front()->GetErrorCode();
  for (const auto& e : inner_) {
    if (e->GetErrorCode() != first) return QorDataStructs::QorAggregateError;
  }
  return first;
}

std::shared_ptr<QorException> ToQorException(const std::exception_ptr& error) {
  try {
    // `error` must not be null: rethrowing a null exception_ptr is undefined. The QorException
    // handler has to stand before the std::exception one, its base, or our own errors would be
    // wrapped and lose their class.
    std::rethrow_exception(error);
  } catch (QorException& e) {
    // rethrow_exception throws the captured object itself, which lives as
    // long as an exception_ptr refers to it: the result owns one.
    return std::shared_ptr<QorException>(std::make_shared<std::exception_ptr>(error), &e);
  } catch (const std::exception& e) {
    return std::make_shared<WrappedException>(e);
  } catch (...) {
    return std::make_shared<GenericException>();
  }
}

namespace Concurrency {

void RethrowCollectedExceptions(const std::vector<std::exception_ptr>& errors) {
  if (errors.empty()) return;
  std::vector<std::shared_ptr<QorException>> collected;
  collected.reserve(errors.size());
  for (const auto& error : errors) collected.push_back(ToQorException(error));
  throw AggregateException(std::move(collected));
}

}  // namespace Concurrency
}  // namespace QorMisc
