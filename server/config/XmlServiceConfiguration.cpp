#include "server/config/XmlServiceConfiguration.h"

#include "server/config/ServiceConfigurationKeys.h"
#include "server/config/XmlConfigurationForm.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace QorMisc {

namespace {

using QorLogger::LogService;
using QorLogger::LogSeverity;

template <typename T>
void ReadKey(pugi::xml_node root, const char* key, ConfigurationEntry<T>& entry) {
  entry.SetName(key);
  T value = entry.GetValue();
  if (XmlConfigurationForm::Parse(root.child(key).attribute("value").value(), key, value)) entry.SetValue(value);
}

// Reads one required attribute of a list item; false when it is missing or
// empty.
template <typename T>
bool ReadRequired(pugi::xml_node item, const char* attribute, T& target) {
  const std::string what = std::string(item.name()) + " attribute \"" + attribute + "\"";
  return XmlConfigurationForm::Parse(item.attribute(attribute).value(), what.c_str(), target);
}

// Walks the items named `itemName` below the key element. Each item is read by
// `readItem`, which returns the name of a missing required attribute (null when
// the item is complete). At the first incomplete item the whole list of the
// file is ignored and the entry keeps its list.
template <typename List, typename ReadItem>
void ReadList(pugi::xml_node root, const char* key, const char* itemName, ConfigurationEntry<List>& entry,
              ReadItem readItem) {
  entry.SetName(key);
  List list;
  int index = 0;
  for (pugi::xml_node item = root.child(key).child(itemName); item; item = item.next_sibling(itemName)) {
    ++index;
    typename List::value_type value;
    if (const char* missing = readItem(item, value); missing != nullptr) {
      QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
              "%s item %d has no attribute \"%s\"; the %s of the configuration file are ignored", itemName, index,
              missing, key);
      return;
    }
    list.push_back(std::move(value));
  }
  entry.SetValue(list);
}

void ReadKey(pugi::xml_node root, const char* key, ConfigurationEntry<RedisInstanceList>& entry) {
  ReadList(root, key, "RedisInstance", entry, [](pugi::xml_node item, RedisCache::RedisInstanceDescriptor& redis) -> const char* {
    if (!ReadRequired(item, "host", redis.Host)) return "host";
    ReadRequired(item, "password", redis.Password);
    // Held in 32 bits, but a port: a larger number is refused here, by name.
    uint16_t port = 0;
    if (!ReadRequired(item, "port", port)) return "port";
    redis.Port = port;
    return nullptr;
  });
}

void ReadKey(pugi::xml_node root, const char* key, ConfigurationEntry<StorageAccountList>& entry) {
  ReadList(root, key, "StorageAccount", entry, [](pugi::xml_node item, StorageAccount& account) -> const char* {
    if (!ReadRequired(item, "id", account.Id)) return "id";
    if (!ReadRequired(item, "qorServiceId", account.QorServiceId)) return "qorServiceId";
    if (!ReadRequired(item, "connectionString", account.ConnectionString)) return "connectionString";
    return nullptr;
  });
}

void ReadKey(pugi::xml_node root, const char* key, ConfigurationEntry<StorageLocationList>& entry) {
  ReadList(root, key, "StorageLocation", entry,
           [](pugi::xml_node item, StorageLocationParameters& location) -> const char* {
             if (!ReadRequired(item, "id", location.Id)) return "id";
             if (!ReadRequired(item, "data", location.DataPath)) return "data";
             if (!ReadRequired(item, "metadata", location.MetadataPath)) return "metadata";
             return nullptr;
           });
}

void ReadKey(pugi::xml_node root, const char* key, ConfigurationEntry<ExecutionQueueSizesConfig>& entry) {
  entry.SetName(key);
  const pugi::xml_node element = root.child(key);
  if (!element) return;
  // Queues the file does not name get their default size.
  ExecutionQueueSizesConfig sizes = ExecutionQueueSizesConfig::Defaults();
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string name = child.name();
    const auto type = ExecutionQueueTypeFromName(name);
    if (!type) {
      // A misspelt queue must not change the size of another queue.
      if (name != ExecutionQueueTypeName(ExecutionQueuesCount)) {
        QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
                "Unknown execution queue \"%s\" in %s is ignored", name, key);
      }
      continue;
    }
    uint32_t size = 0;
    const std::string what = std::string(key) + "/" + name + " attribute \"size\"";
    // A queue without threads would fail deep in the start, far from this
    // setting; it is refused here, by name.
    if (XmlConfigurationForm::ParsePositive(child.attribute("size").value(), what.c_str(), size)) {
      sizes.SetSize(*type, size);
    }
  }
  entry.SetValue(sizes);
}

void ReadKey(pugi::xml_node root, const char* key, ConfigurationEntry<Compression::AlgorithmDescription>& entry) {
  entry.SetName(key);
  const pugi::xml_node element = root.child(key);
  const char* name = element.attribute("CompressionAlgorithmName").value();
  const char* levelText = element.attribute("CompressionLevel").value();
  if (*name == '\0' || *levelText == '\0') return;
  Compression::AlgorithmDescription value;
  XmlConfigurationForm::Parse(levelText, "CompressionAlgorithm attribute \"CompressionLevel\"", value.level);
  value.algorithm = XmlConfigurationForm::CompressionAlgorithmFromName(name);
  if (XmlConfigurationForm::CompressionAlgorithmName(value.algorithm) != std::string_view(name)) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
            "Unknown compression algorithm \"%s\"; records are stored without compression", name);
  }
  entry.SetValue(value);
}

}  // namespace

XmlServiceConfiguration::XmlServiceConfiguration(pugi::xml_node root) {
#define QOR_READ_CONFIGURATION_KEY(Key, Type, Default, Named) ReadKey(root, #Key, Key##_);
  QOR_SERVICE_CONFIGURATION_KEYS(QOR_READ_CONFIGURATION_KEY)
#undef QOR_READ_CONFIGURATION_KEY
  // A datastore of at most 0 bytes takes no record: every write would be
  // refused, far from this setting. It is refused here, by name.
  uint32_t datastoreMaxSize = 0;
  XmlConfigurationForm::ParsePositive(root.child("DatastoreMaxSize").attribute("value").value(), "DatastoreMaxSize",
                                      datastoreMaxSize);
  for (const std::string& key : UnknownConfigurationKeys(root)) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "Configuration key \"%s\" is not known and is ignored", key);
  }
}

std::vector<std::string> UnknownConfigurationKeys(pugi::xml_node root) {
#define QOR_KEY_NAME(Key, Type, Default, Named) #Key,
  static const std::set<std::string> known = {QOR_SERVICE_CONFIGURATION_KEYS(QOR_KEY_NAME)};
#undef QOR_KEY_NAME
  std::vector<std::string> unknown;
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element || known.count(child.name()) != 0) continue;
    if (std::find(unknown.begin(), unknown.end(), child.name()) == unknown.end()) unknown.emplace_back(child.name());
  }
  return unknown;
}

}  // namespace QorMisc
