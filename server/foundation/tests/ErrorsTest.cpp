/*
 * Fixes the visible output of the error classes: code names and numbers, message layouts,
 * conversions between exception types, and the function names and expression texts taken from
 * source. Most messages are compared as whole strings, so a changed word or line break fails a
 * test. Single exceptions come first, then their capture and conversion to a shared QorException,
 * then the collecting of several into one AggregateException, which relies on that conversion's
 * codes and texts. The tests share no state and can run in any order.
 */
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FunctionName.h"
#include "server/foundation/errors/QorException.h"

#include <gtest/gtest.h>

#include <exception>
#include <ios>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>

using namespace QorDataStructs;
using namespace QorMisc;

namespace {

// The cast lets numbers without a name, such as 125, reach the stream operator too.
std::string Streamed(uint64_t code) {
  std::ostringstream out;
  out << static_cast<QorErrorCodes>(code);
  return out.str();
}

}  // namespace

// The end marker 124 still has a name, so 125 is the first number without one. Streaming it prints
// a placeholder and keeps the number, while ErrorCodeToString returns null, which its callers have
// to check for.
TEST(ErrorCodes, StreamNameAndNumber) {
  EXPECT_EQ(Streamed(0), "QorNoError(0)");
  EXPECT_EQ(Streamed(1), "QorNoRecord(1)");
  EXPECT_EQ(Streamed(57), "QorDatastoreCorrupted(57)");
  EXPECT_EQ(Streamed(123), "QorNoResources(123)");
  EXPECT_EQ(Streamed(124), "LastErrorMarker(124)");
  EXPECT_EQ(Streamed(125), "<cannot convert to string, invalid error code integer value>(125)");
  EXPECT_EQ(ErrorCodeToString(125), nullptr);
  // The largest value guards the range check against wrapping: a test written as code + 1 would
  // turn it into 0 and let it through.
  EXPECT_EQ(ErrorCodeToString(UINT64_MAX), nullptr);
}

