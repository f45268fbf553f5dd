#include "plugins/azure/storage/TableEntity.h"

#include "plugins/azure/storage/StorageException.h"

namespace QorAzureStorage {

namespace {

[[noreturn]] void WrongType(const char* wanted) {
  throw StorageArgumentException(std::string("Table property is not of type ") + wanted);
}

}  // namespace

int32_t TableProperty::AsInt32() const {
  if (GetType() != Type::Int32) WrongType("Int32");
  return std::get<int32_t>(value_);
}

int64_t TableProperty::AsInt64() const {
  if (GetType() != Type::Int64) WrongType("Int64");
  return std::get<int64_t>(value_);
}

bool TableProperty::AsBoolean() const {
  if (GetType() != Type::Boolean) WrongType("Boolean");
  return std::get<bool>(value_);
}

const std::string& TableProperty::AsString() const {
  if (GetType() != Type::String) WrongType("String");
  return std::get<std::string>(value_);
}

const TableProperty* TableEntity::Find(const std::string& name) const {
  const auto found = Properties.find(name);
  return found == Properties.end() ? nullptr : &found->second;
}

}  // namespace QorAzureStorage
