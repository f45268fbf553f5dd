#pragma once
// The instance registry of a server that runs alone: the values that must
// outlive a restart, in the table "InstanceInfo" of a local SQLite database
// (the configuration's "InstanceInfoDbPath").
//
// Table: "InstanceInfo" (Key CHAR(19), Value BIGINT, StrValue TEXT) with a
// unique index "IdxInstanceInfo" on Key. Rows: "CleanShutdown" (Value 1 after
// a clean shutdown, 0 while running), "ServiceUuid" (StrValue, 36 lowercase
// characters), "SimpleFileId" (Value) and, per storage location, the location
// id in decimal without leading zeros (Value: its current datastore number).
// A row holds only the column written last (INSERT OR REPLACE replaces the
// whole row). A key without a row reads as 0 or as empty text.
//
// A single instance has no partners: the address operations do nothing and
// the address queries answer empty records; the lock service's first-start
// test always answers true.
//
// Thread safety: one mutex around every statement; statements never overlap.
// Failures: SqLiteException (code 41) from the database, unchanged; a failure
// in the constructor leaves no registry.

#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/foundation/sqlite/SQLiteDatabase.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace QorMisc {

class SingleNodeInstanceInfoProvider : public IInstanceInfoProvider {
 public:
  // Opens (creating the file and its directory when missing) the database and
  // creates the table and its index.
  SingleNodeInstanceInfoProvider(uint8_t instanceId, const std::string& databasePath);
  ~SingleNodeInstanceInfoProvider() override;
  SingleNodeInstanceInfoProvider(const SingleNodeInstanceInfoProvider&) = delete;
  SingleNodeInstanceInfoProvider& operator=(const SingleNodeInstanceInfoProvider&) = delete;

  uint8_t GetInstanceId() override { return instanceId_; }
  void WriteResourceLockServiceConfig(const ResourceLockServiceConfig&) override {}
  void WriteBackupResourceLockServiceConfig(const ResourceLockServiceConfig&) override {}
  void WriteServiceConfig(const ServiceConfig&) override {}
  void RemoveResourceLockServiceConfig() override {}
  void RemoveBackupResourceLockServiceConfig() override {}
  void RemoveServiceConfig(const ServiceConfig&) override {}
  ResourceLockServiceConfig GetResourceLockServiceConfig() override { return {}; }
  std::unordered_map<uint8_t, ResourceLockServiceConfig> GetBackupResourceLockServiceConfigs() override {
    return {};
  }
  ResourceLockServiceConfig GetBackupResourceLockServiceConfig(uint8_t) override { return {}; }
  std::vector<ServiceConfig> GetServiceConfigs() override { return {}; }
  bool WasCleanShutdown() override;
  void ClearCleanShutdown() override;
  void SetCleanShutdown() override;
  void ReloadServiceConfigs() override {}
  void ReloadResourceLockServiceConfig() override {}
  void ReloadBackupResourceLockServiceConfigs() override {}
  void ReloadBackupResourceLockServiceConfig(uint8_t) override {}
  bool TestAndSetResourceLockServiceFirstTimeStartFlag() override { return true; }
  void PersistDatastoreId(uint32_t key, uint32_t value) override;
  void PersistSimpleFileId(uint64_t value) override;
  uint32_t ReadDatastoreId(uint32_t key) override;
  uint64_t ReadSimpleFileId() override;
  // The stored UUID; the first call on a new database makes a random version-4
  // UUID and stores it. Stored text that is not exactly 8-4-4-4-12 hexadecimal
  // digits throws boost::bad_lexical_cast and is left as it is. A row without
  // text (written from outside) counts as no UUID.
  boost::uuids::uuid GetServiceUuid() override;
  // No peer takes a lone instance's logs over.
  bool IsServiceConfigStored() override { return true; }

 private:
  int64_t ReadValue(const std::string& key);
  std::string ReadStrValue(const std::string& key);
  void WriteValue(const std::string& key, int64_t value);
  void WriteStrValue(const std::string& key, const std::string& value);

  const uint8_t instanceId_;
  SQLiteDatabase database_;
  std::mutex mutex_;
};

// Parses the 36-character form of a UUID (8-4-4-4-12 hexadecimal digits of
// either case, nothing before or after); boost::bad_lexical_cast otherwise.
boost::uuids::uuid ParseUuidText(const std::string& text);
// 16 random bytes from the operating system with the RFC 4122 variant and
// version 4 set. std::system_error ("getrandom") when no randomness is
// available.
boost::uuids::uuid MakeRandomUuid();

}  // namespace QorMisc
