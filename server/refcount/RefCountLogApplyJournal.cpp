/*
 * Keeps a file per apply that tells recovery how far the apply got; the extension is the state,
 * and a rename followed by a directory sync changes it. An apply runs through BeginApply, the
 * caller's count writes, MarkApplied, the caller's deletion of the logs and RemoveAfterLogs. When
 * the counts stay out or go back, UnmarkApplied and RemoveUnapplied take the record back. List
 * returns what an earlier run left. In memory there is only the directory and a counter for names.
 */
#include "server/refcount/RefCountLogApplyJournal.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFile.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace QorCore {

namespace {

using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorMisc::Filesystem::CreateMode;
using QorMisc::Filesystem::OpenMode;

const QorMisc::Filesystem::WriteSessionId kJournalNoSession{};
constexpr const char* kJournalTemporaryExtension = ".tmp";

// The length is compared first: for a text shorter than the ending the subtraction would wrap
// around and compare would throw.
bool JournalEndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// The directory is built from the member, since the parameter has been moved from by then;
// logsPath_ must stay declared before directory_.
RefCountLogApplyJournal::RefCountLogApplyJournal(std::string logsPath)
    : logsPath_(std::move(logsPath)),
      directory_((std::filesystem::path(logsPath_) / DirectoryName).string()),
      // Names of a new process never meet those an earlier one left.
      next_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {}

std::string RefCountLogApplyJournal::BeginApply(QorMisc::Filesystem::IFileFactory& files,
                                                const RefCountLogApplyRecord& record, std::string* begun) {
  return Write(files, record, RedoExtension, begun);
}

std::string RefCountLogApplyJournal::RecordApplied(QorMisc::Filesystem::IFileFactory& files,
                                                   const RefCountLogApplyRecord& record) {
  return Write(files, record, AppliedExtension);
}

std::string RefCountLogApplyJournal::Write(QorMisc::Filesystem::IFileFactory& files,
                                           const RefCountLogApplyRecord& record, const char* extension,
                                           std::string* named) {
  const std::vector<uint8_t> bytes = record.Encode();
  // The counter keeps names apart when several threads write records for one datastore. Datastore
  // 7 with counter 1000 gives "7-1000.tmp", then "7-1000.redo" or "7-1000.applied".
  const std::string base = (std::filesystem::path(directory_) /
                            (std::to_string(record.DatastoreId) + "-" + std::to_string(next_.fetch_add(1))))
                               .string();
  const std::string temporary = base + kJournalTemporaryExtension;
  const std::string target = base + extension;
  if (named != nullptr) *named = target;
  bool created = false;
  auto file = files.OpenOrCreateWithParents(temporary, bytes.size(), created, kJournalNoSession);
  file->Resize(bytes.size());
  file->Write(0, bytes.size(), bytes.data(), QorMisc::Filesystem::FileIoOrigin::Start);
  // Closing syncs: the content is on disk before the name makes it a record.
  file->Close();
  file.reset();
  files.Rename(temporary, target, kJournalNoSession);
  // Without this sync a crash could lose the new name after the caller has begun to write counts,
  // and nothing would tell that the logs are partly in them.
  files.SyncDirectory(directory_, kJournalNoSession);
  return target;
}

std::string RefCountLogApplyJournal::MarkApplied(QorMisc::Filesystem::IFileFactory& files,
                                                 const std::string& redoPath) {
  std::string applied = AppliedPathOf(redoPath);
  try {
    files.Rename(redoPath, applied, kJournalNoSession);
  } catch (...) {
    // An earlier call renamed it and failed to sync: the rename holds, only
    // the sync is left. Anything else is the rename's failure.
    bool renamedBefore = false;
    try {
      renamedBefore = !files.FileExists(redoPath, kJournalNoSession) && files.FileExists(applied, kJournalNoSession);
    } catch (...) {
    }
    // The inner handler has ended, so this rethrows the rename's exception, also when the checks
    // themselves threw.
    if (!renamedBefore) throw;
  }
  files.SyncDirectory(directory_, kJournalNoSession);
  return applied;
}

void RefCountLogApplyJournal::UnmarkApplied(QorMisc::Filesystem::IFileFactory& files, const std::string& redoPath) {
  const std::string applied = AppliedPathOf(redoPath);
  if (!files.FileExists(applied, kJournalNoSession)) return;
  files.Rename(applied, redoPath, kJournalNoSession);
  files.SyncDirectory(directory_, kJournalNoSession);
}

void RefCountLogApplyJournal::RemoveUnapplied(QorMisc::Filesystem::IFileFactory& files, const std::string& redoPath) {
  const std::string applied = AppliedPathOf(redoPath);
  // The applied name goes first: if the second removal fails, a redo record is left, whose counts
  // can be written again, and not one that gives the logs up for deletion.
  if (files.FileExists(applied, kJournalNoSession)) files.RemoveFile(applied, kJournalNoSession);
  if (files.FileExists(redoPath, kJournalNoSession)) files.RemoveFile(redoPath, kJournalNoSession);
  // Done even when neither name was found, so that a repeated call makes up for a sync that failed
  // after the removals.
  files.SyncDirectory(directory_, kJournalNoSession);
}

// The redo name is checked first: a rename to the applied name that falls between the two checks
// is still seen, while the opposite order could miss both names.
bool RefCountLogApplyJournal::RemovedUnmarked(QorMisc::Filesystem::IFileFactory& files, const std::string& redoPath) {
  return !files.FileExists(redoPath, kJournalNoSession) && !files.FileExists(AppliedPathOf(redoPath), kJournalNoSession);
}

// The path must end in the redo extension, which is cut off by length and not checked:
// "7-1000.redo" loses 5 characters and becomes "7-1000.applied".
std::string RefCountLogApplyJournal::AppliedPathOf(const std::string& redoPath) {
  return redoPath.substr(0, redoPath.size() - std::string(RedoExtension).size()) + AppliedExtension;
}

// The directory is not synced, so after a crash the record may be back and List returns it again.
void RefCountLogApplyJournal::Remove(QorMisc::Filesystem::IFileFactory& files, const std::string& path) {
  files.RemoveFile(path, kJournalNoSession);
}

void RefCountLogApplyJournal::RemoveAfterLogs(QorMisc::Filesystem::IFileFactory& files, const std::string& path,
                                              const std::vector<std::string>& deletedLogs) {
  SyncLogDirectories(files, deletedLogs);
  Remove(files, path);
}

void RefCountLogApplyJournal::SyncLogDirectories(QorMisc::Filesystem::IFileFactory& files,
                                                 const std::vector<std::string>& logs) {
  std::vector<std::string> directories;
  for (const std::string& log : logs) {
    std::string directory = std::filesystem::path(log).parent_path().string();
    // Directories are compared as text: logs "a/1", "a/2" and "b/3" lead to one sync of "a" and
    // one of "b".
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(std::move(directory));
    }
  }
  for (const std::string& directory : directories) files.SyncDirectory(directory, kJournalNoSession);
}

