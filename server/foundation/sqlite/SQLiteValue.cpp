/*
 * Binds a stored variant to one statement parameter by visiting it with overloads that pick the
 * matching sqlite3_bind call, and turns a result other than SQLITE_OK into an exception.
 */
#include "server/foundation/sqlite/SQLiteValue.h"

#include "server/foundation/sqlite/SqLiteException.h"

#include <sqlite3.h>


namespace QorMisc {

void SQLiteValue::BindTo(sqlite3_stmt* statement, int index) const {
  struct Binder {
    sqlite3_stmt* statement;
    int index;
    int operator()(std::nullptr_t) const { return sqlite3_bind_null(statement, index); }
    int operator()(int64_t value) const { return sqlite3_bind_int64(statement, index, value); }
    int operator()(double value) const { return sqlite3_bind_double(statement, index, value); }
    int operator()(const std::string& text) const {
      // The explicit length keeps embedded zero bytes, and SQLITE_TRANSIENT makes SQLite copy the
      // text, so this value may be destroyed before the statement is stepped.
      return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const Blob& blob) const {
      // A null pointer would bind NULL instead of an empty blob.
      static const uint8_t empty = 0;
      const void* data = blob.bytes.empty() ? &empty : blob.bytes.data();
      return sqlite3_bind_blob64(statement, index, data, blob.bytes.size(), SQLITE_TRANSIENT);
    }
  };
  if (std::visit(Binder{statement, index}, value_) != SQLITE_OK) {
    // SQLite keeps the error text on the connection, which is therefore looked up from the
    // statement.
    throw SqLiteException("sqlite3_bind", sqlite3_db_handle(statement));
  }
}

}  // namespace QorMisc
