/*
 * Pins down which error code a failure turns into under three rule sets: the default one, one that
 * reads standard exceptions as QorStdError, and one with a Special callback. A table pairs each
 * throwing lambda with its three expected codes, and one loop sends it both through a live catch
 * block and through a captured exception_ptr, so the two routes must agree. The other tests check
 * what a table of codes cannot show: that the caught object itself is handed on, what happens when
 * nothing is caught, and that Special is asked before the default steps. The throwers keep no
 * state, so a row can be thrown repeatedly.
 */
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/CloudStorageExceoption.h"
#include "server/foundation/errors/ErrorCodeOf.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/sqlite/SqLiteException.h"

#include <boost/throw_exception.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <ios>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

using namespace QorDataStructs;
using namespace QorMisc;

namespace {

// The returned pointer keeps the exception alive after the handler ends, so it can be classified
// later outside any catch block. It is null when the thrower returns normally.
std::exception_ptr Captured(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The code of a failure as a boundary sees it inside its catch block.
QorErrorCodes CaughtCode(const std::function<void()>& thrower, const ErrorCodeRules& rules = {}) {
  try {
    thrower();
  } catch (...) {
    // This has to run inside the handler: with no exception in flight the answer is
    // QorGenericError, whatever was thrown before.
    return CurrentErrorCode(rules);
  }
  // No row expects QorNoError, so a thrower that wrongly returns shows up as a mismatch.
  return QorNoError;
}

// A transport failure carrying its own code, as a boundary with a Special
// rule sees one (the client libraries turn every remoting failure into 50).
class ErrorCodeOfTransportFailure : public QorException {
 public:
  // The code is kept as given: 44 reads as QorRemotingNoSessionCreated by default and becomes 50
  // only under the transport rule.
  explicit ErrorCodeOfTransportFailure(uint64_t code) : QorException(code, "transport") {}
};

// The cast on a pointer yields null for other classes instead of throwing, and nullopt then leaves
// the failure to the default steps. That is why the transport rule changes just one row of the
// table.
std::optional<QorErrorCodes> ErrorCodeOfTransportIs50(const std::exception& e) {
  if (dynamic_cast<const ErrorCodeOfTransportFailure*>(&e) == nullptr) return std::nullopt;
  return QorRemotingGeneralCommunicationError;
}

// Returned as a shared pointer because AggregateException is built from a list of those. The text
// plays no part in the expected codes.
std::shared_ptr<QorException> ErrorCodeOfCoded(uint64_t code) { return std::make_shared<QorException>(code, "inner"); }

// The three codes differ only where a rule changes the outcome. For std::bad_alloc they are
// QorNoMemory, QorStdError and QorNoMemory: the start/stop rule flattens it, and the transport
// rule passes on it.
struct ErrorCodeOfRow {
  const char* name;
  std::function<void()> thrower;
  QorErrorCodes code;          // the default rule, every boundary but start/stop
  // Differs from the default only for bare allocation and mapping failures. Exceptions with a code
  // of their own keep it, and a thrown int stays QorGenericError because it is no std::exception.
  QorErrorCodes startStopCode;  // EveryStdExceptionIsStdError
  QorErrorCodes specialCode;    // with the transport rule
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<ErrorCodeOfRow>& ErrorCodeOfRows() {
  static const std::vector<ErrorCodeOfRow> rows = {
      {"QorException", [] { throw QorException(57, "x"); }, QorDatastoreCorrupted, QorDatastoreCorrupted,
       QorDatastoreCorrupted},
      {"QorException with an unnamed code", [] { throw QorException(300); }, QorErrorCodes{300}, QorErrorCodes{300},
       QorErrorCodes{300}},
      {"InvalidOperationException", [] { throw InvalidOperationException("busy"); }, QorInvalidOperation,
       QorInvalidOperation, QorInvalidOperation},
      {"InvalidOperationException with a code", [] { throw InvalidOperationException("busy", 60); },
       QorStorageAccountDoesNotExist, QorStorageAccountDoesNotExist, QorStorageAccountDoesNotExist},
      {"ArgumentException", [] { throw ArgumentException("count"); }, QorInvalidParameter, QorInvalidParameter,
       QorInvalidParameter},
      {"AssertionFailedException", [] { throw AssertionFailedException("x > 0"); }, QorAssertionFailed,
       QorAssertionFailed, QorAssertionFailed},
      {"GenericException", [] { throw GenericException(); }, QorGenericError, QorGenericError, QorGenericError},
      {"WrappedException", [] { throw WrappedException(std::runtime_error("inner")); }, QorStdError, QorStdError,
       QorStdError},
      {"FilesystemException", [] { throw FilesystemException("disk"); }, QorFilesystemError, QorFilesystemError,
       QorFilesystemError},
      {"FilesystemException of a full disk", [] { throw FilesystemException::FromSystemError("write", ENOSPC, "/f"); },
       QorNoFreeSpace, QorNoFreeSpace, QorNoFreeSpace},
      {"FilesystemException of a storage", [] { throw FilesystemException::OfStorage("blob", QorAzureStorageError); },
       QorAzureStorageError, QorAzureStorageError, QorAzureStorageError},
      {"CloudStorageExceoption", [] { throw CloudStorageExceoption("table", 503, "ServerBusy", "busy"); },
       QorAzureStorageError, QorAzureStorageError, QorAzureStorageError},
      {"SqLiteException", [] { throw SqLiteException("sqlite3_open", nullptr); }, QorSQLiteError, QorSQLiteError,
       QorSQLiteError},
      {"AggregateException of one code", [] { throw AggregateException({ErrorCodeOfCoded(56), ErrorCodeOfCoded(56)}); },
       QorDatastoreDoesNotExist, QorDatastoreDoesNotExist, QorDatastoreDoesNotExist},
      {"AggregateException of two codes",
       [] { throw AggregateException({ErrorCodeOfCoded(56), ErrorCodeOfCoded(57)}); }, QorAggregateError,
       QorAggregateError, QorAggregateError},
      // Collected errors were converted when collected: out of memory in
      // parallel work keeps its code inside the aggregate, whatever the
      // boundary's rule for a bare std::exception.
      {"collected std::bad_alloc",
       [] { Concurrency::RethrowCollectedExceptions({Captured([] { throw std::bad_alloc(); })}); }, QorNoMemory,
       QorNoMemory, QorNoMemory},
      {"collected std::bad_alloc and runtime_error",
       [] {
         // The two are converted to QorNoMemory and QorStdError. As these differ, the aggregate
         // has no common code and reports QorAggregateError, also under the start/stop rule.
         Concurrency::RethrowCollectedExceptions(
             {Captured([] { throw std::bad_alloc(); }), Captured([] { throw std::runtime_error("x"); })});
       },
       QorAggregateError, QorAggregateError, QorAggregateError},
      {"collected runtime_error", [] {
         // An aggregate of one error takes that error's code, hence QorStdError and not
         // QorAggregateError.
         Concurrency::RethrowCollectedExceptions({Captured([] { throw std::runtime_error("x"); })});
       },
       QorStdError, QorStdError, QorStdError},
      {"transport failure", [] { throw ErrorCodeOfTransportFailure(44); }, QorRemotingNoSessionCreated,
       QorRemotingNoSessionCreated, QorRemotingGeneralCommunicationError},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, QorNoMemory, QorStdError, QorNoMemory},
      {"std::bad_array_new_length", [] { throw std::bad_array_new_length(); }, QorNoMemory, QorStdError, QorNoMemory},
      {"failed mapping", [] { throw std::ios_base::failure("failed mapping file: Invalid argument"); },
       QorNoResources, QorStdError, QorNoResources},
      {"failed mapping wrapped by boost",
       [] { throw boost::wrapexcept<std::ios_base::failure>(std::ios_base::failure("failed mapping file: x")); },
       QorNoResources, QorStdError, QorNoResources},
      {"another ios_base::failure", [] { throw std::ios_base::failure("stream closed"); }, QorStdError, QorStdError,
       QorStdError},
      {"runtime_error naming a mapping", [] { throw std::runtime_error("failed mapping file: Invalid argument"); },
       QorStdError, QorStdError, QorStdError},
      {"std::logic_error", [] { throw std::logic_error("x"); }, QorStdError, QorStdError, QorStdError},
      {"std::system_error", [] { throw std::system_error(EIO, std::generic_category(), "read"); }, QorStdError,
       QorStdError, QorStdError},
      {"boost::system::system_error",
       [] { throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::io_error)); },
       QorStdError, QorStdError, QorStdError},
      {"int", [] { throw 5; }, QorGenericError, QorGenericError, QorGenericError},
      {"string literal", [] { throw "text"; }, QorGenericError, QorGenericError, QorGenericError},
  };
  return rows;
}

}  // namespace