TEST(ErrorCodes, NamesFollowTheFixedOrder) {
  // Spot checks across the whole range: a shifted entry moves every later name.
  const std::pair<uint64_t, const char*> expected[] = {
      {5, "QorRecordInPendingCache"}, {19, "QorRedisStart"},          {40, "QorRedisEnd"},
      {41, "QorSQLiteError"},         {76, "QorAssertionFailed"},     {77, "QorRefCountLogFileCorrupted"},
      {105, "QorFailedToStartListener"}, {108, "QorDeserializationError"}, {121, "QorBuiltInDedupeCacheUnavailable"},
  };
  // Streaming the code adds the number to the failure message, which the compared names alone
  // would not show.
  for (const auto& [code, name] : expected) EXPECT_STREQ(ErrorCodeToString(code), name) << code;

  // The whole table: the names are what clients and logs print, so a swap of
  // two neighbours matters as much as a shift.
  const std::string all =
      "QorNoError QorNoRecord QorRecordCorrupted QorInvalidRecordType QorBadKey QorRecordInPendingCache "
      "QorServiceAlreadyRunning QorInvalidOperation QorInvalidParameter QorGenericError QorStdError QorSystemError "
      "QorAggregateError QorMultipleErrors QorFilesystemError QorBlockingCollectionAddingCompleted "
      "QorBlockingCollectionCompleted QorCalculateDedupeKeysFailed QorCompressEncryptDataFailed QorRedisStart "
      "QorRedisIncorrectReplyType QorRedisGETOperationExceptionCode QorRedisMGETOperationExceptionCode "
      "QorRedisDELOperationExceptionCode QorRedisSETOperationExceptionCode QorRedisMSETOperationExceptionCode "
      "QorRedisMSETNXOperationExceptionCode QorRedisMSETNXOperationKeyExistExceptionCode "
      "QorRedisSETNXOperationExceptionCode QorRedisSETNXOperationKeyExistExceptionCode "
      "QorRedisAuthenticationExceptionCode QorRedisNotConnectedExceptionCode QorRedisKeepAliveExceptionCode "
      "QorRedisFlushAllExceptionCode QorRedisScanExceptionCode QorRedisMigrateExceptionCode "
      "QorRedisDatabaseSizeExceptionCode QorNoRedisInstances QorNoPersistedDedupeCache "
      "QorPersistedDedupeCacheCorrupted QorRedisEnd QorSQLiteError QorFileSystemSnapshotInvalid "
      "QorRemotingConnectionCloseRequested QorRemotingNoSessionCreated QorRemotingSessionExists "
      "QorRemotingAes256ContextExists QorRemotingAes256ContextDoesNotExist QorRemotingIPPError "
      "QorRemotingCreateContextFailed QorRemotingGeneralCommunicationError QorRemotingInvalidRequest "
      "QorRemotingInvalidResponse QorDatastoreFull QorDatastoreCommitted QorDatastoreExists "
      "QorDatastoreDoesNotExist QorDatastoreCorrupted QorAzureStorageError QorDatastoreZombie "
      "QorStorageAccountDoesNotExist QorActiveDatastoreMetadataReadError QorActiveDatastoreMetadataWriteError "
      "QorActiveDatastoreMetadataOpenError QorActiveDatastoreMetadataFlushError QorPipelineUnknownError "
      "QorPipelineBlockNotAligned QorPipelineChecksumMismatch QorPipelineHashMismatch QorPipelineMd5Failed "
      "QorPipelineSha256Failed QorPipelineCompressionFailed QorPipelineAes256Failed QorResourceLockTimeout "
      "QorResourceLockConnectionRefused QorResourceLockSynchronizationFailed QorAssertionFailed "
      "QorRefCountLogFileCorrupted QorRefCountLogsProcessingFailed QorSimpleFileExists QorSimpleFileDoesNotExist "
      "QorSimpleFileCurrentlyOpen QorSimpleFileNotOpen QorDedupedFileExists QorDedupedFileDoesNotExist "
      "QorDedupedFileOpenedForWrite QorDedupedFileNotOpened QorDedupedFileReadOnly QorDedupedFileBadTxn "
      "QorDedupedFileInvalidSession QorDedupedFileNoMetadata QorDedupedFileNoMoreMetadata "
      "QorDedupedFileBadMetadataKey QorDedupedFileChildExists QorDedupedFileNoChild QorDedupedFileNoParent "
      "QorDedupedFileNoMoreChildren QorDedupedFileDoesNotSupportFunctionality QorDirectoryExists "
      "QorDirectoryNotEmpty QorFileSystemEntryDoesNotExist QorFileSystemEntryAlreadyLocked "
      "QorFileSystemEntryNotLocked QorFileSystemEntryInvalidLockType QorFileSystemEntryInvalidLockOwner "
      "QorFailedToStartListener QorInvalidConfiguration QorNoFreeSpace QorDeserializationError QorSshError "
      "QorTcpConnectFailed QorTcpShutdownFailed QorHttpInternalServerError QorHttpServerInitFailed "
      "QorHttpReadFailed QorHttpWriteFailed QorHttpClientNotConnected QorSslHandshakeFailed QorSslInvalidParam "
      "QorSslImportFailed QorSslExportFailed QorBuiltInDedupeCacheUnavailable QorNoMemory QorNoResources "
      "LastErrorMarker";
  // Extraction splits at whitespace, so a word's position is its expected code. The space at the
  // end of each literal matters: without it two names would fuse and later ones would move down by
  // one.
  std::istringstream names(all);
  uint64_t code = 0;
  for (std::string name; names >> name; ++code) {
    // For example, the third word has code 2 and must stream as "QorRecordCorrupted(2)".
    EXPECT_EQ(Streamed(code), name + "(" + std::to_string(code) + ")");
  }
  // Names 0 to 124 make 125 words. The loop checks only the words it finds, so this catches a list
  // that lost entries at its end.
  EXPECT_EQ(code, 125u);
  // The start and end codes are exclusive bounds: 19 and 40 are markers, and 20 to 39 are the
  // Redis errors between them.
  EXPECT_FALSE(IsRedisErrorCode(19));
  EXPECT_TRUE(IsRedisErrorCode(20));
  EXPECT_TRUE(IsRedisErrorCode(39));
  EXPECT_FALSE(IsRedisErrorCode(40));
}

