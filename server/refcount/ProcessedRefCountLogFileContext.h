#pragma once
// One ref-count log file known to the ref-count log service: in the registry
// of files it wrote, in the set of files in use, and in a processing run.
// Two contexts are the same file when their paths are equal.

#include "qor/QorDatastoreId.h"
#include "qor/QorErrorCodes.h"
#include "server/workitems/RefCountLogEntry.h"

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QorCore {

struct ProcessedRefCountLogFileContext {
  enum FileKind : uint32_t {
    // A file this instance wrote (also while this instance processes it).
    fkOwn = 1,
    // A file found by listing a directory, while it is processed.
    fkFound = 2,
    // A file while a writer appends to it.
    fkWriting = 3,
  };

  QorDataStructs::QorDatastoreId DatastoreId;
  std::string FilePath;
  uint32_t Kind = fkOwn;
  boost::uuids::uuid SessionId{};
  // The size after the last append.
  uint64_t FileSize = 0;
  // A copy of every entry appended since the file was registered, in append
  // order; processing uses it instead of reading the file when not empty.
  std::vector<RefCountLogEntry> Entries;
  // Set once an append to the file failed: its tail is then uncertain, so
  // later batches go to a new file. The entries kept above are still applied.
  // An append whose sync failed is not kept, and the file is cut back to
  // where it began: the failed sync may have dropped its bytes, which no
  // later sync of the file would write.
  bool Sealed = false;
  // Not 0 once an apply of the file failed: its entries (above, or on disk
  // when none are kept) wait for a later run, and this is why.
  QorDataStructs::QorErrorCodes PendingFailure = QorDataStructs::QorNoError;
};

// The 64-bit FNV-1a hash of a path's bytes.
struct RefCountLogPathHash {
  size_t operator()(const std::string& path) const {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : path) {
      hash ^= static_cast<uint8_t>(c);
      hash *= 1099511628211ull;
    }
    return static_cast<size_t>(hash);
  }
};

}  // namespace QorCore
