#pragma once
// The IPageBlobReference of one blob name in one container, over the
// plug-in's storage client. Holds a share of the client and the two names;
// every call is one request. Thread-safe.

#include "plugins/azure/IPageBlobReference.h"
#include "plugins/azure/storage/BlobClient.h"

#include <memory>
#include <string>

namespace QorAzure::Filesystem {

class CloudPageBlobReference : public IPageBlobReference {
 public:
  CloudPageBlobReference(std::shared_ptr<const QorAzureStorage::BlobClient> client, std::string container,
                         std::string blobName);

  const std::string& GetContainerName() const override { return container_; }
  const std::string& GetName() const override { return name_; }
  bool Exists() override;
  QorAzureStorage::BlobProperties DownloadAttributes() override;
  bool CreateIfNotExists(const std::map<std::string, std::string>& metadata) override;
  void DownloadRange(uint64_t offset, std::span<uint8_t> target) override;
  void UploadPages(uint64_t offset, std::span<const uint8_t> bytes) override;
  void Resize(uint64_t size) override;
  void UploadMetadata(const std::map<std::string, std::string>& metadata) override;
  bool DeleteIfExists() override;
  std::vector<QorAzureStorage::PageRange> DownloadPageRanges() override;

 private:
  std::shared_ptr<const QorAzureStorage::BlobClient> client_;
  std::string container_;
  std::string name_;
};

}  // namespace QorAzure::Filesystem
