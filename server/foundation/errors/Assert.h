#pragma once
// The always-active assertion (release builds too). A failed one writes one
// fatal record "Assertion failed: <expression>" under the enclosing function's
// name when a process logger exists, then throws AssertionFailedException
// (code 76). An explanation is written as a second operand:
//   QOR_ASSERT(count > 0 && "count must be positive");

#include "server/foundation/errors/FunctionName.h"
#include "server/foundation/errors/QorException.h"

#include <string>

// Code 76; what() is the composed message whose text is the expression.
class AssertionFailedException : public QorMisc::QorException {
 public:
  explicit AssertionFailedException(const std::string& expression);
};

namespace QorMisc {
[[noreturn]] void FailAssertion(const std::string& functionName, const char* expression);
}  // namespace QorMisc

#define QOR_ASSERT(expression)                                               \
  do {                                                                       \
    if (!(expression)) ::QorMisc::FailAssertion(QOR_FUNCTION_NAME, #expression); \
  } while (0)

// For helpers that assert on behalf of a named function.
#define QOR_ASSERT_IN(functionName, expression)                              \
  do {                                                                       \
    if (!(expression)) ::QorMisc::FailAssertion(functionName, #expression);  \
  } while (0)
