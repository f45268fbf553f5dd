/*
 * Calls the cloud plug-in's factory methods with small configurations and checks, by dynamic cast,
 * which implementation each one hands out. The fixture turns a few extra JSON fields into a
 * reloaded provider, and settings outside the accepted values must throw an error that names the
 * setting. One test goes past construction and moves a key between two Redis servers. The last one
 * leaves the fixture aside: it loads the built module, fetches its entry point by name and takes
 * the plug-in through Initialize and Uninitialize.
 */
#include "plugins/azure/AzureDatastoreFactory.h"
#include "plugins/azure/AzureDedupeCacheMigrationService.h"
#include "plugins/azure/AzureTableDatastoreCompactionQueue.h"
#include "plugins/azure/FileFactoryPageBlobBased.h"
#include "plugins/azure/InstanceInfoProvider.h"
#include "plugins/azure/PluginApi.h"
#include "plugins/azure/tests/CloudPluginTestSupport.h"
#include "plugins/common/SQLiteDatastoreCompactionQueue.h"
#include "plugins/common/interfaces/PluginContext.h"
#include "server/config/JsonServiceConfigurationProvider.h"
#include "server/config/XmlServiceConfigurationProvider.h"
#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/files/FileFactory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RedisProbe.h"
#include "tests/support/RedisServerProcess.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <functional>

namespace {

// The slots are called on a PluginApi linked into the test itself. The container, the temporary
// directory, the client and the host services come from the base fixture.
class CloudPluginApiTest : public QorCloudPluginTest::CloudFactoryTest {
 protected:
  // `extra` is pasted in just before the closing brace, so it must begin with a comma, as in `,
  // "simpleFilesLocationType": 1`. Left empty, it yields the base configuration, whose local paths
  // all lie under the test's own directory.
  std::shared_ptr<QorMisc::JsonServiceConfigurationProvider> Json(const std::string& extra = "") {
    const std::string root = directory_.Path().string();
    const std::string json = R"({"instanceInfoDbPath": ")" + root + R"(/instance.db", "compactionQueueDbLocation": ")" +
                             root + R"(/queue.db", "datastoreContainerName": ")" + container_ +
                             R"(", "activeDatastoresStoragePath": ")" + root + R"(/active")" + extra + "}";
    auto provider = std::make_shared<QorMisc::JsonServiceConfigurationProvider>(uint8_t{3}, json.c_str());
    provider->Reload();
    return provider;
  }

  // `cause`: what follows "Not supported by configuration: ", naming the
  // setting.
  static void ExpectRefused(const std::function<void()>& call, const std::string& cause) {
    try {
      call();
      // Reached only if the call returns. An exception of another type is not caught here and
      // fails the test through the framework.
      ADD_FAILURE() << "the configuration was not refused";
    } catch (const QorMisc::InvalidOperationException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
      const std::string expected = "Not supported by configuration: " + cause;
      // Only the beginning of the message is compared, so `cause` may stop early, as the ones
      // ending in "is 3; " do, and leave the rest of the wording open.
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
    }
  }

  QorAzure::PluginApi api_;
};

}  // namespace

TEST_F(CloudPluginApiTest, SingleInstanceModeKeepsRegistryAndQueueInSQLite) {
  // No instance mode is set here, so this also pins the default: without the setting, the plug-in
  // behaves as a single instance.
  auto provider = Json();
  std::shared_ptr<QorMisc::IInstanceInfoProvider> registry;
  api_.CreateInstanceInfoProvider(registry, provider.get(), services_.Plugin());
  // The slots return interface pointers, so the concrete class shows only through the cast, which
  // gives null for any other implementation.
  EXPECT_NE(std::dynamic_pointer_cast<QorMisc::SingleNodeInstanceInfoProvider>(registry), nullptr);
  std::shared_ptr<QorCore::IDatastoreCompactionQueue> queue;
  api_.CreateDatastoreCompactionQueue(queue, provider.get(), services_.Plugin());
  EXPECT_NE(std::dynamic_pointer_cast<QorMisc::SQLiteDatastoreCompactionQueue>(queue), nullptr);
}