// The full layout is the text, the type line and the code line, each ended by a line break. Code
// that joins such messages has to reckon with the last one.
TEST(QorExceptionTest, MessageHasTextTypeAndCode) {
  QorException e(57, "x");
  EXPECT_STREQ(e.what(), "x\nException type: QorMisc::QorException\nError code: QorDatastoreCorrupted(57)\n");
  EXPECT_EQ(e.GetErrorCode(), QorDatastoreCorrupted);

  // Without a text the message begins at the type line, with no empty line before it.
  QorException noText(7);
  EXPECT_STREQ(noText.what(), "Exception type: QorMisc::QorException\nError code: QorInvalidOperation(7)\n");

  // A subclass still names the base class: the text is composed in the base.
  FilesystemException fs("disk");
  EXPECT_STREQ(fs.what(), "disk\nException type: QorMisc::QorException\nError code: QorFilesystemError(14)\n");

  // A number without a name is stored unchanged, not replaced by a general code, and stays
  // readable in the message.
  QorException unnamed(300, "y");
  EXPECT_EQ(unnamed.GetErrorCode(), 300u);
  EXPECT_NE(std::string(unnamed.what()).find("<cannot convert to string, invalid error code integer value>(300)"),
            std::string::npos);
}

// Making an exception_ptr copies the object, so code, text and dynamic class have to survive both
// that copy and the conversion.
TEST(QorExceptionTest, CapturedExceptionsKeepCodeTextAndKind) {
  WrappedException wrapped(std::runtime_error("inner"));
  auto captured = ToQorException(std::make_exception_ptr(wrapped));
  // The message is a fixed sentence; the original text "inner" is reachable only through
  // GetInnerMessage.
  EXPECT_STREQ(captured->what(), "Unhandled exception has occurred. See inner exception for details.");
  EXPECT_EQ(captured->GetErrorCode(), QorStdError);
  // Fatal on failure, because the next line dereferences the same cast.
  ASSERT_NE(dynamic_cast<WrappedException*>(captured.get()), nullptr);
  EXPECT_EQ(dynamic_cast<WrappedException*>(captured.get())->GetInnerMessage(), "inner");

  ArgumentException argument("count");
  // The text stands alone here, without the type and code lines of a plain QorException, so the
  // code can be read only through GetErrorCode.
  EXPECT_STREQ(argument.what(), "Invalid argument 'count'");
  EXPECT_STREQ(ToQorException(std::make_exception_ptr(argument))->what(), "Invalid argument 'count'");
  EXPECT_EQ(argument.GetErrorCode(), QorInvalidParameter);

  // An explicit code replaces the class's usual one: 60 gives QorStorageAccountDoesNotExist, while
  // the default constructor gives QorInvalidOperation.
  InvalidOperationException withCode("busy", 60);
  EXPECT_EQ(ToQorException(std::make_exception_ptr(withCode))->GetErrorCode(), QorStorageAccountDoesNotExist);
  EXPECT_EQ(InvalidOperationException().GetErrorCode(), QorInvalidOperation);

  GenericException generic;
  EXPECT_STREQ(ToQorException(std::make_exception_ptr(generic))->what(), "Generic error caught in catch(...) block");
}

// The QorException form of a captured QorException is the captured object
// itself, of its own class, and keeps it alive after the capture is gone.
TEST(QorExceptionTest, ToQorExceptionSharesTheCapturedObject) {
  std::exception_ptr error = std::make_exception_ptr(FilesystemException("gone"));
  const std::shared_ptr<QorException> shared = ToQorException(error);
  try {
    std::rethrow_exception(error);
  } catch (const QorException& e) {
    // Equal addresses prove that the conversion shares the object; a sliced or cloned one would
    // fail here.
    EXPECT_EQ(&e, shared.get());
  }
  // Drops the test's own hold on the exception, so the checks below read an object that shared
  // alone must keep alive.
  error = nullptr;
  ASSERT_NE(dynamic_cast<FilesystemException*>(shared.get()), nullptr);
  EXPECT_EQ(shared->GetErrorCode(), QorFilesystemError);
  EXPECT_STREQ(shared->what(), FilesystemException("gone").what());
}

