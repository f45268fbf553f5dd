#pragma once
// The always-active assertion (release builds too). A failed one writes one
// fatal record "Assertion failed: <expression>" under the enclosing function's
// name when a process logger exists (through the reporter below), then throws
// AssertionFailedException (code 76). An explanation is written as a second
// operand:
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

// Where a failed assertion writes its record: the process logger installs its
// writer when it is attached (the errors sit below the logger, so they reach
// it through this hook). The reporter is given the function's name and the
// text "Assertion failed: <expression>" and writes nothing while no logger
// exists. Until one is installed nothing is written. Any thread.
using AssertionReporter = void (*)(const std::string& functionName, const std::string& text);
void SetAssertionReporter(AssertionReporter reporter) noexcept;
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
