#pragma once
// An in-memory block blob for the plug-in's tests, with the service's rules
// the datastores rely on: uploaded blocks stay uncommitted and invisible
// until a block list names them; a list naming a block that is not there (or
// an empty id) is refused with 400 and changes nothing; a commit replaces
// the content and drops the uncommitted blocks; ranges past the end are
// refused with 416; a missing blob answers 404. A queue of storage failures
// makes the next calls throw. Every reference made by one FakeBlobState
// shares it, so a test counts the references and requests a datastore makes.

#include "plugins/azure/DatastoreBase.h"
#include "plugins/azure/IBlobReference.h"
#include "plugins/azure/storage/StorageException.h"

#include <algorithm>
#include <cstring>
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
  std::map<std::string, std::vector<uint8_t>> data;  // bytes of the uncommitted blocks
  // The committed content, block by block.
  std::vector<std::pair<QorAzureStorage::BlockInfo, std::vector<uint8_t>>> committed;
  bool exists = false;
  // When set, Exists throws it, as a storage that cannot be reached does.
  std::optional<QorAzureStorage::StorageException> existsFailure;
  std::deque<QorAzureStorage::StorageException> failures;
  // Failures of the next block-list commits only, before anything changes.
  std::deque<QorAzureStorage::StorageException> listCommitFailures;
  int referencesMade = 0;
  int uploads = 0;
  std::vector<size_t> uploadSizes;
  std::vector<std::pair<uint64_t, uint64_t>> rangeDownloads;  // offset, length
  int blockListDownloads = 0;
  int blockListCommits = 0;
  // Makes the committed listing show the uncommitted blocks too, as a
  // service that broke its word would.
  bool listUncommittedAsCommitted = false;
  // From this upload on (1-based, as `uploads` counts), every UploadBlock
  // throws `uploadFailure`; 0: none.
  int failUploadsFrom = 0;
  QorAzureStorage::StorageException uploadFailure{403, "AuthorizationFailure", "denied"};

  void ThrowNextFailure() {
    if (failures.empty()) return;
    auto failure = failures.front();
    failures.pop_front();
    throw failure;
  }
  std::vector<uint8_t> Content() const {
    std::vector<uint8_t> content;
    for (const auto& [info, bytes] : committed) content.insert(content.end(), bytes.begin(), bytes.end());
    return content;
  }
  std::vector<std::string> CommittedIds() const {
    std::vector<std::string> ids;
    for (const auto& [info, bytes] : committed) ids.push_back(info.Id);
    return ids;
  }
};

class FakeBlobReference : public QorAzure::IBlobReference {
 public:
  explicit FakeBlobReference(std::shared_ptr<FakeBlobState> state) : state_(std::move(state)) {}
  const std::string& GetName() const override { return state_->name; }
  bool Exists() override {
    std::lock_guard lock(state_->mutex);
    if (state_->existsFailure) throw *state_->existsFailure;
    return state_->exists;
  }
  std::vector<QorAzureStorage::BlockInfo> DownloadBlockList(QorAzureStorage::BlockListFilter filter) override {
    std::lock_guard lock(state_->mutex);
    ++state_->blockListDownloads;
    state_->ThrowNextFailure();
    if (state_->blocks.empty() && !state_->exists) throw NotFound();
    std::vector<QorAzureStorage::BlockInfo> list;
    if (filter != QorAzureStorage::BlockListFilter::Uncommitted) {
      for (const auto& [info, bytes] : state_->committed) list.push_back(info);
    }
    if (filter != QorAzureStorage::BlockListFilter::Committed || state_->listUncommittedAsCommitted) {
      list.insert(list.end(), state_->blocks.begin(), state_->blocks.end());
    }
    return list;
  }
  std::vector<QorAzureStorage::BlockInfo> DownloadBlockList() override {
    return DownloadBlockList(QorAzureStorage::BlockListFilter::Committed);
  }
  void UploadBlockList(const std::vector<QorAzureStorage::BlockListItem>& items) override {
    std::lock_guard lock(state_->mutex);
    state_->ThrowNextFailure();
    if (!state_->listCommitFailures.empty()) {
      auto failure = state_->listCommitFailures.front();
      state_->listCommitFailures.pop_front();
      throw failure;
    }
    std::vector<std::pair<QorAzureStorage::BlockInfo, std::vector<uint8_t>>> content;
    for (const auto& item : items) {
      const std::vector<uint8_t>* bytes = nullptr;
      const bool uncommittedFirst = item.Mode != QorAzureStorage::BlockMode::Committed;
      const auto pending = state_->data.find(item.Id);
      if (uncommittedFirst && pending != state_->data.end()) bytes = &pending->second;
      if (bytes == nullptr && item.Mode != QorAzureStorage::BlockMode::Uncommitted) {
        for (const auto& [info, committedBytes] : state_->committed) {
          if (info.Id == item.Id) bytes = &committedBytes;
        }
      }
      if (item.Id.empty() || bytes == nullptr) {
        throw QorAzureStorage::StorageException(400, "InvalidBlockList", "The specified block list is invalid.");
      }
      content.push_back({{item.Id, bytes->size(), true}, *bytes});
    }
    state_->committed = std::move(content);
    state_->blocks.clear();
    state_->data.clear();
    state_->exists = true;
    ++state_->blockListCommits;
  }
  void UploadBlock(const std::string& id, std::span<const uint8_t> bytes, const std::string&) override {
    std::lock_guard lock(state_->mutex);
    ++state_->uploads;
    state_->ThrowNextFailure();
    if (state_->failUploadsFrom > 0 && state_->uploads >= state_->failUploadsFrom) throw state_->uploadFailure;
    std::erase_if(state_->blocks, [&](const QorAzureStorage::BlockInfo& block) { return block.Id == id; });
    state_->blocks.push_back({id, bytes.size(), false});
    state_->uploadSizes.push_back(bytes.size());
    state_->data[id].assign(bytes.begin(), bytes.end());
  }
  void DownloadRange(uint64_t offset, std::span<uint8_t> target) override {
    std::lock_guard lock(state_->mutex);
    state_->rangeDownloads.push_back({offset, target.size()});
    state_->ThrowNextFailure();
    if (!state_->exists) throw NotFound();
    const std::vector<uint8_t> content = state_->Content();
    if (offset + target.size() > content.size()) {
      throw QorAzureStorage::StorageException(416, "InvalidRange", "The range specified is invalid.");
    }
    std::memcpy(target.data(), content.data() + offset, target.size());
  }
  void Delete() override {
    std::lock_guard lock(state_->mutex);
    state_->ThrowNextFailure();
    if (!state_->exists) throw NotFound();
    state_->exists = false;
    state_->committed.clear();
    state_->blocks.clear();
    state_->data.clear();
  }
  uint64_t GetSize() override {
    std::lock_guard lock(state_->mutex);
    state_->ThrowNextFailure();
    if (!state_->exists) throw NotFound();
    return state_->Content().size();
  }
  std::time_t GetLastModified() override {
    std::lock_guard lock(state_->mutex);
    state_->ThrowNextFailure();
    return 1700000000;
  }

 private:
  static QorAzureStorage::StorageException NotFound() {
    return QorAzureStorage::StorageException(404, "BlobNotFound", "The specified blob does not exist.");
  }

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
