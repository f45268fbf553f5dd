/*
 * Turns a failed sync into a stored record and, for later flushes, back into a new exception.
 * KeyOf builds the string the other calls take; Record reduces an exception to text, errno and
 * code, from which FailureOf rebuilds one naming the caller's file. The map needs mutex_, while
 * count_ mirrors its size so Empty can answer without locking.
 */
#include "server/simplefiles/service/SimpleFileSyncFailures.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

namespace QorCore {

std::string SimpleFileSyncFailures::KeyOf(Store store, QorMisc::Filesystem::IFile& file) {
  const std::string prefix = std::to_string(static_cast<uint32_t>(store));
  if (file.GetStorageType() == QorMisc::Filesystem::FileStorageType::Local) {
    try {
      return prefix + "#" + std::to_string(file.GetFileId());
    } catch (const std::exception&) {
      // No id to be had (the file could not be asked): its path will do.
    }
  }
  // The separator differs from the id form, so in store 1 id 42 ("1#42") never equals a path key
  // ("1:42").
  return prefix + ":" + file.GetPath();
}

void SimpleFileSyncFailures::Record(const std::string& key, const std::exception_ptr& failure) {
  FirstFailure first;
  first.Text = "an unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const QorMisc::FilesystemException& e) {
    first.Text = e.what();
    first.SystemError = e.GetSystemError();
    first.Code = e.GetErrorCode();
  } catch (const std::exception& e) {
    first.Text = e.what();
  } catch (...) {
  }
  // Without a newline, find gives npos and the whole text stays.
  first.Text = first.Text.substr(0, first.Text.find('\n'));
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing entry alone, so a repeat failure changes neither map nor count.
  if (failures_.try_emplace(key, std::move(first)).second) count_.store(failures_.size(), std::memory_order_release);
}

std::exception_ptr SimpleFileSyncFailures::FailureOf(const std::string& key, const std::string& name) const {
  if (Empty()) return nullptr;
  FirstFailure first;
  {
    std::lock_guard lock(mutex_);
    const auto found = failures_.find(key);
    if (found == failures_.end()) return nullptr;
    // Copied out so that formatting runs without the lock.
    first = found->second;
  }
  const std::string message = QorMisc::FormatString(
      "Simple file %s cannot be made durable until it is deleted or the service restarts: an earlier sync of it "
      "failed (%s)",
      name, first.Text);
  // Zero means no errno was recorded, so the stored code decides instead.
  if (first.SystemError != 0) {
    return std::make_exception_ptr(QorMisc::FilesystemException(message, first.SystemError));
  }
  return std::make_exception_ptr(QorMisc::FilesystemException::OfStorage(message, first.Code));
}

void SimpleFileSyncFailures::Forget(const std::string& key) {
  if (Empty()) return;
  std::lock_guard lock(mutex_);
  if (failures_.erase(key) != 0) count_.store(failures_.size(), std::memory_order_release);
}

}  // namespace QorCore
