#include "server/foundation/errors/ErrorCodeOf.h"

#include "server/foundation/errors/QorException.h"

#include <ios>
#include <new>
#include <string_view>

namespace QorMisc {

QorDataStructs::QorErrorCodes ErrorCodeOf(const std::exception& error, const ErrorCodeRules& rules) noexcept {
  if (rules.Special != nullptr) {
    if (const auto special = rules.Special(error)) return *special;
  }
  // Handed on as a std::exception (out of a queue, say), one of ours keeps its code.
  if (const auto* own = dynamic_cast<const QorException*>(&error); own != nullptr) return own->GetErrorCode();
  if (rules.EveryStdExceptionIsStdError) return QorDataStructs::QorStdError;
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return QorDataStructs::QorNoMemory;
  // boost.iostreams' mapped_file and our own mapping both report a failed
  // mapping as an ios_base::failure starting with this text.
  if (dynamic_cast<const std::ios_base::failure*>(&error) != nullptr &&
      std::string_view(error.what()).starts_with("failed mapping file")) {
    return QorDataStructs::QorNoResources;
  }
  return QorDataStructs::QorStdError;
}

Failure ClassifyFailure(const std::exception_ptr& error, const ErrorCodeRules& rules) noexcept {
  if (!error) return {};
  try {
    // Rethrows the captured object itself, which the pointer keeps alive.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {ErrorCodeOf(e, rules), &e};
  } catch (...) {
    return {};
  }
}

Failure ClassifyCurrentFailure(const ErrorCodeRules& rules) noexcept {
  // The current exception's object outlives the returned pointer for as long
  // as the caller's catch block runs, whatever happens to this exception_ptr.
  return ClassifyFailure(std::current_exception(), rules);
}

QorDataStructs::QorErrorCodes ErrorCodeOf(const std::exception_ptr& error, const ErrorCodeRules& rules) noexcept {
  return ClassifyFailure(error, rules).Code;
}

QorDataStructs::QorErrorCodes CurrentErrorCode(const ErrorCodeRules& rules) noexcept {
  return ClassifyCurrentFailure(rules).Code;
}

QorDataStructs::QorErrorCodes StdExceptionToErrorCode(const std::exception& e) { return ErrorCodeOf(e); }

QorDataStructs::QorErrorCodes CurrentExceptionToErrorCode() { return CurrentErrorCode(); }

}  // namespace QorMisc
