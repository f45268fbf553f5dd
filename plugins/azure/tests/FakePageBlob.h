#pragma once
// An in-memory page blob for the page-blob file tests, with the service's
// rules the file relies on: pages only inside the blob's length (416
// otherwise), resizes that keep or cut the content, metadata replaced as a
// whole, a missing blob answering 404. Every reference made from one
// FakePageBlobState shares it; the calls are recorded as short texts
// ("download 512 512", "upload 0 512", "resize 1536", "metadata size=100"),
// and queued failures make the next call of a named kind throw (or a later
// one: FailAfter lets calls of that kind pass first).

#include "plugins/azure/IPageBlobReference.h"
#include "plugins/azure/storage/StorageException.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace QorTest {

struct FakePageBlobState {
  std::mutex mutex;
  bool exists = true;
  std::vector<uint8_t> content;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> calls;
  // Kind ("download", "upload", "resize", "metadata", "attributes") -> what
  // its next calls do: nothing passes, a failure is thrown.
  std::map<std::string, std::deque<std::optional<QorAzureStorage::StorageException>>> failures;

  void Fail(const std::string& kind, QorAzureStorage::StorageException failure) { FailAfter(kind, 0, failure); }
  // Lets `passing` more calls of that kind through, then throws on the next.
  void FailAfter(const std::string& kind, int passing, QorAzureStorage::StorageException failure) {
    std::lock_guard lock(mutex);
    for (int i = 0; i < passing; ++i) failures[kind].push_back(std::nullopt);
    failures[kind].push_back(std::move(failure));
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

class FakePageBlobReference : public QorAzure::Filesystem::IPageBlobReference {
 public:
  explicit FakePageBlobReference(std::shared_ptr<FakePageBlobState> state) : state_(std::move(state)) {}

  const std::string& GetContainerName() const override { return container_; }
  const std::string& GetName() const override { return name_; }
  bool Exists() override {
    std::lock_guard lock(state_->mutex);
    return state_->exists;
  }
  QorAzureStorage::BlobProperties DownloadAttributes() override {
    std::lock_guard lock(state_->mutex);
    Enter("attributes", "attributes");
    QorAzureStorage::BlobProperties properties;
    properties.Size = state_->content.size();
    properties.Metadata = state_->metadata;
    properties.LastModified = 1700000000;
    return properties;
  }
  bool CreateIfNotExists(const std::map<std::string, std::string>& metadata) override {
    std::lock_guard lock(state_->mutex);
    if (state_->exists) return false;
    state_->exists = true;
    state_->metadata = metadata;
    return true;
  }
  void DownloadRange(uint64_t offset, std::span<uint8_t> target) override {
    std::lock_guard lock(state_->mutex);
    Enter("download", "download " + std::to_string(offset) + " " + std::to_string(target.size()));
    if (offset + target.size() > state_->content.size()) throw QorAzureStorage::StorageException(416, "InvalidRange", "");
    std::memcpy(target.data(), state_->content.data() + offset, target.size());
  }
  void UploadPages(uint64_t offset, std::span<const uint8_t> bytes) override {
    std::lock_guard lock(state_->mutex);
    Enter("upload", "upload " + std::to_string(offset) + " " + std::to_string(bytes.size()));
    if (offset % 512 != 0 || bytes.size() % 512 != 0 || offset + bytes.size() > state_->content.size()) {
      throw QorAzureStorage::StorageException(416, "InvalidPageRange", "");
    }
    std::memcpy(state_->content.data() + offset, bytes.data(), bytes.size());
  }
  void Resize(uint64_t size) override {
    std::lock_guard lock(state_->mutex);
    Enter("resize", "resize " + std::to_string(size));
    state_->content.resize(size, 0);
  }
  void UploadMetadata(const std::map<std::string, std::string>& metadata) override {
    std::lock_guard lock(state_->mutex);
    std::string text = "metadata";
    for (const auto& [name, value] : metadata) text += " " + name + "=" + value;
    Enter("metadata", text);
    state_->metadata = metadata;
  }
  bool DeleteIfExists() override {
    std::lock_guard lock(state_->mutex);
    Enter("delete", "delete");
    const bool existed = state_->exists;
    state_->exists = false;
    state_->content.clear();
    state_->metadata.clear();
    return existed;
  }
  std::vector<QorAzureStorage::PageRange> DownloadPageRanges() override {
    std::lock_guard lock(state_->mutex);
    Enter("pageranges", "pageranges");
    std::vector<QorAzureStorage::PageRange> ranges;
    for (uint64_t page = 0; page * 512 < state_->content.size(); ++page) {
      bool written = false;
      for (uint64_t i = 0; i < 512; ++i) written = written || state_->content[page * 512 + i] != 0;
      if (!written) continue;
      if (!ranges.empty() && ranges.back().Last + 1 == page * 512) {
        ranges.back().Last += 512;
      } else {
        ranges.push_back({page * 512, page * 512 + 511});
      }
    }
    return ranges;
  }

 private:
  // Records the call and throws its queued failure; under the state's mutex.
  void Enter(const std::string& kind, std::string text) {
    state_->calls.push_back(std::move(text));
    auto& queued = state_->failures[kind];
    if (queued.empty()) return;
    auto failure = queued.front();
    queued.pop_front();
    if (failure) throw *failure;
  }

  std::shared_ptr<FakePageBlobState> state_;
  std::string container_ = "c";
  std::string name_ = "a/f";
};

inline std::vector<std::shared_ptr<QorAzure::Filesystem::IPageBlobReference>> FakePageBlobPool(
    const std::shared_ptr<FakePageBlobState>& state) {
  std::vector<std::shared_ptr<QorAzure::Filesystem::IPageBlobReference>> pool;
  for (size_t i = 0; i < 10; ++i) pool.push_back(std::make_shared<FakePageBlobReference>(state));
  return pool;
}

}  // namespace QorTest
