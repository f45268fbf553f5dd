#pragma once
// Which directories of one file factory have had their entries synced since
// when: the simple file service makes a file's name durable through it at
// the file's first flush (or close), and files whose names were made before
// one sync of their directory began share that sync.
//
// Stamps order entry changes and syncs: a caller takes a stamp after the
// change of a name returned (a create, a rename, or an open of a name that
// an earlier process may have left unsynced), and MakeDurable with that stamp
// syncs the directory unless a sync of it that began after the stamp was
// taken has returned already.
//
// What a sync covered is kept for at most kRemembered directories: past
// that the record starts over, which costs a later call a sync it could
// have skipped, never a name left unsynced.
//
// Thread safety: every call may be made from any thread at once. No lock is
// held across a sync; two callers may sync one directory at the same time.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace QorMisc::Filesystem {
class IFileFactory;
}  // namespace QorMisc::Filesystem

namespace QorCore {

class DirectoryEntrySyncs {
 public:
  static constexpr size_t kRemembered = 4096;

  explicit DirectoryEntrySyncs(QorMisc::Filesystem::IFileFactory& files) : files_(files) {}

  // A stamp, never 0, later than every stamp and every sync start before.
  uint64_t Stamp();
  // Returns once the entries of `directory` changed before `stamp` was taken
  // are durable. A failed sync throws the factory's failure and records
  // nothing.
  void MakeDurable(const std::string& directory, uint64_t stamp);

 private:
  QorMisc::Filesystem::IFileFactory& files_;
  std::mutex mutex_;
  uint64_t clock_ = 0;
  // Per directory: the stamp taken when the latest sync of it that returned
  // began; it covers every stamp below it.
  std::unordered_map<std::string, uint64_t> syncedBefore_;
};

}  // namespace QorCore
