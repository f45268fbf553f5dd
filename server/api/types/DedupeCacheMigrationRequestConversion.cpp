/*
 * Copies the fixed-size entries of a migration request into two owned instance lists and throws at
 * the first entry that fails a check, so no partly filled descriptor reaches the caller.
 */
#include "server/api/types/DedupeCacheMigrationRequestConversion.h"

#include "server/foundation/errors/QorException.h"

#include <cstring>
#include <string>

namespace QorDataStructs {

namespace {

// The text of a field that must end within it.
std::string MigrationEntryText(const char* field, size_t capacity, const char* name) {
  const size_t length = ::strnlen(field, capacity);
  // strnlen stops at the capacity, so reaching it means no NUL was found: with a capacity of 8, a
  // text of 7 characters passes and one of 8 is refused.
  if (length == capacity) throw QorMisc::ArgumentException(name);
  return std::string(field, length);
}

QorMisc::RedisInstanceList MigrationInstances(const RedisInstanceEntry* entries, uint32_t count, const char* name) {
  if (count > DedupeCacheMigrationRequest::MaxInstances) throw QorMisc::ArgumentException(name);
  QorMisc::RedisInstanceList instances;
  instances.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    QorMisc::RedisCache::RedisInstanceDescriptor descriptor;
    descriptor.Host = MigrationEntryText(entries[i].Host, RedisInstanceEntry::TextCapacity, "Host");
    descriptor.Password = MigrationEntryText(entries[i].Password, RedisInstanceEntry::TextCapacity, "Password");
    if (entries[i].Port < 1 || entries[i].Port > 65535) throw QorMisc::ArgumentException("Port");
    descriptor.Port = static_cast<uint32_t>(entries[i].Port);
    instances.push_back(std::move(descriptor));
  }
  return instances;
}

}  // namespace

QorCore::DedupeCacheMigrationWorkDescriptor ToWorkDescriptor(const DedupeCacheMigrationRequest& request) {
  // C++ does not fix which list is converted first, so when both are bad either one's field may be
  // named.
  return QorCore::DedupeCacheMigrationWorkDescriptor(
      MigrationInstances(request.Existing, request.ExistingCount, "ExistingCount"),
      MigrationInstances(request.New, request.NewCount, "NewCount"));
}

}  // namespace QorDataStructs