// Equal inner codes become the aggregate's code, and differing ones become QorAggregateError: 56
// with 56 stays 56, while 56 with 57 does not.
TEST(AggregateExceptionTest, CodeIsCommonCodeOrAggregate) {
  auto e56 = std::make_shared<QorException>(56, "a");
  auto e57 = std::make_shared<QorException>(57, "b");
  EXPECT_EQ(AggregateException({e56, e56}).GetErrorCode(), QorDatastoreDoesNotExist);
  EXPECT_EQ(AggregateException({e56, e57}).GetErrorCode(), QorAggregateError);
  AggregateException two({e56, e57});
  // Each inner message is followed by a line break of its own. These already end with one, so an
  // empty line follows each of them.
  EXPECT_EQ(std::string(two.what()), std::string("Multiple errors have occurred:\n") + e56->what() + "\n" +
                                         e57->what() + "\n");
  EXPECT_EQ(ToQorException(std::make_exception_ptr(two))->GetErrorCode(), QorAggregateError);
  // An empty list has no common code to report, so building an aggregate from it is refused by an
  // assertion.
  EXPECT_THROW(AggregateException({}), AssertionFailedException);
}

// Each collected item goes through conversion first, so an aggregate holds only QorException
// objects, even for a thrown int.
TEST(AggregateExceptionTest, CollectorWrapsEveryKind) {
  auto capture = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return std::current_exception();
    }
    // Spelled out as a type because both returns must deduce the same one; a bare nullptr would
    // not compile.
    return std::exception_ptr();
  };
  const auto runtime = capture([] { throw std::runtime_error("r"); });
  const auto integer = capture([] { throw 5; });
  const auto qor = capture([] { throw QorException(56, "q"); });

  // Nothing collected means nothing thrown, unlike building an aggregate from an empty list, so
  // callers need not check for errors first.
  EXPECT_NO_THROW(Concurrency::RethrowCollectedExceptions({}));
  try {
    // Even a lone exception arrives inside an AggregateException, so a handler for the original
    // type would not catch it.
    Concurrency::RethrowCollectedExceptions({runtime});
    // Reached only if nothing was thrown; it records the failure and leaves the test.
    FAIL();
  } catch (const AggregateException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorStdError);
    // The original text "r" does not appear in the aggregate's message, only the wrapper's fixed
    // sentence.
    EXPECT_STREQ(e.what(),
                 "Multiple errors have occurred:\nUnhandled exception has occurred. See inner exception for "
                 "details.\n");
  }
  try {
    Concurrency::RethrowCollectedExceptions({integer});
    FAIL();
  } catch (const AggregateException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorGenericError);
    EXPECT_STREQ(e.what(), "Multiple errors have occurred:\nGeneric error caught in catch(...) block\n");
  }
  try {
    // The codes are 56, 10 and 9, which differ, so the whole reports QorAggregateError.
    Concurrency::RethrowCollectedExceptions({qor, runtime, integer});
    FAIL();
  } catch (const AggregateException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorAggregateError);
    // Fatal on a wrong size, since the next line indexes the list.
    ASSERT_EQ(e.GetInnerExceptions().size(), 3u);
    // The inner exceptions keep the order in which they were passed, and the first still has its
    // own code 56.
    EXPECT_EQ(e.GetInnerExceptions()[0]->GetErrorCode(), QorDatastoreDoesNotExist);
  }
}

