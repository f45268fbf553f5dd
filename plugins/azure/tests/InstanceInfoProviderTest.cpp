// The cloud instance registry on the storage emulator: a fresh table, racing
// first starts, other instances' rows, the per-instance rows and the uuid.

#include "plugins/azure/AzureTableHandle.h"
#include "plugins/azure/InstanceInfoProvider.h"
#include "plugins/azure/tests/AzureTablesTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace InstanceInfoProviderTest {

using QorAzure::InstanceInfoProvider;
using testing::UnorderedElementsAre;

class InstanceInfoProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    connection_ = QorTest::AzureConnectionString();
    if (connection_.empty()) GTEST_FAIL() << "no emulator";
  }
  std::unique_ptr<InstanceInfoProvider> Instance(uint8_t id) {
    return std::make_unique<InstanceInfoProvider>(id, table_, connection_);
  }

  std::string connection_;
  std::string table_ = QorCloudTablesTest::TableName();
};

TEST_F(InstanceInfoProviderTest, AFreshTableKnowsNothingAndOnlyTheFirstStartSeesFalse) {
  auto registry = Instance(1);
  EXPECT_FALSE(registry->WasCleanShutdown());
  EXPECT_EQ(registry->ReadDatastoreId(0), 0u);
  EXPECT_EQ(registry->ReadSimpleFileId(), 0u);
  registry->ReloadServiceConfigs();
  registry->ReloadBackupResourceLockServiceConfigs();
  registry->ReloadResourceLockServiceConfig();
  EXPECT_TRUE(registry->GetServiceConfigs().empty());
  EXPECT_EQ(registry->GetBackupResourceLockServiceConfig(4), QorMisc::ResourceLockServiceConfig{});
  EXPECT_EQ(registry->GetResourceLockServiceConfig(), QorMisc::ResourceLockServiceConfig{});

  // Two first starts at once: exactly one is first.
  auto other = Instance(2);
  auto first = std::async(std::launch::async, [&] { return registry->TestAndSetResourceLockServiceFirstTimeStartFlag(); });
  auto second = std::async(std::launch::async, [&] { return other->TestAndSetResourceLockServiceFirstTimeStartFlag(); });
  const bool a = first.get();
  const bool b = second.get();
  EXPECT_NE(a, b);
  EXPECT_TRUE(Instance(3)->TestAndSetResourceLockServiceFirstTimeStartFlag());

  registry->SetCleanShutdown();
  EXPECT_TRUE(registry->WasCleanShutdown());
  EXPECT_FALSE(other->WasCleanShutdown());
  registry->ClearCleanShutdown();
  EXPECT_FALSE(registry->WasCleanShutdown());
}

TEST_F(InstanceInfoProviderTest, AReloadListsTheOtherInstancesAndTheLockServices) {
  for (uint8_t id = 1; id <= 3; ++id) {
    Instance(id)->WriteServiceConfig({static_cast<uint32_t>(4000 + id), "10.0.0." + std::to_string(id), id});
  }
  auto second = Instance(2);
  second->ReloadServiceConfigs();
  EXPECT_THAT(second->GetServiceConfigs(),
              UnorderedElementsAre(QorMisc::ServiceConfig{4001, "10.0.0.1", 1}, QorMisc::ServiceConfig{4003, "10.0.0.3", 3}));
  Instance(3)->RemoveServiceConfig({0, "", 3});
  second->ReloadServiceConfigs();
  EXPECT_THAT(second->GetServiceConfigs(), UnorderedElementsAre(QorMisc::ServiceConfig{4001, "10.0.0.1", 1}));
  EXPECT_THROW(Instance(3)->RemoveServiceConfig({0, "", 3}), QorMisc::InvalidOperationException);
  // Each instance asks about its own record only, from the table.
  EXPECT_TRUE(second->IsServiceConfigStored());
  EXPECT_FALSE(Instance(3)->IsServiceConfigStored());
  EXPECT_FALSE(Instance(4)->IsServiceConfigStored());

  second->WriteResourceLockServiceConfig({"10.0.0.9", 5000, 0});
  second->ReloadResourceLockServiceConfig();
  EXPECT_EQ(second->GetResourceLockServiceConfig(), (QorMisc::ResourceLockServiceConfig{"10.0.0.9", 5000, 251}));

  // The backup row is keyed by the writer, whatever the record's id.
  second->WriteBackupResourceLockServiceConfig({"10.0.0.2", 6000, 7});
  auto table = QorAzure::AzureTableHandle::OpenCloudTable(connection_, table_);
  EXPECT_TRUE(table->RetrieveEntity("QorBackupResourceLockInstanceInfo", "2").has_value());
  auto fifth = Instance(5);
  fifth->WriteBackupResourceLockServiceConfig({"10.0.0.5", 6005, 0});
  second->ReloadBackupResourceLockServiceConfigs();
  EXPECT_EQ(second->GetBackupResourceLockServiceConfigs().size(), 2u);
  EXPECT_EQ(second->GetBackupResourceLockServiceConfig(5), (QorMisc::ResourceLockServiceConfig{"10.0.0.5", 6005, 5}));
  fifth->RemoveBackupResourceLockServiceConfig();
  second->ReloadBackupResourceLockServiceConfig(5);
  EXPECT_EQ(second->GetBackupResourceLockServiceConfig(5), QorMisc::ResourceLockServiceConfig{});
  EXPECT_EQ(second->GetBackupResourceLockServiceConfig(2), (QorMisc::ResourceLockServiceConfig{"10.0.0.2", 6000, 2}));

  // A row key of 300 names instance 44.
  table->InsertOrReplaceEntity({"QorServerInstanceInfo", "300", {}});
  second->ReloadServiceConfigs();
  EXPECT_EQ(second->GetServiceConfigs().size(), 2u);
  EXPECT_EQ(Instance(44)->GetInstanceId(), 44);
}

TEST_F(InstanceInfoProviderTest, NumbersAreKeptPerInstanceAndTheUuidIsNewEachTime) {
  auto third = Instance(3);
  third->PersistDatastoreId(9, 1234);
  auto table = QorAzure::AzureTableHandle::OpenCloudTable(connection_, table_);
  const auto row = table->RetrieveEntity("DatastoreId", "3");
  ASSERT_TRUE(row.has_value());
  ASSERT_NE(row->Find("Value"), nullptr);
  EXPECT_EQ(row->Find("Value")->GetType(), QorAzureStorage::TableProperty::Type::Int32);
  EXPECT_EQ(row->Find("Value")->AsInt32(), 1234);
  EXPECT_EQ(third->ReadDatastoreId(0), 1234u);
  EXPECT_EQ(Instance(4)->ReadDatastoreId(9), 0u);

  third->PersistSimpleFileId(0x1'0000'0001ull);
  EXPECT_EQ(Instance(1)->ReadSimpleFileId(), 0x1'0000'0001ull);

  const auto a = third->GetServiceUuid();
  const auto b = third->GetServiceUuid();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    EXPECT_EQ(id.data[6] >> 4, 4);
    EXPECT_EQ(id.data[8] & 0xC0, 0x80);
  }
}

}  // namespace InstanceInfoProviderTest
