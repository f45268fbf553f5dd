#pragma once
// Replacing a datastore's data and metadata files by rewritten ones so that a
// crash at any moment leaves one consistent datastore: the old pair or the
// new pair, never a mix, and never neither.
//
// A rewrite first writes the new files next to the old ones as
// "<data>.updated" and "<metadata>.updated", makes them durable (file and
// directory fsync), and then swaps them in:
//   1. rename data -> data.backup        (the commit point)
//   2. rename data.updated -> data
//   3. rename metadata -> metadata.backup
//   4. rename metadata.updated -> metadata
//   5. remove metadata.backup, then data.backup
// each rename followed by an fsync of its directory, so the steps reach the
// disk in this order. A ".backup" file therefore exists exactly while a
// committed rewrite is not finished, and it is removed only after both new
// files are in place.
//
// Recovery (every open of a committed datastore runs it) decides by that
// marker: without a ".backup" the rewrite never committed and its
// ".updated" files are discarded (the old pair is intact); with one, the new
// files win and the remaining steps are completed.
//
// Concurrency: a rewrite, a recovery and a deletion of one datastore exclude
// each other inside the process through DatastoreFilesLock. Other processes
// are not coordinated (the local-file plug-in serves a single instance).

#include "plugins/filesystem/DatastoreFilePaths.h"
#include "server/foundation/files/IFileFactory.h"

#include <cstdint>
#include <string>

namespace QorFilesystem {

// Crash points of the swap, in the order they are passed.
inline constexpr uint32_t RewriteFilesWrittenCrashPoint = 120;       // new files durable, nothing swapped
inline constexpr uint32_t RewriteDataBackedUpCrashPoint = 121;       // step 1 done: committed
inline constexpr uint32_t RewriteDataSwappedCrashPoint = 122;        // step 2 done
inline constexpr uint32_t RewriteMetadataBackedUpCrashPoint = 123;   // step 3 done
inline constexpr uint32_t RewriteMetadataSwappedCrashPoint = 124;    // step 4 done
inline constexpr uint32_t RewriteMetadataBackupRemovedCrashPoint = 125;  // metadata.backup removed

// Holds the in-process lock of one datastore's files (keyed by its data file
// path) for its lifetime; waits while another holder has it. Not re-entrant.
class DatastoreFilesLock {
 public:
  explicit DatastoreFilesLock(std::string dataPath);
  ~DatastoreFilesLock();
  DatastoreFilesLock(const DatastoreFilesLock&) = delete;
  DatastoreFilesLock& operator=(const DatastoreFilesLock&) = delete;

 private:
  std::string key_;
};

enum class RewriteRecovery {
  NothingFound,
  // A rewrite that never committed: its ".updated" files were removed.
  Discarded,
  // A committed rewrite: its remaining steps were done.
  Completed,
};

// Swaps in the ".updated" files, which the caller has written and closed
// (closing syncs them). Call with the datastore's DatastoreFilesLock held.
// A failure before step 1 leaves the old pair; after it, recovery finishes the
// job. Failures: the file layer's FilesystemException.
void SwapInUpdatedFiles(const DatastoreFilePaths& paths, QorMisc::Filesystem::IFileFactory& files,
                        const QorMisc::Filesystem::WriteSessionId& session);

// Resolves what an interrupted rewrite left behind (see above). Call with the
// datastore's DatastoreFilesLock held. A committed rewrite whose new files are
// gone cannot be completed: QorCore::DatastoreException code 57
// (QorDatastoreCorrupted), and the files are left for inspection.
RewriteRecovery RecoverInterruptedRewrite(const DatastoreFilePaths& paths, QorMisc::Filesystem::IFileFactory& files,
                                          const QorMisc::Filesystem::WriteSessionId& session,
                                          uint64_t datastoreValue);

// Syncs the directory of `filePath` through the factory, so that entries
// created, renamed or removed in it are durable. Failures: the factory's
// FilesystemException.
void SyncParentDirectory(QorMisc::Filesystem::IFileFactory& files, const std::string& filePath,
                         const QorMisc::Filesystem::WriteSessionId& session);

}  // namespace QorFilesystem
