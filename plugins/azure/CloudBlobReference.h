#pragma once
// The IBlobReference of one blob name in one container, over the plug-in's
// storage client. Holds a share of the client and the two names, nothing
// else; every call is one request. Thread-safe.

#include "plugins/azure/IBlobReference.h"
#include "plugins/azure/storage/BlobClient.h"

#include <memory>
#include <string>

namespace QorAzure {

class CloudBlobReference : public IBlobReference {
 public:
  CloudBlobReference(std::shared_ptr<const QorAzureStorage::BlobClient> client, std::string container,
                     std::string blobName);

  const std::string& GetName() const override { return name_; }
  bool Exists() override;
  std::vector<QorAzureStorage::BlockInfo> DownloadBlockList(QorAzureStorage::BlockListFilter filter) override;
  std::vector<QorAzureStorage::BlockInfo> DownloadBlockList() override;
  void UploadBlockList(const std::vector<QorAzureStorage::BlockListItem>& blocks) override;
  void UploadBlock(const std::string& blockId, std::span<const uint8_t> bytes, const std::string& contentMd5) override;
  void DownloadRange(uint64_t offset, std::span<uint8_t> target) override;
  void Delete() override;
  uint64_t GetSize() override;
  std::time_t GetLastModified() override;

 private:
  std::shared_ptr<const QorAzureStorage::BlobClient> client_;
  std::string container_;
  std::string name_;
};

}  // namespace QorAzure