// One row per kind of failure: the code each rule gives, caught in flight and
// through a captured exception_ptr alike.
TEST(ErrorCodeOfTest, EveryExceptionClassHasItsCode) {
  // Each rule set fills in one member and leaves the other at its default, so a changed code can
  // be traced to a single rule.
  const ErrorCodeRules startStop{.EveryStdExceptionIsStdError = true};
  const ErrorCodeRules transport{.Special = &ErrorCodeOfTransportIs50};
  for (const auto& row : ErrorCodeOfRows()) {
    // Adds the row's name to a failure message; without it the shared expectations below would not
    // tell which row broke.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CaughtCode(row.thrower), row.code);
    EXPECT_EQ(CaughtCode(row.thrower, startStop), row.startStopCode);
    EXPECT_EQ(CaughtCode(row.thrower, transport), row.specialCode);
    const std::exception_ptr error = Captured(row.thrower);
    // Stops at a thrower that did not throw. A null pointer classifies as QorGenericError, so the
    // rows expecting that code would otherwise pass by accident.
    ASSERT_TRUE(error);
    EXPECT_EQ(ErrorCodeOf(error), row.code);
    EXPECT_EQ(ErrorCodeOf(error, startStop), row.startStopCode);
    EXPECT_EQ(ErrorCodeOf(error, transport), row.specialCode);
    // The older names are the default rule.
    try {
      // Thrown once more directly, because the overloads taking a std::exception need the caught
      // reference.
      row.thrower();
    } catch (const std::exception& e) {
      EXPECT_EQ(ErrorCodeOf(e), row.code);
      EXPECT_EQ(StdExceptionToErrorCode(e), row.code);
      EXPECT_EQ(CurrentExceptionToErrorCode(), row.code);
    } catch (...) {
      // The int and string literal rows end up here. They offer no std::exception to pass, so only
      // the function that looks at the exception in flight can be asked.
      EXPECT_EQ(CurrentExceptionToErrorCode(), row.code);
    }
  }
}