TEST_F(CloudPluginApiTest, MultiInstanceModeKeepsRegistryAndQueueInCloudTables) {
  const auto xmlPath = directory_.Path() / "multi.xml";
  // The stream is a temporary that is destroyed at the end of this statement. That flushes and
  // closes the file before the provider reads it; a named stream would still be open, perhaps with
  // text in its buffer.
  std::ofstream(xmlPath) << R"(<?xml version="1.0"?><ServiceConfiguration>)"
                         << R"(<RunningInSingleInstanceMode value="0"/>)"
                         << R"(<MetadataAccount value=")" << connection_ << R"("/>)"
                         << R"(<InstanceInfoTableName value=")" << QorTest::UniqueStorageName("reg") << R"("/>)"
                         << R"(<DatastoreCompactionQueueTableName value=")" << QorTest::UniqueStorageName("cq")
                         << R"("/></ServiceConfiguration>)";
  std::shared_ptr<QorMisc::IServiceConfigurationProvider> provider;
  // The provider comes from the plug-in's own XML slot, so this test covers that path too, up to
  // the settings that the next two slots read from it.
  api_.CreateXmlConfigurationProvider(provider, 3, xmlPath.string());
  provider->Reload();
  std::shared_ptr<QorMisc::IInstanceInfoProvider> registry;
  api_.CreateInstanceInfoProvider(registry, provider.get(), services_.Plugin());
  EXPECT_NE(std::dynamic_pointer_cast<QorAzure::InstanceInfoProvider>(registry), nullptr);
  std::shared_ptr<QorCore::IDatastoreCompactionQueue> queue;
  api_.CreateDatastoreCompactionQueue(queue, provider.get(), services_.Plugin());
  EXPECT_NE(std::dynamic_pointer_cast<QorAzure::AzureTableDatastoreCompactionQueue>(queue), nullptr);
}

TEST_F(CloudPluginApiTest, FileFactoriesFollowTheirLocationTypes) {
  using PageBlobs = QorAzure::Filesystem::FileFactoryPageBlobBased;
  using Local = QorMisc::Filesystem::FileFactory;
  const std::string blobs = container_ + "/files";
  // One pointer serves all three calls. The expected classes alternate between page blobs, local
  // and page blobs, so a call that left the old factory in place would fail its check.
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> files;
  // A stored 0 reads as 2: the ref-count logs go to page blobs.
  api_.CreateRefCountLogsFileFactory(
      files, Json(R"(, "refCountLogsLocationType": 0, "referenceCountLogsStoragePath": ")" + blobs + "\"").get(),
      services_.Plugin());
  EXPECT_NE(std::dynamic_pointer_cast<PageBlobs>(files), nullptr);
  api_.CreateSimpleFilesFileFactory(files, Json(R"(, "simpleFilesLocationType": 1)").get(), services_.Plugin());
  EXPECT_NE(std::dynamic_pointer_cast<Local>(files), nullptr);
  api_.CreateBuiltInDedupeCacheFileFactory(
      files, Json(R"(, "builtInDedupeCacheLocationType": 2, "persistBuiltInDedupeCachePath": ")" + blobs + "\"").get(),
      services_.Plugin());
  EXPECT_NE(std::dynamic_pointer_cast<PageBlobs>(files), nullptr);

  // Emptied first, so that the check after the three refusals proves that none of them handed out
  // a factory.
  files.reset();
  ExpectRefused(
      [&] {
        api_.CreateRefCountLogsFileFactory(files, Json(R"(, "refCountLogsLocationType": 3)").get(), services_.Plugin());
      },
      "RefCountLogsLocationType (\"refCountLogsLocationType\" in JSON) is 3; it must be 1 (local files) or 2 (cloud "
      "storage)");
  ExpectRefused(
      [&] {
        api_.CreateBuiltInDedupeCacheFileFactory(files, Json(R"(, "builtInDedupeCacheLocationType": 3)").get(),
                                                 services_.Plugin());
      },
      "BuiltInDedupeCacheLocationType (\"builtInDedupeCacheLocationType\" in JSON) is 3; ");
  ExpectRefused(
      [&] {
        api_.CreateSimpleFilesFileFactory(files, Json(R"(, "simpleFilesLocationType": 3)").get(), services_.Plugin());
      },
      "SimpleFilesLocationType (\"simpleFilesLocationType\" in JSON) is 3; ");
  EXPECT_FALSE(files);

  std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder> foreign;
  EXPECT_TRUE(api_.CreateForeignRefCountLogsFactoryBuilder(foreign, Json().get(), services_.Plugin()));
}

