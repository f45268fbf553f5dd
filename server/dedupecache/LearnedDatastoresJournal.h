#pragma once
// The learned-datastores journal of the built-in dedupe cache: which committed
// datastores the cache learned the keys of, and in which generation (one
// LearnedDatastoreRecord each, appended). With the generation that the cache
// file covers (BuiltInDedupeCacheFileHeader::CoveredGeneration) it tells a
// start after a crash which datastores' keys the file lacks: those of the
// records with a later generation.
//
// The file is written through the built-in dedupe cache file factory and kept
// only where that factory writes unaligned bytes (local files); elsewhere the
// journal is off and Append does nothing.
//
// Append writes the records and returns their mark; Sync makes every record
// up to a mark durable (callers append inside the cache's hold and sync after
// it); the file's name is synced into its directory whenever the journal opens
// it for appending. An append whose records a sync that began after the
// append returned has covered needs no sync of its own; while a sync runs,
// the appends it does not cover wait for it, and one sync then serves them all
// (QorMisc::SequencedSync). Neither fails the caller's work: a failure is
// logged, and costs only the restoring of those keys after a crash. A failed
// sync may have dropped records that a later sync would not write, so from
// then on no sync runs and every Sync of a record not durable before fails
// until a restart (logged once, naming the file and the failure). Reading
// skips records whose check fails (a torn tail, or records a failed sync
// dropped).
//
// Trim cuts the journal back, while the service runs, to the records the
// cache file does not cover, so that it does not grow for as long as the
// service runs. Appends wait while it writes the kept records aside and
// renames them over the file; a Sync running meanwhile flushes the file it
// began with (records it covers were copied into the new file, durable
// before the rename). A mark handed out before a trim stays good after it.
//
// Thread safety: Append, Sync, Trim and Clear may run on any number of
// threads at once; Read and Rewrite run alone (start-up).

#include "server/foundation/concurrency/SequencedSync.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace QorMisc::Filesystem {
class IFile;
class IFileFactory;
}  // namespace QorMisc::Filesystem

namespace QorCore {

class LearnedDatastoresJournal {
 public:
  struct Entry {
    uint64_t DatastoreId = 0;
    uint64_t Generation = 0;
    bool operator==(const Entry&) const = default;
  };

  // Nothing is opened yet. `files` must outlive the journal.
  LearnedDatastoresJournal(QorMisc::Filesystem::IFileFactory& files, std::string path);
  ~LearnedDatastoresJournal();
  LearnedDatastoresJournal(const LearnedDatastoresJournal&) = delete;
  LearnedDatastoresJournal& operator=(const LearnedDatastoresJournal&) = delete;

  // The valid records of the file, in file order; none when it is missing.
  // Failures of the file factory throw.
  std::vector<Entry> Read();
  // Replaces the file by one holding exactly `entries` (written aside, made
  // durable, renamed over it, the rename synced) and opens it for appending. No entries remove
  // the file and append to a new one when the first comes. Failures throw
  // and leave the journal closed: the next append opens the file in place,
  // whether the old one or the new one.
  void Rewrite(const std::vector<Entry>& entries);
  // Records that the keys of these datastores were learned in `generation`.
  // Returns the records' mark for Sync; 0 when nothing was written (no ids,
  // the journal off, or a failed write, which is logged).
  uint64_t Append(const std::vector<uint64_t>& datastoreIds, uint64_t generation);
  // Returns once the records up to `mark` are durable: true, or false when
  // a sync failed before they were (the first such failure is logged).
  bool Sync(uint64_t mark);
  // Every record appended so far.
  bool Sync() { return Sync(written_.load()); }
  // The mark of the latest append so far (0 before any).
  uint64_t GetLastMark() const { return written_.load(); }
  // Removes the file, for everything it names is covered, unless an append
  // returned a mark above `lastMark` (taken with GetLastMark before the
  // persist that covers the records): such a record may name keys that
  // persist missed, so the file stays. Returns whether it was removed.
  bool Clear(uint64_t lastMark);
  // Keeps only the records of generations after `coveredGeneration`, the
  // generation a durable cache file covers (which no later file the cache
  // installs covers less of): written aside, made durable, renamed over the
  // file, the rename synced; the file removed when none is kept. Nothing
  // while the journal has no file open. A failure before the rename leaves
  // the file and the journal as they were; one after it leaves the journal
  // closed, and the next append opens the file in place again (syncing its
  // name in). Failures throw.
  void Trim(uint64_t coveredGeneration);
  // Bytes appended to the file open now (0 without one).
  uint64_t GetSize() const { return end_.load(); }

  const std::string& GetPath() const { return path_; }

 private:
  // Opens the file for appending at its end; false when the factory cannot
  // write unaligned bytes (the journal is then off).
  bool OpenForAppending();
  // Writes `entries` into "<path>.tmp" and makes them durable; false when
  // the factory cannot write unaligned bytes (nothing is left then).
  bool WriteAside(const std::vector<Entry>& entries, const std::string& temporary);

  QorMisc::Filesystem::IFileFactory& files_;
  const std::string path_;
  // Shared by appends while they write; exclusive while the file is
  // replaced or removed, so no append writes into a file being left behind.
  std::shared_mutex appendMutex_;
  std::mutex openMutex_;
  // Shared with a sync flushing it: a trim may replace it meanwhile. Closed
  // when the last holder lets it go.
  std::shared_ptr<QorMisc::Filesystem::IFile> file_;
  bool off_ = false;
  std::atomic<uint64_t> end_{0};
  // Appends whose write returned, counted in the order they returned: the
  // marks.
  std::atomic<uint64_t> written_{0};
  std::atomic<bool> failureLogged_{false};
  QorMisc::SequencedSync syncs_;
};

}  // namespace QorCore
