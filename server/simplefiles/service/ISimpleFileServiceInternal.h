#pragma once
// The simple file service as the server's own users reach it (the deduped
// file service): direct reads and writes on the caller's thread, rename,
// copy and the file-system id of an open file.

#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/files/IFile.h"
#include "server/simplefiles/service/ISimpleFileService.h"

#include <cstdint>
#include <string>

namespace QorCore {

class ISimpleFileServiceInternal : public ISimpleFileService {
 public:
  // Transfer exactly `size` bytes of the open file; failures are returned
  // (82 for a file that is not open) and logged, never thrown.
  virtual QorDataStructs::QorErrorCodes ReadSimpleFile(void* buffer, const std::string& path, uint64_t offset,
                                                       uint32_t size, QorMisc::Filesystem::FileIoOrigin origin) = 0;
  virtual QorDataStructs::QorErrorCodes WriteSimpleFile(const void* buffer, const std::string& path, uint64_t offset,
                                                        uint32_t size, QorMisc::Filesystem::FileIoOrigin origin) = 0;
  // Renames, keeping an open file open under its new path (a working copy a
  // failed write-back left of the file is written out first, as an open
  // does, and a failure of that is the rename's); the new name
  // (and the old one's removal) is durable when it returns. Returns 79 when
  // the new path exists (SimpleFileExists) or is open, 81 when the file is
  // open with a working copy, 8 when the new path ends in a separator or "."
  // (it names no file), else the failure's code; failures are logged.
  // A failure to make the move durable is returned though the file has its
  // new name; the old name then keeps its registry row too.
  virtual QorDataStructs::QorErrorCodes RenameSimpleFile(const std::string& oldPath, const std::string& newPath) = 0;
  // Copies the content of the open file `from` over the open file `to`, in
  // blocks of 8 MiB at the same offsets (the rest of `to` stays). Stops at the
  // first failing block: InvalidOperationException with that block's code.
  virtual void CopySimpleFile(const std::string& from, const std::string& to) = 0;
  // The file system's id of the open file (its inode number for local files).
  virtual uint64_t GetSimpleFileId(const std::string& path) = 0;
  // Makes the open file's registry row durable now, without syncing the
  // file: a new file's row otherwise waits for its first flush, which then
  // syncs the registry before the file. A caller that must not make the
  // file durable yet can so have the registry's sync behind it before its
  // flush. Nothing to do for a row that is durable already. Failures as
  // FlushSimpleFile's (the file not open, the registry's sync). This one
  // does nothing: FlushSimpleFile still makes the row durable first.
  virtual void MakeSimpleFileRegistered(const std::string& path) { (void)path; }
};

}  // namespace QorCore
