#pragma once
// A client of the Redis dedupe cache as the Redis dedupe cache service lends
// it out: key-to-record-id lookups, puts and deletes over every configured
// instance. Failures are exceptions (DedupeCacheClientException with the
// cluster's code for failed commands).
//
// Thread safety: one caller at a time.

#include "qor/QorRecordId.h"
#include "server/foundation/util/Md5Key.h"

#include <vector>

namespace DedupeCache {

class IDedupeCacheClient {
 public:
  virtual ~IDedupeCacheClient() = default;

  // Afterwards recordIds holds one entry per key: the id stored for key i, or
  // for an absent key the entry's earlier value (the empty id for entries the
  // call added). A failure may leave some entries filled.
  virtual void Get(const std::vector<QorDataStructs::Md5Key>& keys,
                   std::vector<QorDataStructs::QorRecordId>& recordIds) = 0;
  // Stores recordIds[i] under keys[i]; recordIds holds at least one entry per key.
  virtual void InsertOrReplace(const std::vector<QorDataStructs::Md5Key>& keys,
                               const std::vector<QorDataStructs::QorRecordId>& recordIds) = 0;
  virtual void Delete(const std::vector<QorDataStructs::Md5Key>& keys) = 0;
};

}  // namespace DedupeCache
