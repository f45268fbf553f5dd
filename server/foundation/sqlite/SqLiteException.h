#pragma once
// Code 41: a failed SQLite call. The message is "SQLite function <name>
// failed: <SQLite's error text>. Error code: <n>. Extended error code: <n>.",
// read from the connection right after the failing call. A failure that
// concerns one database file names it: "SQLite function <name> failed for
// <path>: ...".

#include "server/foundation/errors/QorException.h"

#include <memory>
#include <string>

struct sqlite3;

namespace QorMisc {

class SqLiteException : public QorException {
 public:
  // `database` may be null (SQLite then reports "out of memory").
  SqLiteException(const std::string& functionName, sqlite3* database);
  // Names the database file `path` too (an open, where SQLite's text does not).
  SqLiteException(const std::string& functionName, sqlite3* database, const std::string& path);

  int GetSqLiteErrorCode() const { return errorCode_; }
  int GetSqLiteExtendedErrorCode() const { return extendedErrorCode_; }

 private:
  int errorCode_;
  int extendedErrorCode_;
};

}  // namespace QorMisc
