#pragma once
// A file whose bytes are reachable directly in memory (a memory mapping).
// Reads and writes are plain memory copies and take no lock: callers keep
// concurrent writers to disjoint ranges.

#include "server/foundation/files/IFile.h"

namespace QorMisc::Filesystem {

class IFileMmf : public IFile {
 public:
  // The first mapped byte; null once closed.
  virtual const uint8_t* GetData() const = 0;
  // The first mapped byte for writing, or null for a read-only mapping. Marks
  // the file modified either way.
  virtual uint8_t* GetMutableData() = 0;
};

}  // namespace QorMisc::Filesystem
