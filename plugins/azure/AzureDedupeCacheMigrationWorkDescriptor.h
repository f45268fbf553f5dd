#pragma once
// What the cloud plug-in's dedupe-cache migration moves, and through which
// block blob: besides the two Redis instance lists, whether the copy of the
// existing instances into the blob (persist) and the load of the blob into
// the new instances (restore) run. Both steps run unless skipped; skipping
// both only makes sure the blob container exists. A descriptor of the base
// type (the server's migration request) moves the keys directly, with no blob.
//
// BlobName empty: a new random name, reported in the debug log only.
// Passwords are secrets: never logged.

#include "server/workitems/DedupeCacheMigrationWorkDescriptor.h"

#include <string>
#include <utility>

namespace QorAzure {

class AzureDedupeCacheMigrationWorkDescriptor : public QorCore::DedupeCacheMigrationWorkDescriptor {
 public:
  AzureDedupeCacheMigrationWorkDescriptor() = default;
  AzureDedupeCacheMigrationWorkDescriptor(QorMisc::RedisInstanceList existingInstances,
                                          QorMisc::RedisInstanceList newInstances, bool skipRestore, bool skipPersist,
                                          std::u16string blobName)
      : DedupeCacheMigrationWorkDescriptor(std::move(existingInstances), std::move(newInstances)),
        SkipRestore(skipRestore),
        SkipPersist(skipPersist),
        BlobName(std::move(blobName)) {}

  // Set: the new instances are not loaded (the new list may be empty).
  bool SkipRestore = false;
  // Set: the existing instances are not copied (the existing list may be empty).
  bool SkipPersist = false;
  std::u16string BlobName;
};

}  // namespace QorAzure
