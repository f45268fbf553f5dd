#pragma once
// The codec of ref-count log files (format: RefCountLogFileHeader): appends
// entries to a log file and reads them back. One implementation per storage
// kind; RefCountLogsWriterFactory picks it for a file.
//
// Codecs hold no data and take no locks: one call works only on the file it
// is given, and two calls must not work on one file at once (an append reads
// the size, or the whole blob, and then writes). Every check comes before the
// write, so a refused append leaves the file as it was. Damaged files are
// refused with RefCountLogException, code 77 (QorRefCountLogFileCorrupted);
// failures of the file itself pass unchanged.

#include "qor/QorDatastoreId.h"
#include "server/foundation/files/IFile.h"
#include "server/workitems/RefCountLogEntry.h"

#include <string>
#include <vector>

namespace QorCore {

class IRefCountLogsWriter {
 public:
  virtual ~IRefCountLogsWriter() = default;

  // Appends `entries` (possibly none) to the log of `datastoreId` in `file`;
  // `newFile` is true when the caller has just created the file, which then
  // receives its header first. Every entry must name a record of that
  // datastore.
  virtual void Write(const QorDataStructs::QorDatastoreId& datastoreId, const std::vector<RefCountLogEntry>& entries,
                     QorMisc::Filesystem::IFile& file, bool newFile) = 0;

  // Every entry of the file at `path`, in file order. The name of the file
  // gives the datastore the header and every entry must belong to; an empty
  // file has no entries.
  virtual std::vector<RefCountLogEntry> Read(QorMisc::Filesystem::IFile& file, const std::string& path) = 0;
};

}  // namespace QorCore
