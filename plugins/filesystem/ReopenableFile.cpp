/*
 * Keeps a file usable through a pointer-like object while a shared limit may close it between
 * calls. Each arrow call builds a Use, which pins the state, reopens the file if needed and unpins
 * when the expression ends. The state reports to the limit, whose sweeps pass over a file that is
 * pinned or whose mutex is taken.
 */
#include "plugins/filesystem/ReopenableFile.h"

#include "server/foundation/logging/LogWriter.h"

namespace QorFilesystem {

using QorMisc::Filesystem::CreateMode;
using QorMisc::Filesystem::IFile;
using QorMisc::Filesystem::OpenMode;

ReopenableFile::State::State(std::shared_ptr<QorMisc::Filesystem::IFileFactory> files, std::string path,
                             const QorMisc::Filesystem::WriteSessionId& session, std::unique_ptr<IFile> opened,
                             std::shared_ptr<OpenFileLimit> limit)
    : files_(std::move(files)),
      path_(std::move(path)),
      session_(session),
      limit_(std::move(limit)),
      file_(std::move(opened)) {}

ReopenableFile::State::~State() {
  // The file's own destructor closes it and logs a failure.
  file_.reset();
  if (limit_) limit_->Closed(*this);
}

IFile* ReopenableFile::State::Pin() {
  bool reopened = false;
  IFile* file = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Checked before reopening, so a fresh descriptor cannot hide the lost bytes.
    if (lost_) std::rethrow_exception(lost_);
    if (!file_) {
      file_ = files_->OpenOrCreateFile(path_, OpenMode::ReadWrite, CreateMode::OpenExisting, session_);
      reopened = true;
    }
    // Raised before the mutex is released, so the next idle close sees the pin and leaves the file
    // open.
    pins_.fetch_add(1, std::memory_order_acq_rel);
    file = file_.get();
  }
  MarkUsed();
  if (reopened && limit_) {
    try {
      limit_->Opened(shared_from_this());
    } catch (...) {
      // A throw here leaves the Use unconstructed and its destructor never runs, so the pin is
      // given back by hand.
      Unpin();
      throw;
    }
  }
  return file;
}

void ReopenableFile::State::CloseIfIdle() noexcept {
  // Only tries the mutex, so a sweep never waits for a file that is just being opened.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !file_ || pins_.load(std::memory_order_acquire) > 0) return;
  try {
    file_->Close();
  } catch (const std::exception& e) {
    lost_ = std::current_exception();
    QOR_LOG_EXCEPTION(QorLogger::LogService::DataWritingService, QorLogger::LogSeverity::Error, e,
                      "Failed to close idle file %s; its datastore cannot be committed", path_);
  } catch (...) {
    lost_ = std::current_exception();
  }
  // A failed close kept the descriptor; the destructor releases it.
  file_.reset();
  // Under the mutex: a use that opens the file again counts it afresh only
  // after this.
  if (limit_) limit_->Closed(*this);
}

bool ReopenableFile::State::IsOpen() {
  std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

// The state is borrowed by raw pointer: the ReopenableFile must be non-empty and keep it until the
// expression ends.
ReopenableFile::Use::Use(const std::shared_ptr<State>& state) : state_(state.get()), file_(state->Pin()) {}

ReopenableFile::Use::~Use() { state_->Unpin(); }

ReopenableFile::ReopenableFile(std::shared_ptr<QorMisc::Filesystem::IFileFactory> files, std::string path,
                               const QorMisc::Filesystem::WriteSessionId& session, std::unique_ptr<IFile> opened,
                               std::shared_ptr<OpenFileLimit> limit)
    : state_(std::make_shared<State>(std::move(files), std::move(path), session, std::move(opened), limit)) {
  // Done here because no shared pointer to the state exists inside its own constructor.
  if (limit) limit->Opened(state_);
}

ReopenableFile::Use ReopenableFile::operator->() const { return Use(state_); }

bool ReopenableFile::IsOpen() const { return state_ && state_->IsOpen(); }

}  // namespace QorFilesystem
