#pragma once
// The cloud plug-in's dedupe-cache migration service: the common Redis-to-
// Redis migration, plus a migration through one block blob of the misc
// storage account (container "persisteddedupecache") in two steps that may
// also run separately, for an AzureDedupeCacheMigrationWorkDescriptor:
//
// - persist: every key of the existing instances with its record id (SCAN,
//   then MGET; keys that are not 16 bytes long are skipped with a warning,
//   pairs with an all-zero key or the empty id are dropped) goes into data
//   blocks uploaded by 4 writers, then the 16-byte header ("KeysBlck", the
//   pair total) is committed first in the block list, data blocks after it
//   in the order their uploads finished. The blob's name is BlobName, or a
//   new lowercase version-4 UUID logged at debug level as "Entire dedupe
//   cache will be persisted to block blob <name>".
// - restore: the blob's committed block list and header are checked before
//   anything is written: a missing blob fails with 38, a first block that is
//   not a 16-byte header, a data block whose size is 0 or no multiple of 24,
//   or pair counts not summing to the header's total fail with 39. Then every
//   data block is read in pieces of at most 131072 pairs (3 MiB) and stored
//   with MSET; the blob is deleted once everything is stored. A failed
//   restore keeps the blob for a later one.
//
// Neither step skipped: the base's direct migration, no blob. A descriptor
// of the base type (the server's request) also takes the direct migration.
// Empty lists a running step needs fail with 37 before anything is touched.
//
// Errors become the result's code, logged once as "MigrateInternal failed";
// cloud-storage failures outside the worker threads give 10. Connection
// strings and passwords reach no log or error text.
//
// Thread safety: as the base; migrations run one at a time on its queue. The
// storage accounts outlive the service.

#include "plugins/common/DedupeCacheMigrationServiceBase.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QorAzureStorage {
class BlobClient;
}

namespace QorCore {
class IStorageAccountProvider;
}  // namespace QorCore

namespace QorAzure {

class AzureDedupeCacheMigrationWorkDescriptor;

class AzureDedupeCacheMigrationService : public QorCore::DedupeCacheMigrationServiceBase {
 public:
  static constexpr const char* ContainerName = "persisteddedupecache";
  static constexpr uint64_t WriterCount = 4;
  static constexpr uint64_t RestorePiecePairs = 131072;

  // The blob steps go to the misc storage account of `accounts`.
  AzureDedupeCacheMigrationService(const QorMisc::ExecutionQueueSize& queueSize,
                                   QorCore::IStorageAccountProvider& accounts,
                                   const Redis::ClientSettings& clientSettings = {});

  // 36 lowercase characters 8-4-4-4-12 of 16 random bytes from the operating
  // system with the version-4 and variant bits set; std::system_error when
  // the random source fails.
  static std::string NewBlobName();

 protected:
  std::shared_ptr<QorCore::ExecutionQueueItems::MigrateRedisCacheResult> MigrateInternal(
      const QorCore::DedupeCacheMigrationWorkDescriptor& descriptor) override;

 private:
  void MigrateThroughBlob(const AzureDedupeCacheMigrationWorkDescriptor& descriptor);
  void PersistDedupeCacheToBlob(const AzureDedupeCacheMigrationWorkDescriptor& descriptor, uint64_t writerCount,
                                uint64_t capacity, const QorAzureStorage::BlobClient& client,
                                const std::string& name);
  void RestoreDedupeCacheFromBlob(const AzureDedupeCacheMigrationWorkDescriptor& descriptor, uint64_t capacity,
                                  const QorAzureStorage::BlobClient& client, const std::string& name);

  QorCore::IStorageAccountProvider& accounts_;
};

}  // namespace QorAzure
