#pragma once
// The codec of ref-count logs in local files: the header, then the entries
// up to the end of the file; the header's entry count stays 0 and the count
// is the file's size.
//
// Append: a new or empty file gets the header and the entries from offset 0;
// otherwise the entries go at the end, without reading anything. A file that
// is too short for a header ("Invalid size of file <datastore id>") or that
// ends inside an entry ("Invalid entries count in file <datastore id>") is
// refused and not written: appending after a torn entry would shift every
// later entry.
//
// Read: a file that ends inside an entry (an append cut short by a crash)
// gives its whole entries; the torn tail is dropped with a warning. Refused
// with code 77 and the path in the text: "Invalid size of file %s" (shorter
// than the header), "Header magic mismatch in file %s", "Datastore ID
// mismatch in file %s" (the header's id is not the one the name gives),
// "Record %s of another datastore in file %s" (an entry's record id names
// another datastore than the header).

#include "server/refcount/IRefCountLogsWriter.h"

namespace QorCore {

class RefCountLogsFileWriter : public IRefCountLogsWriter {
 public:
  void Write(const QorDataStructs::QorDatastoreId& datastoreId, const std::vector<RefCountLogEntry>& entries,
             QorMisc::Filesystem::IFile& file, bool newFile) override;
  std::vector<RefCountLogEntry> Read(QorMisc::Filesystem::IFile& file, const std::string& path) override;
};

}  // namespace QorCore
