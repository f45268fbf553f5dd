#pragma once
// The two file-list items of the deduped-file service (queue
// "DedupedFileIo"), made by the storage API facade: information about files
// (type 25) and deletion of files (type 26), each over a copied list of
// 255-byte names.

#include "qor/DedupedFileTypes.h"
#include "qor/WriteSession.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace QorCore::ExecutionQueueItems {

class DedupedFileListItem : public DedupedFileServiceItem, public QorMisc::ExecutionQueueItem {
 public:
  DedupedFileListItem(std::vector<QorDataStructs::DedupedFileName> fileNames,
                      const QorRemoteCommon::WriteSession& session)
      : FileNames(std::move(fileNames)), Session(session) {}

  uint64_t ElementsCount() const override { return FileNames.size(); }
  uint32_t ElementWeight() const override { return 255; }

  std::vector<QorDataStructs::DedupedFileName> FileNames;
  QorRemoteCommon::WriteSession Session;
};

class DedupedFileGetFilesInfo : public DedupedFileListItem {
 public:
  using DedupedFileListItem::DedupedFileListItem;
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::DedupedFileGetFilesInfo); }
};

class DedupedFileDeleteFiles : public DedupedFileListItem {
 public:
  using DedupedFileListItem::DedupedFileListItem;
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::DedupedFileDeleteFiles); }
};

// One information record and one error per name.
class DedupedFileGetFilesInfoResult : public DedupedFileServiceItem {
 public:
  std::vector<QorDataStructs::DedupedFileInfo> Infos;
  std::vector<QorDataStructs::QorErrorCodes> Errors;
};

class DedupedFileDeleteFilesResult : public DedupedFileServiceItem {
 public:
  std::vector<QorDataStructs::QorErrorCodes> Errors;
};

}  // namespace QorCore::ExecutionQueueItems
