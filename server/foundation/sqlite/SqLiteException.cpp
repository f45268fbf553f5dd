#include "server/foundation/sqlite/SqLiteException.h"

#include "server/foundation/errors/FormatString.h"

#include <sqlite3.h>

namespace QorMisc {

namespace {

std::string ComposeText(const std::string& functionName, sqlite3* database) {
  return FormatString("SQLite function %s failed: %s. Error code: %d. Extended error code: %d.", functionName,
                      sqlite3_errmsg(database), sqlite3_errcode(database), sqlite3_extended_errcode(database));
}

}  // namespace

SqLiteException::SqLiteException(const std::string& functionName, sqlite3* database)
    : QorException(QorDataStructs::QorSQLiteError, ComposeText(functionName, database)),
      errorCode_(sqlite3_errcode(database)),
      extendedErrorCode_(sqlite3_extended_errcode(database)) {}

}  // namespace QorMisc
