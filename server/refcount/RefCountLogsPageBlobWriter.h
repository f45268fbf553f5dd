#pragma once
// The codec of ref-count logs in page blobs: the header with the entry
// count, the entries, then zeros up to the next whole page (the file's
// AlignSize). Every append reads the whole blob and writes it again from
// offset 0 in one write.
//
// Append refusals (code 77, the datastore id in the text): "Invalid size of
// file %s" (an existing blob shorter than the header; an empty blob is not a
// new file here), "Header magic mismatch in file %s", "Datastore ID mismatch
// in file %s", "Invalid entries count in file %s" (the stored count says the
// entries end beyond the blob), "Record %s of another datastore in file %s".
// Read refusals are the same with the path in the text; the count decides
// how many entries there are, the zeros after them are ignored.

#include "server/refcount/IRefCountLogsWriter.h"

namespace QorCore {

class RefCountLogsPageBlobWriter : public IRefCountLogsWriter {
 public:
  void Write(const QorDataStructs::QorDatastoreId& datastoreId, const std::vector<RefCountLogEntry>& entries,
             QorMisc::Filesystem::IFile& file, bool newFile) override;
  std::vector<RefCountLogEntry> Read(QorMisc::Filesystem::IFile& file, const std::string& path) override;
};

}  // namespace QorCore
