#pragma once
// A file of an active datastore that an OpenFileLimit may close while nobody
// uses it; the next use opens it again (read-write, the file must exist).
// Used like the owning pointer it replaces: `file->Write(...)` opens the file
// when it is closed and keeps it from being closed until the end of the full
// expression. Without a limit the file simply stays open.
//
// Durability: closing a written file syncs it (the local file's close), so a
// file closed for idleness holds every byte written before. A close whose
// sync fails may have lost bytes that a later sync on a new descriptor would
// no longer report: the file then fails for good, every later use throws that
// failure (the datastore's commit fails instead of claiming the bytes).
//
// As with the pointer, `->Close()` closes the file and reset drops it (a
// final close whose failure is logged), leaving the object empty; the limit
// counts the file open until then. Two uses may be alive in one expression.
//
// Thread safety: the object itself is used by one owner at a time (the
// datastore, under its mutex); the limit's sweeps from other threads are
// safe against its uses. A use holds no lock during the call on the file,
// only a pin; opening and closing run under the file's own mutex.

#include "plugins/filesystem/OpenFileLimit.h"
#include "server/foundation/files/IFileFactory.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace QorFilesystem {

class ReopenableFile {
 private:
  class State;

 public:
  // The file pinned open for one use.
  class Use {
   public:
    explicit Use(const std::shared_ptr<State>& state);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    QorMisc::Filesystem::IFile* operator->() const { return file_; }

   private:
    State* state_;
    QorMisc::Filesystem::IFile* file_;
  };

  ReopenableFile() = default;
  // Takes over `opened`, a file at `path` opened through `files`; with a
  // `limit` it counts there as open (and may close others).
  ReopenableFile(std::shared_ptr<QorMisc::Filesystem::IFileFactory> files, std::string path,
                 const QorMisc::Filesystem::WriteSessionId& session, std::unique_ptr<QorMisc::Filesystem::IFile> opened,
                 std::shared_ptr<OpenFileLimit> limit);
  ReopenableFile(ReopenableFile&&) noexcept = default;
  ReopenableFile& operator=(ReopenableFile&&) noexcept = default;
  ~ReopenableFile() = default;

  // Opens the file when it is closed (FilesystemException when that fails,
  // or the kept failure of an idle close).
  Use operator->() const;
  explicit operator bool() const { return state_ != nullptr; }
  void reset() { state_.reset(); }

  // Whether a descriptor is held now (tests and diagnostics).
  bool IsOpen() const;

 private:
  class State final : public OpenFileLimit::Entry, public std::enable_shared_from_this<State> {
   public:
    State(std::shared_ptr<QorMisc::Filesystem::IFileFactory> files, std::string path,
          const QorMisc::Filesystem::WriteSessionId& session, std::unique_ptr<QorMisc::Filesystem::IFile> opened,
          std::shared_ptr<OpenFileLimit> limit);
    ~State() override;

    // Pins the file open, opening it when needed; returns it.
    QorMisc::Filesystem::IFile* Pin();
    void Unpin() { pins_.fetch_sub(1, std::memory_order_acq_rel); }
    void CloseIfIdle() noexcept override;
    bool IsOpen();

   private:
    const std::shared_ptr<QorMisc::Filesystem::IFileFactory> files_;
    const std::string path_;
    const QorMisc::Filesystem::WriteSessionId session_;
    const std::shared_ptr<OpenFileLimit> limit_;
    std::mutex mutex_;
    // Null while closed; guarded by the mutex.
    std::unique_ptr<QorMisc::Filesystem::IFile> file_;
    // Raised under the mutex, lowered without it.
    std::atomic<int> pins_{0};
    // The failed sync of an idle close; under the mutex.
    std::exception_ptr lost_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace QorFilesystem
