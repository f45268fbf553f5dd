#include "server/api/types/DedupeCacheMigrationRequestConversion.h"

#include "server/foundation/errors/QorException.h"

#include <cstring>
#include <string>

namespace QorDataStructs {

namespace {

std::string MigrationEntryText(const char* field, size_t capacity) {
  return std::string(field, ::strnlen(field, capacity));
}

QorMisc::RedisInstanceList MigrationInstances(const RedisInstanceEntry* entries, uint32_t count, const char* name) {
  if (count > DedupeCacheMigrationRequest::MaxInstances) throw QorMisc::ArgumentException(name);
  QorMisc::RedisInstanceList instances;
  instances.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    QorMisc::RedisCache::RedisInstanceDescriptor descriptor;
    descriptor.Host = MigrationEntryText(entries[i].Host, RedisInstanceEntry::TextCapacity);
    descriptor.Password = MigrationEntryText(entries[i].Password, RedisInstanceEntry::TextCapacity);
    if (entries[i].Port < 0 || entries[i].Port > 65535) throw QorMisc::ArgumentException("Port");
    descriptor.Port = static_cast<uint32_t>(entries[i].Port);
    instances.push_back(std::move(descriptor));
  }
  return instances;
}

}  // namespace

QorCore::DedupeCacheMigrationWorkDescriptor ToWorkDescriptor(const DedupeCacheMigrationRequest& request) {
  return QorCore::DedupeCacheMigrationWorkDescriptor(
      MigrationInstances(request.Existing, request.ExistingCount, "ExistingCount"),
      MigrationInstances(request.New, request.NewCount, "NewCount"));
}

}  // namespace QorDataStructs
