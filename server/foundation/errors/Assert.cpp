/*
 * Holds the process-wide reporter hook and raises failed assertions. FailAssertion calls the
 * reporter, if one is set, before it throws, so the report is made even when a caller later
 * swallows the exception.
 */
#include "server/foundation/errors/Assert.h"

#include <atomic>

AssertionFailedException::AssertionFailedException(const std::string& expression)
    : QorMisc::QorException(QorDataStructs::QorAssertionFailed, expression) {}

namespace QorMisc {

namespace {

std::atomic<AssertionReporter> g_assertionReporter{nullptr};

}  // namespace

void SetAssertionReporter(AssertionReporter reporter) noexcept {
  g_assertionReporter.store(reporter, std::memory_order_release);
}

void FailAssertion(const std::string& functionName, const char* expression) {
  // Loaded once into a local, so a concurrent SetAssertionReporter(nullptr) cannot slip in between
  // the test and the call.
  if (const auto reporter = g_assertionReporter.load(std::memory_order_acquire); reporter != nullptr) {
    reporter(functionName, std::string("Assertion failed: ") + expression);
  }
  throw AssertionFailedException(expression);
}

}  // namespace QorMisc
