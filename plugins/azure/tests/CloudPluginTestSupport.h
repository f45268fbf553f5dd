#pragma once
// Services of a cloud datastore factory for tests on the storage emulator:
// every configured account id reaches the emulator, the instance registry is
// a SQLite one in a temporary folder, and the container is unique per test.
// The same services reach the plug-in's factory calls through Plugin().

#include "plugins/azure/AzureDatastoreServices.h"
#include "plugins/azure/storage/BlobClient.h"
#include "plugins/azure/storage/CurlHttpTransport.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "plugins/azure/storage/tests/support/AzuriteAccount.h"
#include "plugins/common/SingleNodeInstanceInfoProvider.h"
#include "server/config/DatastoreConfiguration.h"
#include "server/config/IStorageAccountProvider.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "tests/fakes/PluginTestServices.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace QorCloudPluginTest {

// Accounts of the listed ids, all on the emulator; another id fails with 60.
class EmulatorAccounts : public QorCore::IStorageAccountProvider {
 public:
  EmulatorAccounts(std::string connection, std::set<uint8_t> ids, uint8_t native)
      : connection_(std::move(connection)), ids_(std::move(ids)), native_(native) {}
  QorMisc::StorageAccount GetNativeStorageAccount() const override { return {native_, 0, connection_}; }
  QorMisc::StorageAccount GetDataStorageAccount() const override { return GetNativeStorageAccount(); }
  QorMisc::StorageAccount GetNativeStorageAccountForInstance(uint32_t) const override {
    return GetNativeStorageAccount();
  }
  QorMisc::StorageAccount GetStorageAccount(uint8_t id) override {
    if (ids_.count(id) == 0) {
      throw QorMisc::InvalidOperationException("no such account", QorDataStructs::QorStorageAccountDoesNotExist);
    }
    return {id, 255, connection_};
  }
  QorMisc::StorageAccount GetMiscStorageAccount() const override { return {255, 255, connection_}; }

 private:
  std::string connection_;
  std::set<uint8_t> ids_;
  uint8_t native_;
};

// What a test gives the cloud plug-in's objects; kept by the test, it
// outlives them.
struct CloudTestServices {
  std::shared_ptr<QorCore::IStorageAccountProvider> StorageAccountProvider;
  std::shared_ptr<QorMisc::IInstanceInfoProvider> InstanceInfoProvider;
  std::shared_ptr<QorCore::IActiveDatastoreFinder> ActiveDatastoreFinder;
  QorMisc::IStatService* StatService = nullptr;
  // The rest of the host's side of a factory call (schedulers, local files,
  // late-bound edges).
  QorTest::PluginTestServices Host;

  QorAzure::AzureDatastoreServices Factory() const {
    return {.Accounts = *StorageAccountProvider,
            .InstanceRegistry = *InstanceInfoProvider,
            .ActiveDatastores = ActiveDatastoreFinder.get(),
            .Statistics = StatService};
  }
  QorPlugin::PluginServices Plugin() {
    Host.StorageAccounts = StorageAccountProvider.get();
    Host.InstanceRegistry = InstanceInfoProvider.get();
    Host.Statistics = StatService;
    if (ActiveDatastoreFinder) Host.ActiveDatastores = ActiveDatastoreFinder;
    return Host.Get();
  }
};

class CloudFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = QorTest::AzureConnectionString();
    if (connection_.empty()) GTEST_FAIL() << "no emulator";
    container_ = QorTest::UniqueStorageName("dsf");
    client_ = std::make_shared<const QorAzureStorage::BlobClient>(
        std::make_shared<const QorAzureStorage::StorageAccount>(QorAzureStorage::StorageAccount::Parse(connection_)),
        std::make_shared<QorAzureStorage::CurlHttpTransport>());
    services_.StorageAccountProvider = std::make_shared<EmulatorAccounts>(connection_, std::set<uint8_t>{1, 2}, 1);
    OpenRegistry();
    configuration_.InstanceId = 3;
    configuration_.DatastoreMaxSize = 64 << 20;
    configuration_.DatastoreMaxBlockSize = 4 << 20;
    configuration_.DatastoreParallelWriteThreads = 2;
    configuration_.ActiveDatastoresStoragePath = (directory_.Path() / "active").string();
  }
  void TearDown() override {
    if (client_) client_->DeleteContainer(container_);
  }
  void OpenRegistry() {
    services_.InstanceInfoProvider.reset();
    services_.InstanceInfoProvider = std::make_shared<QorMisc::SingleNodeInstanceInfoProvider>(
        uint8_t{3}, (directory_.Path() / "registry.db").string());
  }

  QorTest::TempDirectory directory_;
  std::string connection_;
  std::string container_;
  std::shared_ptr<const QorAzureStorage::BlobClient> client_;
  CloudTestServices services_;
  QorMisc::DatastoreConfiguration configuration_;
};

}  // namespace QorCloudPluginTest
