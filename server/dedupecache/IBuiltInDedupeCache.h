#pragma once
// The in-process dedupe cache: a fixed-size bucketed table from dedupe key to
// record id, persisted to one file and rebuilt at another size into a new
// file. See BuiltInDedupeCache for the behaviour and the locking.

#include "qor/DedupeCacheProperties.h"
#include "server/datastores/records/Md5Key.h"
#include "qor/ResizeBuiltInDedupeCacheProgressResponse.h"
#include "qor/QorRecordId.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace QorCore {

class IBuiltInDedupeCache {
 public:
  using ResizeProgress = QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse;
  using ResizeProgressCallback = std::function<void(const ResizeProgress&)>;

  virtual ~IBuiltInDedupeCache() = default;

  virtual void Create(uint64_t sizeInBytes) = 0;
  virtual void Get(const std::vector<QorDataStructs::Md5Key>& keys,
                   std::vector<QorDataStructs::QorRecordId>& results) = 0;
  virtual void InsertOrReplace(const std::vector<QorDataStructs::Md5Key>& keys,
                               const std::vector<QorDataStructs::QorRecordId>& recordIds) = 0;
  // Forgets keys[i] only while it still names recordIds[i].
  virtual void Delete(const std::vector<QorDataStructs::Md5Key>& keys,
                      const std::vector<QorDataStructs::QorRecordId>& recordIds) = 0;
  virtual void Load(const std::string& path) = 0;
  virtual void Persist(const std::string& path) = 0;
  virtual void Clear() = 0;
  virtual void Resize(uint64_t newSizeInBytes, const std::string& newPath, ResizeProgressCallback progress) = 0;
  virtual uint64_t GetEntriesCount() = 0;
  virtual uint64_t GetSizeInBytes() = 0;
  virtual int64_t GetLimit() = 0;
  virtual QorDataStructs::DedupeCacheProperties& GetProperties(QorDataStructs::DedupeCacheProperties& properties) = 0;
  virtual bool HasUnsavedChanges() = 0;
};

}  // namespace QorCore
