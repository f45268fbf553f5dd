#pragma once
// A cumulative deduped file (index formats 3 and 4): a reader/writer that can
// also make child files and change its size. The deduped file service tells
// one from the other formats by a dynamic cast. The cumulative formats
// themselves are built later; the service already refuses these operations
// for the other formats (97).

#include "include/qor/WriteSession.h"
#include "server/dedupedfiles/formats/IDedupedFileReaderWriter.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QorCore::DedupedFileIo {

class IDedupeFileCumulative : public IDedupedFileReaderWriter {
 public:
  // The reader/writer of a new child file of this one, named `name`.
  virtual std::unique_ptr<IDedupedFileReaderWriter> CreateChild(const std::string& name) = 0;
  // Changes the content size to `size` bytes.
  virtual void SetSize(uint64_t size, const QorRemoteCommon::WriteSession& session) = 0;
};

}  // namespace QorCore::DedupedFileIo
