#include "server/simplefiles/service/SyncCheckedFile.h"

#include "server/foundation/logging/LogWriter.h"

#include <utility>

namespace QorCore {

SyncCheckedFile::SyncCheckedFile(std::unique_ptr<QorMisc::Filesystem::IFile> inner, std::string name, SimpleFileSyncFailures::Store store,
                                 std::shared_ptr<SimpleFileSyncFailures> failures)
    : inner_(std::move(inner)), name_(std::move(name)), store_(store), failures_(std::move(failures)) {}

SyncCheckedFile::~SyncCheckedFile() {
  try {
    Close();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::SimpleFileService, QorLogger::LogSeverity::Error, e,
                      "Failed to close simple file %s", name_);
  }
}

void SyncCheckedFile::MarkLocked(const std::exception_ptr& failure) {
  if (!failed_) failed_ = failure;
  if (key_.empty()) key_ = SimpleFileSyncFailures::KeyOf(store_, *inner_);
  failures_->Record(key_, failure);
}

std::exception_ptr SyncCheckedFile::FailureLocked() {
  if (failed_) {
    // Worded as every other handle of the file words it.
    const auto marked = failures_->FailureOf(key_, name_);
    return marked ? marked : failed_;
  }
  if (failures_->Empty()) return nullptr;
  if (key_.empty()) key_ = SimpleFileSyncFailures::KeyOf(store_, *inner_);
  return failures_->FailureOf(key_, name_);
}

void SyncCheckedFile::SyncLocked() {
  // Writes ended before the sync begins are covered by it.
  const uint64_t covered = writes_.load();
  try {
    inner_->Flush();
  } catch (...) {
    MarkLocked(std::current_exception());
    throw;
  }
  synced_ = covered;
}

template <typename Call>
auto SyncCheckedFile::SyncedCall(Call&& call) {
  std::lock_guard lock(syncMutex_);
  if (UnsyncedLocked()) SyncLocked();
  try {
    return call();
  } catch (...) {
    // A write came in since: the file may have synced it first, and failed
    // there.
    if (UnsyncedLocked()) MarkLocked(std::current_exception());
    throw;
  }
}

uint64_t SyncCheckedFile::GetSize() {
  return SyncedCall([&] { return inner_->GetSize(); });
}

uint64_t SyncCheckedFile::Read(uint64_t offset, uint64_t length, void* buffer, QorMisc::Filesystem::FileIoOrigin origin) {
  return SyncedCall([&] { return inner_->Read(offset, length, buffer, origin); });
}

void SyncCheckedFile::Write(uint64_t offset, uint64_t length, const void* source, QorMisc::Filesystem::FileIoOrigin origin) {
  try {
    inner_->Write(offset, length, source, origin);
  } catch (...) {
    writes_.fetch_add(1);
    throw;
  }
  writes_.fetch_add(1);
}

void SyncCheckedFile::Flush() {
  std::lock_guard lock(syncMutex_);
  if (const auto failure = FailureLocked()) std::rethrow_exception(failure);
  SyncLocked();
  // Another handle's sync of the file that failed while this one ran may
  // have taken the error this one no longer saw: this one proves nothing.
  if (const auto failure = FailureLocked()) std::rethrow_exception(failure);
}

void SyncCheckedFile::Close() {
  std::lock_guard lock(syncMutex_);
  if (closed_) return;
  std::exception_ptr failure;
  if (UnsyncedLocked()) {
    try {
      SyncLocked();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // A sync of the file that failed earlier may have dropped writes that this
  // close's sync, succeeding, does not bring back: the close is no proof
  // either, as no later flush is.
  if (!failure) failure = FailureLocked();
  try {
    inner_->Close();
  } catch (...) {
    MarkLocked(std::current_exception());
    throw;
  }
  closed_ = true;
  if (failure) std::rethrow_exception(failure);
}

void SyncCheckedFile::Resize(uint64_t newSize) {
  SyncedCall([&] { inner_->Resize(newSize); });
}

void SyncCheckedFile::CopyTo(QorMisc::Filesystem::IFile& target) {
  SyncedCall([&] { inner_->CopyTo(target); });
}

}  // namespace QorCore
