#pragma once
// One prepared statement on a connection: prepared at construction, finalized
// at destruction. Lives inside one SQLiteDatabase call and must not outlive
// its connection. Not thread-safe (neither is the connection).

#include "server/foundation/sqlite/SQLiteValue.h"

#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace QorMisc {

class SQLiteQuery {
 public:
  // Prepares the first statement of `text`; SqLiteException
  // ("sqlite3_prepare_v2") on failure. Text without a statement (blank or a
  // comment) prepares nothing and runs as an empty statement.
  SQLiteQuery(std::string text, sqlite3* connection);
  // Finalizes. A finalize failure is logged, unless it only repeats a step
  // failure that was already thrown to the caller. Never throws.
  ~SQLiteQuery();
  SQLiteQuery(const SQLiteQuery&) = delete;
  SQLiteQuery& operator=(const SQLiteQuery&) = delete;

  // Null for an empty statement.
  sqlite3_stmt* GetStatement() const { return statement_; }
  const std::string& GetText() const { return text_; }
  sqlite3* GetConnection() const { return connection_; }

  // Binds the values to the parameters ?1 .. ?n in order. The count must match
  // the statement's parameters (InvalidOperationException otherwise).
  void Bind(const SQLiteParameters& parameters);
  // Makes the statement ready to run again with new values: resets it and
  // clears its bindings. A failure of the last step is not raised again.
  void Reset();

  // Throws the SqLiteException for a failed step and remembers that the
  // failure reached the caller.
  [[noreturn]] void ThrowStepFailure();

 private:
  std::string text_;
  sqlite3* connection_;
  sqlite3_stmt* statement_ = nullptr;
  bool stepFailureThrown_ = false;
};

}  // namespace QorMisc
