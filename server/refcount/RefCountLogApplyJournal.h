#pragma once
// The durable records of ref-count log applies (RefCountLogApplyRecord), so
// that the entries of a log reach the counts exactly once, whatever crash
// comes between writing the counts and deleting the log. One file per apply
// of logs to one datastore, in "<logs path>/applied":
//   "<datastore id>-<n>.redo": written before the first count; the counts
//       may be written partly: recovery writes them all again (they are
//       absolute) and then treats the logs as applied;
//   "<datastore id>-<n>.applied": the counts are written and synced; the logs
//       named are applied and only wait to be deleted. Written as such at
//       once (RecordApplied, no counts) by an instance that took this one's
//       logs over and applied some it could not delete.
// A record is written as "<name>.tmp", synced, renamed, and the directory
// synced; a ".tmp" left by a crash was never a record and is removed.
//
// Thread safety: calls for different records may run at once. Failures: the
// file factory's exceptions (List's too: a record it cannot read, or whose
// entry the listing cannot tell a file, stops it); List logs and skips a
// record whose bytes are no record.

#include "server/foundation/files/IFileFactory.h"
#include "server/refcount/RefCountLogApplyRecord.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace QorCore {

class RefCountLogApplyJournal {
 public:
  static constexpr const char* DirectoryName = "applied";
  static constexpr const char* RedoExtension = ".redo";
  static constexpr const char* AppliedExtension = ".applied";

  explicit RefCountLogApplyJournal(std::string logsPath);

  // Durable before it returns; returns the record's path. `begun`, when
  // given, gets that path before anything is written: after a failure the
  // record may be there all the same (renamed, its directory not synced), and
  // the caller removes it before it writes any counts of the datastore.
  std::string BeginApply(QorMisc::Filesystem::IFileFactory& files, const RefCountLogApplyRecord& record,
                         std::string* begun = nullptr);
  // The counts of a ".redo" record are written and synced: renamed to
  // ".applied", durably. Returns the new path. A retry after the rename went
  // through but the sync did not finds the ".applied" record (and no
  // ".redo") and only syncs again.
  std::string MarkApplied(QorMisc::Filesystem::IFileFactory& files, const std::string& redoPath);
  // Before the counts of a ".redo" record go back after its MarkApplied
  // failed: a rename that went through (its sync did not) is undone, and
  // the directory synced, so that no crash leaves the ".applied" name beside
  // the old counts (a start would delete the logs unapplied). Nothing to do
  // when there is no ".applied" name. The file factory's failures propagate:
  // then the record may carry either name.
  void UnmarkApplied(QorMisc::Filesystem::IFileFactory& files, const std::string& redoPath);
  // A record written as ".applied" at once, durably; returns its path. For
  // logs whose entries are in the counts and synced, but which could not be
  // deleted, when nothing was recorded before the counts were written (a
  // peer's logs taken over): the counts are not used.
  std::string RecordApplied(QorMisc::Filesystem::IFileFactory& files, const RefCountLogApplyRecord& record);
  // Whether a ".redo" record is gone without having been marked applied:
  // neither it nor its ".applied" name exists. Only an instance that took
  // this one's logs over removes such a record; it applies the logs as
  // deltas. The file factory's failures propagate.
  bool RemovedUnmarked(QorMisc::Filesystem::IFileFactory& files, const std::string& redoPath);
  void Remove(QorMisc::Filesystem::IFileFactory& files, const std::string& path);
  // Removes a ".redo" record whose counts are not in the datastore (never
  // written, or put back), durably: also under its ".applied" name, which a
  // MarkApplied that failed in its sync may have given it and which would
  // have a start delete the record's logs unapplied. Nothing there is fine.
  void RemoveUnapplied(QorMisc::Filesystem::IFileFactory& files, const std::string& redoPath);
  // Removes an ".applied" record once the caller deleted its logs: their
  // directories are synced first, so that no crash can keep the deletion of
  // the record and bring back a log it marked applied.
  void RemoveAfterLogs(QorMisc::Filesystem::IFileFactory& files, const std::string& path,
                       const std::vector<std::string>& deletedLogs);
  // Syncs each directory of the deleted `logs` once, so that their deletion
  // is durable.
  void SyncLogDirectories(QorMisc::Filesystem::IFileFactory& files, const std::vector<std::string>& logs);

  struct Stored {
    std::string Path;
    bool Applied = false;
    RefCountLogApplyRecord Record;
  };
  // Every record, oldest name first within a datastore; removes ".tmp" files.
  std::vector<Stored> List(QorMisc::Filesystem::IFileFactory& files);

  const std::string& Directory() const { return directory_; }
  // Whether the path lies in the journal's directory.
  bool Holds(const std::string& path) const;

 private:
  std::string Write(QorMisc::Filesystem::IFileFactory& files, const RefCountLogApplyRecord& record,
                    const char* extension, std::string* named = nullptr);
  // The name a ".redo" record has once marked applied.
  static std::string AppliedPathOf(const std::string& redoPath);

  const std::string logsPath_;
  const std::string directory_;
  std::atomic<uint64_t> next_;
};

}  // namespace QorCore
