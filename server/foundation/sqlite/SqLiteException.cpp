/*
 * Builds the exception for a failed SQLite call from the connection's last error, read once for
 * the message and again for the two codes, so it must be constructed before another call on that
 * connection replaces the error.
 */
#include "server/foundation/sqlite/SqLiteException.h"

#include "server/foundation/errors/FormatString.h"

#include <sqlite3.h>

namespace QorMisc {

namespace {

std::string ComposeText(const std::string& functionName, sqlite3* database, const std::string& path) {
  // The path part brings its own " for ", so an empty path leaves "failed:" without a gap.
  return FormatString("SQLite function %s failed%s: %s. Error code: %d. Extended error code: %d.", functionName,
                      path.empty() ? std::string() : " for " + path, sqlite3_errmsg(database),
                      sqlite3_errcode(database), sqlite3_extended_errcode(database));
}

}  // namespace

SqLiteException::SqLiteException(const std::string& functionName, sqlite3* database)
    : SqLiteException(functionName, database, std::string()) {}

SqLiteException::SqLiteException(const std::string& functionName, sqlite3* database, const std::string& path)
    : QorException(QorDataStructs::QorSQLiteError, ComposeText(functionName, database, path)),
      errorCode_(sqlite3_errcode(database)),
      extendedErrorCode_(sqlite3_extended_errcode(database)) {}

}  // namespace QorMisc