TEST(ErrorMapping, StdExceptionsToCodes) {
  EXPECT_EQ(StdExceptionToErrorCode(std::bad_alloc()), QorNoMemory);
  EXPECT_EQ(StdExceptionToErrorCode(std::runtime_error("failed mapping file: Invalid argument")), QorStdError);
  // Same text as the runtime_error above, but another code: the class and the text together mark a
  // failed mapping, neither alone.
  EXPECT_EQ(StdExceptionToErrorCode(std::ios_base::failure("failed mapping file: Invalid argument")),
            QorNoResources);
  EXPECT_EQ(StdExceptionToErrorCode(std::logic_error("x")), QorStdError);
  // One of ours handed on as a std::exception (out of a queue) keeps its
  // code: a storage failure must not read as a standard-library one.
  const QorException storage(QorAzureStorageError, "the storage cannot be reached");
  // The cast hides the static type, so the code can only be found through the object's dynamic
  // class.
  EXPECT_EQ(StdExceptionToErrorCode(static_cast<const std::exception&>(storage)), QorAzureStorageError);
  EXPECT_EQ(StdExceptionToErrorCode(FilesystemException("disk away")), QorFilesystemError);

  // Asks for the code inside the handler, where the exception is still in flight. A thrower that
  // returned would give QorNoError, which none of the checks expects.
  auto codeOf = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return CurrentExceptionToErrorCode();
    }
    return QorNoError;
  };
  EXPECT_EQ(codeOf([] { throw QorException(60); }), QorStorageAccountDoesNotExist);
  EXPECT_EQ(codeOf([] { throw std::bad_alloc(); }), QorNoMemory);
  EXPECT_EQ(codeOf([] { throw 1; }), QorGenericError);
}

// The return type, specifiers, parameters, trailing qualifiers and the "[with ...]" part are cut,
// while namespaces and class template arguments stay. The hard cases are a space inside a return
// type's angle brackets, as in "std::map<int, int> Ns::Make(int) const", the parentheses belonging
// to operator() itself, and a lambda, which is reported as its enclosing function.
TEST(FunctionNameTest, ReducesSignatures) {
  const std::pair<const char*, const char*> cases[] = {
      {"void QorLogger::LogWriter::RemoveSink(QorLogger::ILogSink*)", "QorLogger::LogWriter::RemoveSink"},
      {"QorMisc::AggregateException::AggregateException(std::vector<std::shared_ptr<QorMisc::QorException> >)",
       "QorMisc::AggregateException::AggregateException"},
      {"static void QorLogger::LogWriter::CreateInstance(const QorLogger::LoggerConfiguration&)",
       "QorLogger::LogWriter::CreateInstance"},
      {"std::map<int, int> Ns::Make(int) const", "Ns::Make"},
      {"const char* Ns::C::Name() const noexcept", "Ns::C::Name"},
      {"T Ns::Get(T) [with T = int]", "Ns::Get"},
      {"void Ns::C<T>::Run(int) [with T = std::pair<int, int>]", "Ns::C<T>::Run"},
      {"Ns::Outer(int)::<lambda(int)>", "Ns::Outer"},
      {"void Ns::C::operator()(int)", "Ns::C::operator()"},
      {"int main()", "main"},
  };
  for (const auto& [signature, name] : cases) EXPECT_EQ(QualifiedFunctionName(signature), name) << signature;
}

namespace Ns {
// Lives in a named namespace outside the unnamed one, so the expected name is plainly
// "Ns::Probe::Name". The macro has to expand inside the member function, as it names the function
// around it.
struct Probe {
  std::string Name() const { return QOR_FUNCTION_NAME; }
};
}  // namespace Ns

TEST(FunctionNameTest, MacroNamesEnclosingFunction) { EXPECT_EQ(Ns::Probe().Name(), "Ns::Probe::Name"); }

TEST(AssertTest, ThrowsWithExpressionText) {
  int count = 0;
  try {
    // A string literal is a non-null pointer and so counts as true: it leaves the condition
    // unchanged and only adds its words to the reported text. With count at 0 the first half is
    // false and the assertion throws.
    QOR_ASSERT(count > 0 && "count must be positive");
    FAIL();
  } catch (const AssertionFailedException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorAssertionFailed);
    EXPECT_STREQ(e.what(),
                 "count > 0 && \"count must be positive\"\nException type: QorMisc::QorException\nError code: "
                 "QorAssertionFailed(76)\n");
  }
  // A condition that holds must pass silently, so the check above is not met by a macro that
  // throws regardless.
  EXPECT_NO_THROW(QOR_ASSERT(count == 0));
}