TEST_F(CloudPluginApiTest, DatastoresGoToBlocksBlobsOnlyForStorageTypeTwo) {
  std::shared_ptr<QorCore::IDatastoreFactory> factory;
  {
    // This capture lives in a block of its own, so it has ended before the second one starts and
    // the two sets of records stay apart.
    QorTest::LogCapture log;
    ExpectRefused(
        [&] {
          api_.CreateDatastoreFactory(factory, Json(R"(, "datastoresStorageType": 1)").get(), services_.Plugin());
        },
        "DatastoresStorageType (\"datastoresStorageType\" in JSON) is 1; this plug-in keeps datastores in cloud "
        "storage (2)");
    EXPECT_TRUE(log.Records().empty()) << "a refusal logs nothing";
    EXPECT_FALSE(factory);
  }
  QorTest::LogCapture log;
  api_.CreateDatastoreFactory(factory, Json(R"(, "datastoresStorageType": 2)").get(), services_.Plugin());
  EXPECT_NE(std::dynamic_pointer_cast<QorAzure::AzureDatastoreFactory>(factory), nullptr);
  // Exactly one record is expected: choosing the storage type is logged once for each factory
  // built.
  EXPECT_EQ(QorTest::LogCapture::Find(log.Records(), "Storage type for datastores: azure block blobs.").size(), 1u);
  EXPECT_TRUE(client_->ListBlobs(container_).empty()) << "the configured container was made";
}

// The built module, loaded as the server loads it.
// Slot 13 is the cloud migration service; the server's request, which names
// no blob step, moves the keys directly through its queue.
TEST_F(CloudPluginApiTest, DedupeCacheMigrationIsTheCloudServiceAndMigratesTheServersRequest) {
  auto provider = Json();
  std::shared_ptr<QorCore::IDedupeCacheMigrationService> migration;
  api_.CreateDedupeCacheMigrationService(migration, provider.get(), services_.Plugin());
  ASSERT_NE(std::dynamic_pointer_cast<QorAzure::AzureDedupeCacheMigrationService>(migration), nullptr);

  // The pool is acquired before the migration runs and released only after the service has been
  // reset, so the service never outlives it. The inner block likewise stops both Redis servers
  // before either of those steps.
  QorMisc::Concurrency::AcquireGlobalThreadPool(4);
  {
    QorTest::RedisServerProcess source;
    QorTest::RedisServerProcess target;
    // The key is 16 bytes and the value 8, the widths of an MD5 key and a record id. All eight
    // value bytes are equal, so the comparison at the end does not depend on byte order.
    QorTest::RedisProbe(source).Set(std::string(16, 's'), std::string(8, '\x05'));
    const auto result = migration->Migrate(std::make_shared<QorCore::ExecutionQueueItems::MigrateRedisCache>(
        QorCore::DedupeCacheMigrationWorkDescriptor({{"127.0.0.1", "", source.Port()}},
                                                    {{"127.0.0.1", "", target.Port()}})));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Outcome, QorDataStructs::QorNoError);
    // The target is read back through a separate connection, since an outcome without error does
    // not by itself show that the key arrived.
    EXPECT_EQ(QorTest::RedisProbe(target).Get(std::string(16, 's')), std::string(8, '\x05'));
  }
  migration.reset();
  QorMisc::Concurrency::ReleaseGlobalThreadPool();
}

TEST(CloudPluginModuleTest, LoadPluginContextIsTheOneExportAndBuildsTheContextOnce) {
  // RTLD_NOW resolves the module's undefined functions at once, so a missing one fails here and
  // not at some later call. RTLD_LOCAL keeps the module's symbols from satisfying libraries loaded
  // afterwards.
  void* module = dlopen(QOR_PLUGIN_AZURE_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto load = reinterpret_cast<QorPlugin::LoadPluginContextFunction>(dlsym(module, "LoadPluginContext"));
  ASSERT_NE(load, nullptr);
  QorPlugin::PluginContext* context = load();
  ASSERT_NE(context, nullptr);
  // Repeated calls return the same pointer, so callers share one context and must not treat it as
  // a fresh object of their own.
  EXPECT_EQ(load(), context);
  EXPECT_EQ(context->name, "Azure");
  EXPECT_EQ(context->reserved, 0u);
  ASSERT_NE(context->api, nullptr);
  EXPECT_EQ(load()->api, context->api);

  // The pool is passed by address and therefore has to outlive the plug-in's use of it.
  // Uninitialize runs before the pool goes out of scope.
  QorMisc::Concurrency::ThreadPool pool(1);
  context->api->Initialize(QorPlugin::PluginInitialization(nullptr, &pool));
  EXPECT_EQ(*context->api->GetSupportedVersions(), std::set<uint32_t>{1});
  context->api->Uninitialize();
  // This is the mangled form of QorAzure::GetPluginContext(), where 8 and 16 are the lengths of
  // the two names. dlsym finds exported symbols only, so null means that the function stays hidden
  // inside the module.
  EXPECT_EQ(dlsym(module, "_ZN8QorAzure16GetPluginContextEv"), nullptr) << "nothing else leaves the module";
}
