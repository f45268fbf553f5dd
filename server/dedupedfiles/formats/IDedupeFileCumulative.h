#pragma once
// A cumulative deduped file (index formats 3 and 4): a reader/writer that
// also makes child files, keeps custom metadata, changes its size and keeps
// the bitmaps of the positions it holds. The deduped file service tells one
// from the other formats by a dynamic cast.
//
// Refusals are InvalidOperationException with the codes each operation names;
// failures of storage carry the simple file service's code.
//
// Thread safety: as IDedupedFileReaderWriter.

#include "qor/CustomMetadataBlock.h"
#include "qor/WriteSession.h"
#include "server/dedupedfiles/formats/IDedupedFileReaderWriter.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QorCore::DedupedFileIo {

class IDedupeFileCumulative : public IDedupedFileReaderWriter {
 public:
  // The reader/writer of a new child file `name` (normalised) that starts as
  // a copy of this file's content and owns nothing: writable, open and
  // loaded. Needs this file opened read-only (open mode 2): 85 "Deduped file
  // must be opened in force read-only mode"; 93 "Child file with given name
  // alredy exists"; 96 "Deduped file cannot have more children". A failure
  // leaves neither the child's files nor its slot behind. On return the
  // child's files and this file's link to it are durable.
  virtual std::unique_ptr<IDedupedFileReaderWriter> CreateChild(const std::string& name) = 0;
  // The custom metadata (the access time moves).
  virtual void GetCustomMetadata(CustomMetadataBlock& destination) = 0;
  // CustomMetadataEntries' rules; set and delete move the metadata change
  // time (a delete that finds nothing moves nothing).
  virtual std::string GetMetadataValue(const std::string& key) = 0;
  virtual void SetMetadataValue(const std::string& key, const std::string& value) = 0;
  virtual void DeleteMetadataValue(const std::string& key) = 0;
  // Changes the content size to `size` bytes: a shrink releases the records
  // of the positions cut off (handing them to children that still see
  // them). 87 for a file opened read-only.
  virtual void SetSize(uint64_t size, const QorRemoteCommon::WriteSession& session) = 0;
  // Marks `count` positions from `start` written by this file (owned; in
  // format 3 also present), in memory and in the bitmap files; own bits
  // reach their file at the next flush, once the index naming the positions'
  // records is durable.
  virtual void MarkPositionsWritten(uint64_t start, uint32_t count) = 0;
  // Writes both bitmaps whole (own bits as far as they may be on disk).
  virtual void FlushBitmaps() = 0;
};

}  // namespace QorCore::DedupedFileIo
