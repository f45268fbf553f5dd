#pragma once
// An in-memory blob for the plug-in's tests: uncommitted and committed
// blocks, and a queue of storage failures the next calls throw. Every
// reference made by one FakeBlob shares its state, so a test counts the
// references a datastore makes.

#include "plugins/azure/DatastoreBase.h"
#include "plugins/azure/IBlobReference.h"
#include "plugins/azure/storage/StorageException.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace QorTest {

struct FakeBlobState {
  std::mutex mutex;
  std::string name;
  std::vector<QorAzureStorage::BlockInfo> blocks;  // uncommitted, in upload order
  std::map<std::string, std::vector<uint8_t>> data;
  bool exists = false;
  std::deque<QorAzureStorage::StorageException> failures;
  int referencesMade = 0;
  int uploads = 0;
  std::vector<size_t> uploadSizes;

  void ThrowNextFailure() {
    if (failures.empty()) return;
    auto failure = failures.front();
    failures.pop_front();
    throw failure;
  }
};

class FakeBlobReference : public QorAzure::IBlobReference {
 public:
  explicit FakeBlobReference(std::shared_ptr<FakeBlobState> state) : state_(std::move(state)) {}
  const std::string& GetName() const override { return state_->name; }
  bool Exists() override {
    std::lock_guard lock(state_->mutex);
    return state_->exists;
  }
  std::vector<QorAzureStorage::BlockInfo> DownloadBlockList(QorAzureStorage::BlockListFilter) override {
    std::lock_guard lock(state_->mutex);
    state_->ThrowNextFailure();
    if (state_->blocks.empty() && !state_->exists) {
      throw QorAzureStorage::StorageException(404, "BlobNotFound", "The specified blob does not exist.");
    }
    return state_->blocks;
  }
  std::vector<QorAzureStorage::BlockInfo> DownloadBlockList() override {
    return DownloadBlockList(QorAzureStorage::BlockListFilter::Committed);
  }
  void UploadBlockList(const std::vector<QorAzureStorage::BlockListItem>&) override {
    std::lock_guard lock(state_->mutex);
    state_->ThrowNextFailure();
    state_->exists = true;
  }
  void UploadBlock(const std::string& id, std::span<const uint8_t> bytes, const std::string&) override {
    std::lock_guard lock(state_->mutex);
    ++state_->uploads;
    state_->ThrowNextFailure();
    state_->blocks.push_back({id, bytes.size(), false});
    state_->uploadSizes.push_back(bytes.size());
    state_->data[id].assign(bytes.begin(), bytes.end());
  }
  void DownloadRange(uint64_t, std::span<uint8_t>) override {
    std::lock_guard lock(state_->mutex);
    state_->ThrowNextFailure();
  }
  void Delete() override {
    std::lock_guard lock(state_->mutex);
    state_->ThrowNextFailure();
    state_->exists = false;
  }
  uint64_t GetSize() override {
    std::lock_guard lock(state_->mutex);
    state_->ThrowNextFailure();
    return 0;
  }
  std::time_t GetLastModified() override {
    std::lock_guard lock(state_->mutex);
    state_->ThrowNextFailure();
    return 1700000000;
  }

 private:
  std::shared_ptr<FakeBlobState> state_;
};

inline QorAzure::BlobReferenceFactory FakeBlobFactory(const std::shared_ptr<FakeBlobState>& state) {
  return [state] {
    {
      std::lock_guard lock(state->mutex);
      ++state->referencesMade;
    }
    return std::make_unique<FakeBlobReference>(state);
  };
}

}  // namespace QorTest
