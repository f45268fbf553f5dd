#pragma once
// The plug-in tests' access to the storage emulator that
// scripts/test-servers.sh starts: a blob client over the real transport and a
// container of its own per test, and blob-reference factories into it. A test
// built on it fails naming QOR_TEST_AZURE_CONNECTION_STRING when that is
// unset.

#include "plugins/azure/CloudBlobReference.h"
#include "plugins/azure/DatastoreBase.h"
#include "plugins/azure/storage/BlobClient.h"
#include "plugins/azure/storage/CurlHttpTransport.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "plugins/azure/storage/tests/support/AzuriteAccount.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace QorTest {

class AzuriteBlobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string connection = AzureConnectionString();
    if (connection.empty()) GTEST_FAIL() << "no emulator";
    auto account =
        std::make_shared<const QorAzureStorage::StorageAccount>(QorAzureStorage::StorageAccount::Parse(connection));
    client_ = std::make_shared<const QorAzureStorage::BlobClient>(
        account, std::make_shared<QorAzureStorage::CurlHttpTransport>());
    container_ = UniqueStorageName("ds");
    client_->CreateContainer(container_);
  }
  void TearDown() override {
    if (client_) client_->DeleteContainer(container_);
  }

  QorAzure::BlobReferenceFactory BlobFactory(const std::string& blobName) const {
    return [client = client_, container = container_, blobName] {
      return std::make_unique<QorAzure::CloudBlobReference>(client, container, blobName);
    };
  }

  std::shared_ptr<const QorAzureStorage::BlobClient> client_;
  std::string container_;
};

}  // namespace QorTest
