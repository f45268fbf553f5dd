#pragma once
// The one rule that turns a caught failure into the error code an outward
// boundary returns (the storage API facade, the exports, the listener, the
// client libraries) and that inner services record as a failure's code:
//
//   1. the boundary's Special rule, when it has one and it answers;
//   2. one of ours (QorMisc::QorException, whatever its class, also when it
//      was caught as a std::exception) -> its own GetErrorCode();
//   3. std::bad_alloc (out of memory, bad_array_new_length included) -> 122
//      (QorNoMemory);
//   4. a failed memory mapping (a std::ios_base::failure whose text starts
//      with "failed mapping file") -> 123 (QorNoResources);
//   5. any other std::exception -> 10 (QorStdError);
//   6. anything else (a thrown int, a string literal) -> 9 (QorGenericError).
//
// Out of memory is 122 at every boundary: a caller can tell that the server
// ran short of memory, which retrying later may cure, from a fault of ours
// (10). The one exception is the server's exported start and stop functions,
// whose rule gives 10 for every standard exception that is not ours
// (EveryStdExceptionIsStdError drops steps 3 and 4).
//
// Errors of parallel work arrive as one AggregateException (step 2: the
// inner errors' common code, else 12). Its inner errors were converted when
// they were collected: a std::bad_alloc inside it is a WrappedException with
// code 122, any other std::exception one with code 10.
//
// Boundaries differ only through ErrorCodeRules. A client library, say,
// reports any remoting failure as 50 whatever its own code:
//
//   std::optional<QorErrorCodes> RemotingIs50(const std::exception& e) {
//     if (dynamic_cast<const RemotingException*>(&e) == nullptr) return std::nullopt;
//     return QorDataStructs::QorRemotingGeneralCommunicationError;
//   }
//   constexpr ErrorCodeRules kClientRules{.Special = &RemotingIs50};
//   ...
//   } catch (...) {
//     const Failure failure = ClassifyCurrentFailure(kClientRules);
//     if (failure.Exception != nullptr) Log(*failure.Exception);
//     return failure.Code;
//   }
//
// Stateless; every function may be called from any thread and none throws.

#include "server/foundation/errors/QorErrorCodes.h"

#include <exception>
#include <optional>

namespace QorMisc {

// A boundary's twists on the rule above. The default is the rule itself.
struct ErrorCodeRules {
  // Asked first about every caught std::exception, ours included: the code it
  // returns wins, std::nullopt leaves the failure to the steps after it. Must
  // not throw.
  std::optional<QorDataStructs::QorErrorCodes> (*Special)(const std::exception&) = nullptr;
  // Every std::exception that is not one of ours gives 10, out of memory and
  // failed mappings included: the rule of the exported start and stop
  // functions.
  bool EveryStdExceptionIsStdError = false;
};

// A classified failure: its code, and the caught object when it is a
// std::exception (null for anything else), so that a boundary can log it with
// its own text. The pointer refers into the exception object: it is valid
// only while the exception_ptr that was classified lives, or, for
// ClassifyCurrentFailure, until the catch block ends.
struct Failure {
  QorDataStructs::QorErrorCodes Code = QorDataStructs::QorGenericError;
  const std::exception* Exception = nullptr;
};

// The failure held by `error`. A null pointer (nothing was caught) gives 9
// rather than 0: whoever asks does so because something failed, and that must
// never read as success.
Failure ClassifyFailure(const std::exception_ptr& error, const ErrorCodeRules& rules = {}) noexcept;
// The failure being handled; call inside a catch block (elsewhere it is 9).
Failure ClassifyCurrentFailure(const ErrorCodeRules& rules = {}) noexcept;

// The codes alone.
QorDataStructs::QorErrorCodes ErrorCodeOf(const std::exception_ptr& error, const ErrorCodeRules& rules = {}) noexcept;
QorDataStructs::QorErrorCodes ErrorCodeOf(const std::exception& error, const ErrorCodeRules& rules = {}) noexcept;
QorDataStructs::QorErrorCodes CurrentErrorCode(const ErrorCodeRules& rules = {}) noexcept;

// The earlier names of the default rule, kept for their callers:
// ErrorCodeOf(e) and CurrentErrorCode().
QorDataStructs::QorErrorCodes StdExceptionToErrorCode(const std::exception& e);
QorDataStructs::QorErrorCodes CurrentExceptionToErrorCode();

}  // namespace QorMisc
