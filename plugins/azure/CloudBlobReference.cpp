/*
 * Binds a storage client to one container and blob name, so that callers work on the blob without
 * naming it again. Each method adds the two names to its own arguments and lets the client's
 * exceptions through. Nothing about the blob is kept between calls, so two calls in a row can see
 * different states of it.
 */
#include "plugins/azure/CloudBlobReference.h"

#include "plugins/azure/storage/StorageException.h"

namespace QorAzure {

using QorAzureStorage::BlockInfo;
using QorAzureStorage::BlockListFilter;

CloudBlobReference::CloudBlobReference(std::shared_ptr<const QorAzureStorage::BlobClient> client,
                                       std::string container, std::string blobName)
    : client_(std::move(client)), container_(std::move(container)), name_(std::move(blobName)) {}

bool CloudBlobReference::Exists() { return client_->Exists(container_, name_); }

std::vector<BlockInfo> CloudBlobReference::DownloadBlockList(BlockListFilter filter) {
  return client_->GetBlockList(container_, name_, filter);
}

// Leaves out blocks that were uploaded but not yet named in a committed block list.
std::vector<BlockInfo> CloudBlobReference::DownloadBlockList() {
  return client_->GetBlockList(container_, name_, BlockListFilter::Committed);
}

void CloudBlobReference::UploadBlockList(const std::vector<QorAzureStorage::BlockListItem>& blocks) {
  client_->PutBlockList(container_, name_, blocks);
}

void CloudBlobReference::UploadBlock(const std::string& blockId, std::span<const uint8_t> bytes,
                                     const std::string& contentMd5) {
  client_->PutBlock(container_, name_, blockId, bytes, contentMd5);
}

void CloudBlobReference::DownloadRange(uint64_t offset, std::span<uint8_t> target) {
  client_->DownloadRange(container_, name_, offset, target);
}

void CloudBlobReference::Delete() {
  // False from the client becomes a 404 exception, the form in which DatastoreBase recognises a
  // blob that is not there.
  if (!client_->DeleteBlob(container_, name_)) {
    throw QorAzureStorage::StorageException(404, "BlobNotFound", "The specified blob does not exist.");
  }
}

uint64_t CloudBlobReference::GetSize() { return client_->GetProperties(container_, name_).Size; }

std::time_t CloudBlobReference::GetLastModified() { return client_->GetProperties(container_, name_).LastModified; }

}  // namespace QorAzure
