#pragma once
// The server configuration read from a cloud table: the built-in defaults,
// overwritten by the rows of partition "configuration" (row key = key name,
// property "Value"), the data accounts of partition "DataStorageAccount", the
// Redis instances of partition "DeduplicationCacheInstance" and the single
// row "CompressionAlgorithm"/"CompressionAlgorithm".
//
// Every key with a table source is named after its key whether or not its row
// exists, so the XML form lists it. StorageLocations, EventsDbPath,
// ExecutionQueueSizesConfiguration, BuiltInDedupeCacheLocationType,
// SimpleFilesLocationType, ListenAddress and FreeSpaceFloorBytes have no table
// source and keep their defaults.
//
// Value readers: numbers take an Int32 (sign-extended, then cut to the
// entry's width) or an Int64; flags a Boolean; texts and paths a String (a
// row without "Value" keeps the text's default). Without the compression row
// the algorithm is {caZStd, 1}; an unknown algorithm name reads as caNone.
//
// Errors (no object is made): a number or flag row without "Value" throws
// std::out_of_range naming the key; a flag of another type fails its
// assertion (AssertionFailedException, logged); a value of another type
// throws QorAzureStorage::StorageArgumentException; a bad account row key
// std::invalid_argument or std::out_of_range; a DatastoreMaxSize that reads as
// 0 and a Redis instance "Port" outside 0..65535 QorException 106
// (QorInvalidConfiguration) naming the field; table errors propagate.
// Connection strings and passwords never appear in a message.
//
// Thread safety: as IServiceConfiguration; built on one thread.

#include "plugins/azure/AzureTableHandle.h"
#include "server/config/ConfigurationEntry.h"
#include "server/config/ServiceConfigurationBase.h"

#include <map>
#include <string>

namespace QorAzure {

// Rows of partition "configuration" by row key.
using ConfigurationRows = std::map<std::string, QorAzureStorage::TableEntity>;

class AzureServiceConfiguration : public QorMisc::ServiceConfigurationBase<QorMisc::ConfigurationEntry> {
 public:
  static constexpr const char* ConfigurationPartition = "configuration";
  static constexpr const char* AccountPartition = "DataStorageAccount";
  static constexpr const char* RedisPartition = "DeduplicationCacheInstance";
  static constexpr const char* CompressionKey = "CompressionAlgorithm";

  // `table` is used only during construction (the list partitions and the
  // compression row); nothing keeps a link to it.
  AzureServiceConfiguration(const ConfigurationRows& rows, AzureTableHandle& table);
  ~AzureServiceConfiguration() override = default;
};

}  // namespace QorAzure
