#pragma once
// The 295-byte payload of CreateDedupedFile (code 46): the new file's path,
// four fields of its QorDataStructs::DedupedFileInfo creation request (in this
// order: IndexFileFormat, BlockCount, FileSize, BlockSize) and the caller's
// client id. Packed, little-endian.

#include "qor/DedupedFileInfo.h"
#include "qor/Uuid.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct CreateDedupedFileRequest {
  static constexpr size_t PathCapacity = 255;

  char Path[PathCapacity] = {};
  uint32_t IndexFileFormat = 0;
  uint64_t RecordsCount = 0;
  uint64_t HeaderValue = 0;
  uint32_t HeaderWord = 0;
  QorDataStructs::Uuid CallerId{};

  // The fields of a creation request as they travel: IndexFileFormat,
  // BlockCount, FileSize, BlockSize.
  void SetInfo(const QorDataStructs::DedupedFileInfo& info) {
    IndexFileFormat = info.IndexFileFormat;
    RecordsCount = info.BlockCount;
    HeaderValue = info.FileSize;
    HeaderWord = info.BlockSize;
  }
};
#pragma pack(pop)

static_assert(sizeof(CreateDedupedFileRequest) == 295);
static_assert(offsetof(CreateDedupedFileRequest, IndexFileFormat) == 255);
static_assert(offsetof(CreateDedupedFileRequest, RecordsCount) == 259);
static_assert(offsetof(CreateDedupedFileRequest, HeaderValue) == 267);
static_assert(offsetof(CreateDedupedFileRequest, HeaderWord) == 275);
static_assert(offsetof(CreateDedupedFileRequest, CallerId) == 279);

}  // namespace QorRemoteCommon::OverNetworkStructures