// The classified failure hands the boundary the caught object itself, so it
// can log the failure with its own text; there is none to hand for a throw of
// something that is no exception.
TEST(ErrorCodeOfTest, FailureNamesTheCaughtObject) {
  // This pointer owns the exception and must outlive the uses of failure.Exception below.
  const std::exception_ptr error = Captured([] { throw FilesystemException("disk"); });
  const Failure failure = ClassifyFailure(error);
  EXPECT_EQ(failure.Code, QorFilesystemError);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Compares addresses, not texts: a copy made while classifying would have the same code and
    // message, yet fail here.
    EXPECT_EQ(failure.Exception, &e);
  }

  try {
    throw std::runtime_error("lost");
  } catch (...) {
    // The result is used up before the handler ends, while the runtime_error is still alive.
    const Failure current = ClassifyCurrentFailure();
    EXPECT_EQ(current.Code, QorStdError);
    // Fatal on purpose, since the next line dereferences the pointer.
    ASSERT_NE(current.Exception, nullptr);
    EXPECT_STREQ(current.Exception->what(), "lost");
  }

  const Failure integer = ClassifyFailure(Captured([] { throw 5; }));
  EXPECT_EQ(integer.Code, QorGenericError);
  EXPECT_EQ(integer.Exception, nullptr);
}

// Asking with nothing caught is a caller's mistake; it must not read as
// success (0) nor end the process.
TEST(ErrorCodeOfTest, NothingCaughtIsAGenericFailure) {
  EXPECT_EQ(ErrorCodeOf(std::exception_ptr()), QorGenericError);
  EXPECT_EQ(ClassifyFailure(nullptr).Exception, nullptr);
  // No handler is active at this point, so there is no current exception to look at.
  EXPECT_EQ(CurrentErrorCode(), QorGenericError);
  EXPECT_EQ(ClassifyCurrentFailure().Exception, nullptr);
}

// The Special rule is asked first, even about one of ours, and a rule that
// does not answer leaves the failure to the default steps.
TEST(ErrorCodeOfTest, SpecialRuleComesFirstAndMayPass) {
  const ErrorCodeRules everything{.Special = [](const std::exception&) -> std::optional<QorErrorCodes> {
    return QorRemotingInvalidRequest;
  }};
  // By default this would be 57, QorDatastoreCorrupted; the callback overrides even an exception
  // that carries its own code.
  EXPECT_EQ(CaughtCode([] { throw QorException(57); }, everything), QorRemotingInvalidRequest);
  EXPECT_EQ(CaughtCode([] { throw std::bad_alloc(); }, everything), QorRemotingInvalidRequest);
  EXPECT_EQ(CaughtCode([] { throw 5; }, everything), QorGenericError);  // no std::exception to ask about

  const ErrorCodeRules passing{.Special = [](const std::exception&) -> std::optional<QorErrorCodes> {
    return std::nullopt;
  }};
  // Both codes are the ones given without any rule, so an empty answer neither hides a carried
  // code nor turns into QorNoError.
  EXPECT_EQ(CaughtCode([] { throw QorException(57); }, passing), QorDatastoreCorrupted);
  EXPECT_EQ(CaughtCode([] { throw std::bad_alloc(); }, passing), QorNoMemory);
}
