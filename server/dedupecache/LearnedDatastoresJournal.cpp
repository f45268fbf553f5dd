#include "server/dedupecache/LearnedDatastoresJournal.h"

#include "server/dedupecache/LearnedDatastoreRecord.h"
#include "server/foundation/files/IFile.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"

#include <filesystem>
#include <utility>

namespace QorCore {

namespace {

using QorDataStructs::LearnedDatastoreRecord;
namespace JournalFiles = QorMisc::Filesystem;

const JournalFiles::WriteSessionId JournalNoSession{};

// The offset of the first whole record at or after `size`: a torn record at
// the end is left behind, not continued.
uint64_t JournalRecordBoundary(uint64_t size) {
  return (size + LearnedDatastoreRecord::Size - 1) / LearnedDatastoreRecord::Size * LearnedDatastoreRecord::Size;
}

// The valid records of `file`, in file order.
std::vector<LearnedDatastoresJournal::Entry> JournalEntriesIn(JournalFiles::IFile& file) {
  std::vector<LearnedDatastoresJournal::Entry> entries;
  const uint64_t whole = file.GetSize() / LearnedDatastoreRecord::Size * LearnedDatastoreRecord::Size;
  std::vector<uint8_t> bytes(whole);
  if (whole != 0) file.Read(0, whole, bytes.data(), JournalFiles::FileIoOrigin::Start);
  for (uint64_t offset = 0; offset < whole; offset += LearnedDatastoreRecord::Size) {
    const auto record = LearnedDatastoreRecord::ReadFrom(bytes.data() + offset);
    if (record.IsValid()) entries.push_back(LearnedDatastoresJournal::Entry{record.DatastoreId, record.Generation});
  }
  return entries;
}

// A journal file shared with the syncs that flush it: closed by whoever lets
// it go last.
std::shared_ptr<JournalFiles::IFile> JournalSharedFile(std::unique_ptr<JournalFiles::IFile> file) {
  return std::shared_ptr<JournalFiles::IFile>(file.release(), [](JournalFiles::IFile* released) {
    try {
      released->Close();
    } catch (...) {
      // Every record it holds that a caller relies on was made durable.
    }
    delete released;
  });
}

}  // namespace

LearnedDatastoresJournal::LearnedDatastoresJournal(JournalFiles::IFileFactory& files, std::string path)
    : files_(files),
      path_(std::move(path)),
      syncs_(
          path_, [this] { return written_.load(); },
          [this] {
            std::shared_ptr<JournalFiles::IFile> file;
            {
              std::lock_guard lock(openMutex_);
              file = file_;
            }
            if (file) file->Flush();
          }) {}

LearnedDatastoresJournal::~LearnedDatastoresJournal() = default;

std::vector<LearnedDatastoresJournal::Entry> LearnedDatastoresJournal::Read() {
  std::vector<Entry> entries;
  if (!files_.FileExists(path_, JournalNoSession)) return entries;
  auto file = files_.OpenOrCreateFile(path_, JournalFiles::OpenMode::Read, JournalFiles::CreateMode::OpenExisting,
                                      JournalNoSession);
  entries = JournalEntriesIn(*file);
  file->Close();
  return entries;
}

void LearnedDatastoresJournal::Rewrite(const std::vector<Entry>& entries) {
  std::unique_lock appends(appendMutex_);
  std::lock_guard lock(openMutex_);
  // A failure leaves the journal closed, not off: the next append opens
  // whichever file is in place (the old one holds every record it held,
  // the renamed one those given) or fails and says so, rather than every
  // record of the run being dropped without a word.
  file_.reset();
  end_ = 0;
  if (entries.empty()) {
    files_.RemoveFile(path_, JournalNoSession);
    off_ = false;
    return;
  }
  const std::string temporary = path_ + ".tmp";
  if (!WriteAside(entries, temporary)) {
    off_ = true;
    return;
  }
  // Opening syncs the directory: the rename lasts before records go on.
  files_.Rename(temporary, path_, JournalNoSession);
  off_ = !OpenForAppending();
}

bool LearnedDatastoresJournal::WriteAside(const std::vector<Entry>& entries, const std::string& temporary) {
  bool created = false;
  auto file = files_.OpenOrCreateWithParents(temporary, 0, created, JournalNoSession);
  if (!file->SupportsUnalignedIo()) {
    file->Close();
    files_.RemoveFile(temporary, JournalNoSession);
    return false;
  }
  std::vector<uint8_t> bytes(entries.size() * LearnedDatastoreRecord::Size);
  for (size_t i = 0; i < entries.size(); ++i) {
    LearnedDatastoreRecord::Make(entries[i].DatastoreId, entries[i].Generation)
        .WriteTo(bytes.data() + i * LearnedDatastoreRecord::Size);
  }
  file->Resize(0);
  file->Write(0, bytes.size(), bytes.data(), JournalFiles::FileIoOrigin::Start);
  file->Flush();
  file->Close();
  return true;
}

void LearnedDatastoresJournal::Trim(uint64_t coveredGeneration) {
  // Appends wait from here on, so that the records kept are every record
  // written; each append that holds a mark has written its record already.
  std::unique_lock appends(appendMutex_);
  std::lock_guard lock(openMutex_);
  if (!file_) return;
  std::vector<Entry> kept;
  // Through the open file: it is the journal, and no other open may share it.
  for (const auto& entry : JournalEntriesIn(*file_)) {
    if (entry.Generation > coveredGeneration) kept.push_back(entry);
  }
  if (kept.empty()) {
    // The cache file covers every record: the next append starts a new
    // file (and syncs its name in, which makes this removal last too).
    files_.RemoveFile(path_, JournalNoSession);
    file_.reset();
    end_ = 0;
    return;
  }
  const std::string temporary = path_ + ".tmp";
  try {
    if (!WriteAside(kept, temporary)) return;
    files_.Rename(temporary, path_, JournalNoSession);
  } catch (...) {
    // The file in place still holds every record: appends go on into it.
    try {
      if (files_.FileExists(temporary, JournalNoSession)) files_.RemoveFile(temporary, JournalNoSession);
    } catch (...) {
      // Left aside: the next trim or start overwrites it.
    }
    throw;
  }
  // The open file is no longer the journal: records written into it now
  // would be lost. Should the renamed one fail to open (or its name to
  // sync), the journal stays closed, not off: the next append opens it
  // again, or fails and says so, rather than dropping every record until a
  // restart without a word.
  file_.reset();
  end_ = 0;
  off_ = !OpenForAppending();
}

bool LearnedDatastoresJournal::OpenForAppending() {
  bool created = false;
  auto file = files_.OpenOrCreateWithParents(path_, 0, created, JournalNoSession);
  if (!file->SupportsUnalignedIo()) {
    file->Close();
    if (created) files_.RemoveFile(path_, JournalNoSession);
    return false;
  }
  // The file's name (just created, or just renamed into place) must last
  // as the records synced into it do.
  const std::string directory = std::filesystem::path(path_).parent_path().string();
  files_.SyncDirectory(directory.empty() ? std::string(".") : directory, JournalNoSession);
  end_ = JournalRecordBoundary(file->GetSize());
  file_ = JournalSharedFile(std::move(file));
  return true;
}

uint64_t LearnedDatastoresJournal::Append(const std::vector<uint64_t>& datastoreIds, uint64_t generation) {
  if (datastoreIds.empty()) return 0;
  try {
    std::shared_lock appends(appendMutex_);
    JournalFiles::IFile* file = nullptr;
    {
      std::lock_guard lock(openMutex_);
      if (!file_ && !off_) off_ = !OpenForAppending();
      if (off_) return 0;
      file = file_.get();
    }
    std::vector<uint8_t> bytes(datastoreIds.size() * LearnedDatastoreRecord::Size);
    for (size_t i = 0; i < datastoreIds.size(); ++i) {
      LearnedDatastoreRecord::Make(datastoreIds[i], generation)
          .WriteTo(bytes.data() + i * LearnedDatastoreRecord::Size);
    }
    // Each append has its own place: concurrent appends never overlap, and
    // one that fails leaves a gap that reads as no record.
    const uint64_t offset = end_.fetch_add(bytes.size());
    file->Write(offset, bytes.size(), bytes.data(), JournalFiles::FileIoOrigin::Start);
    return written_.fetch_add(1) + 1;
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::DedupeCacheService, QorLogger::LogSeverity::Error, e,
                      "Failed to record %llu learned datastores in %s: a crash before the next persist of the dedupe "
                      "cache would cost their keys",
                      static_cast<unsigned long long>(datastoreIds.size()), path_);
  }
  return 0;
}

bool LearnedDatastoresJournal::Sync(uint64_t mark) {
  try {
    syncs_.WaitDurable(mark);
    return true;
  } catch (const std::exception& e) {
    // Every sync from the first failure on fails the same way: said once.
    if (!failureLogged_.exchange(true)) {
      QOR_LOG_EXCEPTION(QorLogger::LogService::DedupeCacheService, QorLogger::LogSeverity::Error, e,
                        "Failed to make the learned datastores in %s durable; none is until the service restarts, "
                        "and a crash before then costs the keys learned since the last persist of the dedupe cache",
                        path_);
    }
  }
  return false;
}

bool LearnedDatastoresJournal::Clear(uint64_t lastMark) {
  // Appends count their mark while they hold appendMutex_: none of them is
  // halfway now, and any later one starts a new file.
  std::unique_lock appends(appendMutex_);
  if (written_.load() > lastMark) return false;
  std::lock_guard lock(openMutex_);
  file_.reset();
  end_ = 0;
  files_.RemoveFile(path_, JournalNoSession);
  return true;
}

}  // namespace QorCore
