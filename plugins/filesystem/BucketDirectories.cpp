#include "plugins/filesystem/BucketDirectories.h"

#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/concurrency/ThreadPool.h"

#include <exception>
#include <filesystem>
#include <vector>

namespace QorFilesystem {

BucketDirectories::BucketDirectories(std::shared_ptr<QorMisc::Filesystem::IFileFactory> files)
    : files_(std::move(files)) {}

BucketDirectories::~BucketDirectories() {
  std::unique_lock lock(mutex_);
  ending_ = true;
  settled_.wait(lock, [this] { return preparing_ == 0; });
}

void BucketDirectories::Prepare(const std::string& directory) {
  QorMisc::Concurrency::ThreadPool* pool = QorMisc::Concurrency::FindGlobalThreadPool();
  if (pool == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    if (ending_ || states_.count(directory) != 0) return;
    ++preparing_;
  }
  auto done = [this] {
    // Notified under the mutex: once it is released the destructor may go on.
    std::lock_guard lock(mutex_);
    --preparing_;
    settled_.notify_all();
  };
  try {
    pool->Post([this, directory, done] {
      bool skip = false;
      {
        std::lock_guard lock(mutex_);
        skip = ending_;
      }
      if (!skip) {
        try {
          EnsureDurable(directory, QorMisc::Filesystem::WriteSessionId{});
        } catch (...) {
          // Left unknown: the datastore that needs it tries again.
        }
      }
      done();
    });
  } catch (...) {
    done();
  }
}

void BucketDirectories::Seed(const std::string& root) {
  const QorMisc::Filesystem::WriteSessionId none{};
  std::vector<std::string> found;
  files_->ForEachFile(
      root, "", [&found](const std::string& path) { found.push_back(path); }, none, false, true, false);
  // A directory left by a process that stopped before syncing its parent is
  // on its way to the disk, not on it: one sync of the root covers them all.
  files_->SyncDirectory(root, none);
  std::lock_guard lock(mutex_);
  for (std::string& path : found) states_[std::move(path)] = State::Durable;
}

bool BucketDirectories::IsKnownDurable(const std::string& directory) const {
  std::lock_guard lock(mutex_);
  const auto it = states_.find(directory);
  return it != states_.end() && it->second == State::Durable;
}

void BucketDirectories::EnsureDurable(const std::string& directory,
                                      const QorMisc::Filesystem::WriteSessionId& session) {
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto it = states_.find(directory);
      if (it == states_.end()) {
        states_.emplace(directory, State::InProgress);
        break;
      }
      if (it->second == State::Durable) return;
      // Another thread is on it: its sync of the parent is what this caller
      // needs too, and until it ends the name may still be lost.
      settled_.wait(lock);
    }
  }
  try {
    if (files_->DirectoryExists(directory, session)) {
      files_->SyncDirectory(std::filesystem::path(directory).parent_path().string(), session);
    } else {
      files_->MakeSurePathExist(directory, session);
    }
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      states_.erase(directory);
    }
    settled_.notify_all();
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    states_[directory] = State::Durable;
  }
  settled_.notify_all();
}

}  // namespace QorFilesystem
