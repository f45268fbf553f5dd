#include "plugins/azure/AzureServiceConfiguration.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace QorAzure {

namespace {

using QorAzureStorage::TableEntity;
using QorAzureStorage::TableProperty;

// The "Value" of the key's row; null when the row is missing. A row without
// the property is refused for the kinds that cannot do without it.
const TableProperty* RowValue(const ConfigurationRows& rows, const char* key, bool required) {
  const auto row = rows.find(key);
  if (row == rows.end()) return nullptr;
  const TableProperty* value = row->second.Find("Value");
  if (value == nullptr && required) {
    throw std::out_of_range(std::string("Configuration row \"") + key + "\" has no property \"Value\"");
  }
  return value;
}

// Refused as the other configuration readers refuse a value beyond its range,
// so the message names what to fix.
[[noreturn]] void ThrowOutOfRange(int64_t value, const std::string& what, const std::string& range) {
  throw QorMisc::QorException(
      QorDataStructs::QorInvalidConfiguration,
      "Configuration value \"" + std::to_string(value) + "\" of " + what + " is out of range (" + range + ")");
}

int64_t NumberOf(const TableProperty& value) {
  return value.GetType() == TableProperty::Type::Int32 ? value.AsInt32() : value.AsInt64();
}

template <typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
void ReadValue(const ConfigurationRows& rows, const char* key, QorMisc::ConfigurationEntry<T>& entry) {
  entry.SetName(key);
  // The table has only signed types: the low bits carry unsigned values past
  // their range, and -1 in an Int32 means the largest value.
  if (const TableProperty* value = RowValue(rows, key, true)) entry.SetValue(static_cast<T>(NumberOf(*value)));
}

void ReadValue(const ConfigurationRows& rows, const char* key, QorMisc::ConfigurationEntry<bool>& entry) {
  entry.SetName(key);
  const TableProperty* value = RowValue(rows, key, true);
  if (value == nullptr) return;
  QOR_ASSERT_IN("QorAzure::AzureServiceConfiguration::ReadFlag",
                value->GetType() == TableProperty::Type::Boolean && "configuration flags are Boolean");
  entry.SetValue(value->AsBoolean());
}

void ReadValue(const ConfigurationRows& rows, const char* key, QorMisc::ConfigurationEntry<std::string>& entry) {
  entry.SetName(key);
  if (const TableProperty* value = RowValue(rows, key, false)) entry.SetValue(value->AsString());
}

// The compound keys are read from their own partitions below.
template <typename T>
void ReadValue(const ConfigurationRows&, const char*, QorMisc::ConfigurationEntry<T>&) {}

bool HasNoTableSource(const char* key) {
  for (const char* skipped :
       {"StorageLocations", "EventsDbPath", "ExecutionQueueSizesConfiguration", "BuiltInDedupeCacheLocationType",
        "SimpleFilesLocationType", "ListenAddress", "FreeSpaceFloorBytes"}) {
    if (std::strcmp(key, skipped) == 0) return true;
  }
  return false;
}

const TableProperty* Property(const TableEntity& row, const char* name) { return row.Find(name); }

QorMisc::StorageAccountList ReadAccounts(AzureTableHandle& table) {
  QorMisc::StorageAccountList accounts;
  for (const auto& row : table.QueryEntitiesByProperty(AzureServiceConfiguration::AccountPartition, -1)) {
    QorMisc::StorageAccount account;
    account.Id = AzureTableHandle::ParseInstanceIdRowKey(row.RowKey);
    account.QorServiceId = 0;
    if (const auto* service = Property(row, "QorServiceId")) {
      account.QorServiceId = static_cast<uint8_t>(service->AsInt32());
    }
    if (const auto* connection = Property(row, "ConnectionString")) account.ConnectionString = connection->AsString();
    accounts.push_back(std::move(account));
  }
  return accounts;
}

QorMisc::RedisInstanceList ReadRedisInstances(AzureTableHandle& table) {
  QorMisc::RedisInstanceList instances;
  for (const auto& row : table.QueryEntitiesByProperty(AzureServiceConfiguration::RedisPartition, -1)) {
    QorMisc::RedisCache::RedisInstanceDescriptor redis;
    if (const auto* host = Property(row, "Host")) redis.Host = host->AsString();
    if (const auto* password = Property(row, "Password")) redis.Password = password->AsString();
    if (const auto* port = Property(row, "Port")) {
      // Held in 32 bits, but a port: a negative value would wrap past 65535
      // into a port no one configured.
      const int32_t number = port->AsInt32();
      if (number < 0 || number > std::numeric_limits<uint16_t>::max()) {
        ThrowOutOfRange(number, "DeduplicationCacheInstance \"" + row.RowKey + "\" Port",
                        "0.." + std::to_string(std::numeric_limits<uint16_t>::max()));
      }
      redis.Port = static_cast<uint32_t>(number);
    }
    instances.push_back(std::move(redis));
  }
  return instances;
}

Compression::AlgorithmDescription ReadCompression(AzureTableHandle& table) {
  Compression::AlgorithmDescription description;
  description.algorithm = Compression::caZStd;
  description.level = 1;
  const auto row = table.RetrieveEntity(AzureServiceConfiguration::CompressionKey,
                                        AzureServiceConfiguration::CompressionKey);
  if (!row) return description;
  description = {};
  description.algorithm = Compression::caNone;
  description.level = 0;
  if (const auto* name = Property(*row, "CompressionAlgorithmName")) {
    // Exact names only: a misspelt name stores uncompressed rather than guess.
    const std::string& text = name->AsString();
    if (text == "caLzo") description.algorithm = Compression::caLzo;
    if (text == "caZStd") description.algorithm = Compression::caZStd;
  }
  if (const auto* level = Property(*row, "CompressionLevel")) description.level = level->AsInt32();
  return description;
}

}  // namespace

AzureServiceConfiguration::AzureServiceConfiguration(const ConfigurationRows& rows, AzureTableHandle& table) {
  // Key order, except that the compaction queue's table name follows the
  // registry location.
  const auto read = [&](const char* key, auto& entry) {
    if (HasNoTableSource(key) || std::strcmp(key, "DatastoreCompactionQueueTableName") == 0) return;
    ReadValue(rows, key, entry);
    if (std::strcmp(key, "RegistryDbLocation") == 0) {
      ReadValue(rows, "DatastoreCompactionQueueTableName", DatastoreCompactionQueueTableName_);
    }
  };
#define QOR_READ_TABLE_KEY(Key, Type, Default, Named) read(#Key, Key##_);
  QOR_SERVICE_CONFIGURATION_KEYS(QOR_READ_TABLE_KEY)
#undef QOR_READ_TABLE_KEY
  // A datastore of at most 0 bytes takes no record: every write would be
  // refused, far from this setting. The stored number is checked as cut to
  // the entry, so 2^32 is refused too.
  if (const TableProperty* value = RowValue(rows, "DatastoreMaxSize", true);
      value != nullptr && DatastoreMaxSize_.GetValue() == 0) {
    ThrowOutOfRange(NumberOf(*value), "DatastoreMaxSize", "1.." + std::to_string(std::numeric_limits<uint32_t>::max()));
  }

  StorageAccounts_.SetValue(ReadAccounts(table));
  StorageAccounts_.SetName("StorageAccounts");
  DeduplicationCacheInstances_.SetValue(ReadRedisInstances(table));
  DeduplicationCacheInstances_.SetName("DeduplicationCacheInstances");
  CompressionAlgorithm_.SetValue(ReadCompression(table));
  CompressionAlgorithm_.SetName("CompressionAlgorithm");
}

}  // namespace QorAzure
