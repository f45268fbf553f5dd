#pragma once
// A row of a storage table: its partition and row keys and its typed
// properties. Four property types are kept: Int32, Int64, Boolean and
// String; an accessor of one type refuses a property of another
// (StorageArgumentException), so a value never changes type silently.
// Properties of other types that the service returns (the Timestamp among
// them) are kept as String; the row's version is kept apart (ETag). Plain
// values; not synchronised.

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace QorAzureStorage {

class TableProperty {
 public:
  enum class Type { Int32, Int64, Boolean, String };

  TableProperty() : value_(std::string()) {}
  static TableProperty Int32(int32_t value) { return TableProperty(value); }
  static TableProperty Int64(int64_t value) { return TableProperty(value); }
  static TableProperty Boolean(bool value) { return TableProperty(value); }
  static TableProperty String(std::string value) { return TableProperty(std::move(value)); }

  Type GetType() const { return static_cast<Type>(value_.index()); }
  int32_t AsInt32() const;
  int64_t AsInt64() const;
  bool AsBoolean() const;
  const std::string& AsString() const;

  bool operator==(const TableProperty&) const = default;

 private:
  template <typename T>
  explicit TableProperty(T value) : value_(std::move(value)) {}

  std::variant<int32_t, int64_t, bool, std::string> value_;
};

struct TableEntity {
  std::string PartitionKey;
  std::string RowKey;
  std::map<std::string, TableProperty> Properties;
  // The version of the row the service answered with (its "odata.etag"),
  // empty when not known; never sent with the row.
  std::string ETag{};

  // Null when the row has no property of that name.
  const TableProperty* Find(const std::string& name) const;
};

}  // namespace QorAzureStorage
