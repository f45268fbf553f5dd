/*
 * Binds a storage client to one page blob's container and name and passes each operation on with
 * them. No size, metadata or range list is cached, so attributes read earlier may be out of date
 * by the next call.
 */
#include "plugins/azure/CloudPageBlobReference.h"

namespace QorAzure::Filesystem {

CloudPageBlobReference::CloudPageBlobReference(std::shared_ptr<const QorAzureStorage::BlobClient> client,
                                               std::string container, std::string blobName)
    : client_(std::move(client)), container_(std::move(container)), name_(std::move(blobName)) {}

bool CloudPageBlobReference::Exists() { return client_->Exists(container_, name_); }

QorAzureStorage::BlobProperties CloudPageBlobReference::DownloadAttributes() {
  return client_->GetProperties(container_, name_);
}

bool CloudPageBlobReference::CreateIfNotExists(const std::map<std::string, std::string>& metadata) {
  // The blob starts with size 0, so it must be given room with Resize before pages can be written
  // to it.
  return client_->CreatePageBlobIfNotExists(container_, name_, 0, metadata);
}

void CloudPageBlobReference::DownloadRange(uint64_t offset, std::span<uint8_t> target) {
  client_->DownloadRange(container_, name_, offset, target);
}

void CloudPageBlobReference::UploadPages(uint64_t offset, std::span<const uint8_t> bytes) {
  client_->PutPages(container_, name_, offset, bytes);
}

void CloudPageBlobReference::Resize(uint64_t size) { client_->ResizePageBlob(container_, name_, size); }

void CloudPageBlobReference::UploadMetadata(const std::map<std::string, std::string>& metadata) {
  client_->SetMetadata(container_, name_, metadata);
}

// Hands the client's answer back as it is, where CloudBlobReference::Delete turns false into an
// exception.
bool CloudPageBlobReference::DeleteIfExists() { return client_->DeleteBlob(container_, name_); }

std::vector<QorAzureStorage::PageRange> CloudPageBlobReference::DownloadPageRanges() {
  return client_->GetPageRanges(container_, name_);
}

}  // namespace QorAzure::Filesystem
