#pragma once
// Picks the codec of a ref-count log file by the file's storage type: a local
// file (1) gets RefCountLogsFileWriter, a page blob (2) RefCountLogsPageBlobWriter;
// any other type throws InvalidOperationException "Invalid file type %d"
// (code 7). Stateless; safe from any thread.

#include "server/foundation/files/IFile.h"
#include "server/refcount/IRefCountLogsWriter.h"

#include <memory>

namespace QorCore {

class RefCountLogsWriterFactory {
 public:
  // `file` is only asked for its type; the codec is the caller's.
  std::unique_ptr<IRefCountLogsWriter> Create(QorMisc::Filesystem::IFile& file) const;
};

}  // namespace QorCore
