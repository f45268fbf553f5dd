#pragma once
// One value bound to a statement parameter. Every value that reaches SQL from
// outside the code (messages, names, numbers from callers) goes through here,
// never into the statement text.
//
// Integers of any width are stored as SQLite's signed 64-bit integer; a u64
// above INT64_MAX keeps its bit pattern and reads back through
// static_cast<uint64_t>(sqlite3_column_int64(...)).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3_stmt;

namespace QorMisc {

class SQLiteValue {
 public:
  struct Blob {
    std::vector<uint8_t> bytes;
  };

  SQLiteValue(std::nullptr_t) : value_(nullptr) {}
  template <std::integral T>
  SQLiteValue(T value) : value_(static_cast<int64_t>(value)) {}
  SQLiteValue(double value) : value_(value) {}
  SQLiteValue(std::string text) : value_(std::move(text)) {}
  SQLiteValue(std::string_view text) : value_(std::string(text)) {}
  SQLiteValue(const char* text) : value_(std::string(text)) {}
  SQLiteValue(Blob blob) : value_(std::move(blob)) {}

  // Binds to the 1-based parameter `index`; SqLiteException on failure.
  void BindTo(sqlite3_stmt* statement, int index) const;

 private:
  std::variant<std::nullptr_t, int64_t, double, std::string, Blob> value_;
};

using SQLiteParameters = std::vector<SQLiteValue>;

}  // namespace QorMisc
