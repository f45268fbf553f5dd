#include "server/foundation/sqlite/SQLiteQuery.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/sqlite/SqLiteException.h"

#include <sqlite3.h>

namespace QorMisc {

SQLiteQuery::SQLiteQuery(std::string text, sqlite3* connection) : text_(std::move(text)), connection_(connection) {
  if (sqlite3_prepare_v2(connection_, text_.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
    SqLiteException failure("sqlite3_prepare_v2", connection_);
    sqlite3_finalize(statement_);  // null after a failed prepare; harmless
    statement_ = nullptr;
    throw failure;
  }
}

SQLiteQuery::~SQLiteQuery() {
  const int result = sqlite3_finalize(statement_);
  // After a failed step, finalize reports that same failure again. It already
  // reached the caller; logging it once more would also turn every failed
  // event insert into a new error record, and that record into another event.
  if (result != SQLITE_OK && !stepFailureThrown_) {
    QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, "sqlite3_finalize failed with %d(%d).\n%s",
            result, sqlite3_extended_errcode(connection_), sqlite3_errmsg(connection_));
  }
}

void SQLiteQuery::Bind(const SQLiteParameters& parameters) {
  const int expected = statement_ == nullptr ? 0 : sqlite3_bind_parameter_count(statement_);
  if (static_cast<size_t>(expected) != parameters.size()) {
    throw InvalidOperationException(FormatString("Statement takes %d parameters, %d given: %s", expected,
                                                 parameters.size(), text_));
  }
  for (size_t i = 0; i < parameters.size(); ++i) parameters[i].BindTo(statement_, static_cast<int>(i + 1));
}

void SQLiteQuery::Reset() {
  if (statement_ == nullptr) return;
  // sqlite3_reset repeats the code of a failed last step, which the caller
  // has already had as an exception.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

void SQLiteQuery::ThrowStepFailure() {
  stepFailureThrown_ = true;
  throw SqLiteException("sqlite3_step", connection_);
}

}  // namespace QorMisc