std::vector<RefCountLogApplyJournal::Stored> RefCountLogApplyJournal::List(QorMisc::Filesystem::IFileFactory& files) {
  // Names are gathered before any file is touched, so the removals below do not change the
  // directory while it is being listed.
  std::vector<std::string> names;
  files.ForEachFileOrUnknown(
      directory_, [&names](const std::string& path) { names.push_back(path); },
      // Skipped, a record's logs, whose entries are in the counts (or may
      // be), would be applied again.
      [](const std::string& path, const std::exception& e) {
        if (!JournalEndsWith(path, RedoExtension) && !JournalEndsWith(path, AppliedExtension)) return;
        throw QorMisc::FilesystemException::OfStorage(
            QorMisc::FormatString("Ref-count log apply record %s cannot be told a file: %s", path, e.what()),
            QorMisc::ErrorCodeOf(e));
      },
      kJournalNoSession);
  // The order is that of text: datastore 10 comes before datastore 9, and within a datastore the
  // counters sort by age as long as they have the same number of digits.
  std::sort(names.begin(), names.end());
  std::vector<Stored> stored;
  for (const std::string& path : names) {
    if (JournalEndsWith(path, kJournalTemporaryExtension)) {
      // List must not run while a record is being written in this directory, since it would remove
      // the temporary file before its rename.
      files.RemoveFile(path, kJournalNoSession);
      continue;
    }
    const bool applied = JournalEndsWith(path, AppliedExtension);
    if (!applied && !JournalEndsWith(path, RedoExtension)) continue;
    // A record that cannot be read may name logs that are in the counts
    // already: the failure goes to the caller, which must not apply logs
    // meanwhile. Only bytes that are no record are skipped.
    const uint64_t size = files.GetFileSize(path, kJournalNoSession);
    std::vector<uint8_t> bytes(size);
    auto file = files.OpenOrCreateFile(path, OpenMode::Read, CreateMode::OpenExisting, kJournalNoSession);
    // An empty file is not read; Decode gets a size of 0 and decides.
    if (size != 0) file->Read(0, size, bytes.data(), QorMisc::Filesystem::FileIoOrigin::Start);
    file->Close();
    try {
      stored.push_back(Stored{path, applied, RefCountLogApplyRecord::Decode(bytes.data(), bytes.size())});
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e,
                        "Ref-count log apply record %s cannot be read; it stays for analysis", path);
    }
  }
  return stored;
}

// A comparison of text, so the path must be spelled as the directory is. The separator keeps
// neighbours out: for "logs/applied", 12 characters long, "logs/applied2/x" has a '2' at index 12
// and is refused. The directory itself is not held either, and the length check keeps that index
// within the path.
bool RefCountLogApplyJournal::Holds(const std::string& path) const {
  return path.size() > directory_.size() && path.compare(0, directory_.size(), directory_) == 0 &&
         (path[directory_.size()] == '/' || path[directory_.size()] == '\\');
}

}  // namespace QorCore
