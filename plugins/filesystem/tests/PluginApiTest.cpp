/*
 * Exercises PluginApi through its Create calls, which fill a caller's shared_ptr from a
 * configuration provider and the test services, and then the built module through dlopen. The
 * fixture's JSON puts all storage under one temporary directory, so the tests can tell from the
 * files there what a call built or left alone. The first test follows the order in which services
 * feed each other: the instance registry and the space retriever go into `services_` before the
 * datastore factory is asked for. The refusal test sets one unsuitable value per provider,
 * compares the message and checks at the end that no pointer was filled. The module test sets the
 * loaded module's context against the copy linked into this binary.
 */
#include "plugins/common/DedupeCacheMigrationServiceBase.h"
#include "plugins/common/interfaces/IDedupeCacheMigrationService.h"
#include "server/coordination/client/IInstanceInfoProvider.h"
#include "plugins/common/interfaces/PluginContext.h"
#include "plugins/filesystem/PluginApi.h"
#include "plugins/filesystem/tests/FilesystemTestSupport.h"
#include "server/config/JsonServiceConfigurationProvider.h"
#include "server/config/XmlServiceConfigurationProvider.h"
#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFileFactory.h"
#include "tests/fakes/PluginTestServices.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <functional>

using QorFilesystemTest::FirstLine;

namespace {

class PluginApiTest : public ::testing::Test {
 protected:
  // A provider over JSON text; `extra` adds or overrides keys.
  std::shared_ptr<QorMisc::JsonServiceConfigurationProvider> Provider(const std::string& extra = "") {
    const std::string root = directory_.Path().string();
    // `extra` lands right behind the last value, before the closing brace, so it has to bring its
    // own leading comma, as in `, "datastoresStorageType": 2`.
    const std::string json = R"({"storageLocations": [{"id": 1, "dataPath": ")" + root + R"(/d1", "metadataPath": ")" +
                             root + R"(/m1"}], "instanceInfoDbPath": ")" + root + R"(/instance.db",
        "compactionQueueDbLocation": ")" + root + R"(/queue.db", "simpleFilesLocation": ")" + root + R"(/simple",
        "dedupedFilesLocation": ")" + root + R"(/deduped")" + extra + "}";
    // The 3 is the instance ID; LocalStorageGetsEveryService reads it back from the registry.
    auto provider = std::make_shared<QorMisc::JsonServiceConfigurationProvider>(uint8_t{3}, json.c_str());
    provider->Reload();
    return provider;
  }

  // `cause`: what follows "Not supported by configuration: ", naming the
  // setting that asks for what local files cannot give.
  static void ExpectRefused(const std::function<void()>& call, const std::string& cause) {
    // A call that returns runs into ADD_FAILURE. An exception of another type is not caught here
    // and fails the test through gtest. Only the first line of the message is compared, so text
    // after it may change freely.
    try {
      call();
      ADD_FAILURE() << "the configuration was not refused";
    } catch (const QorMisc::InvalidOperationException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
      EXPECT_EQ(FirstLine(e), "Not supported by configuration: " + cause);
    }
  }

  // Declared first and therefore destroyed last: `api_` and `services_` are gone before the
  // directory object is.
  QorTest::TempDirectory directory_;
  QorFilesystem::PluginApi api_;
  QorTest::PluginTestServices services_;
};

}  // namespace

TEST_F(PluginApiTest, LocalStorageGetsEveryService) {
  auto provider = Provider();
  // Capturing starts before the first Create call, so the count at the end of the test covers them
  // all.
  QorTest::LogCapture log;

  std::shared_ptr<QorMisc::IInstanceInfoProvider> registry;
  // Comparing addresses shows that the call returns the caller's own pointer by reference, not a
  // copy of it.
  EXPECT_EQ(&api_.CreateInstanceInfoProvider(registry, provider.get(), services_.Get()), &registry);
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->GetInstanceId(), 3);
  EXPECT_TRUE(std::filesystem::exists(directory_.Path() / "instance.db"));
  // The services get a raw pointer while `registry` keeps the ownership, so the local has to live
  // through the later calls that receive `services_`. The same goes for `space` below.
  services_.InstanceRegistry = registry.get();

  std::shared_ptr<QorMisc::ISpaceInfoRetriever> space;
  api_.CreateSpaceInfoRetriever(space, provider.get(), services_.Get());
  ASSERT_TRUE(space);
  services_.SpaceInfo = space.get();
  std::shared_ptr<QorCore::IDatastoreFactory> factory;
  api_.CreateDatastoreFactory(factory, provider.get(), services_.Get());
  ASSERT_TRUE(factory);
  // Provider only writes the path into its JSON, so it is the factory call that made this
  // directory.
  EXPECT_TRUE(std::filesystem::is_directory(directory_.Path() / "m1"));

  std::shared_ptr<QorCore::IDatastoreCompactionQueue> queue;
  api_.CreateDatastoreCompactionQueue(queue, provider.get(), services_.Get());
  ASSERT_TRUE(queue);
  queue->EnqueueDatastores({5});
  // at(0) throws on an empty result, so a lost entry fails the test instead of reading past the
  // end.
  EXPECT_EQ(queue->DequeDatastores(1).at(0)->GetDatastoreId(), 5u);

  std::shared_ptr<QorMisc::Filesystem::IFileFactory> files;
  EXPECT_TRUE(api_.CreateRefCountLogsFileFactory(files, provider.get(), services_.Get()));
  // Without the reset, the factory left from the call before would satisfy the next check even if
  // that call stored nothing.
  files.reset();
  EXPECT_TRUE(api_.CreateBuiltInDedupeCacheFileFactory(files, provider.get(), services_.Get()));
  files.reset();
  EXPECT_TRUE(api_.CreateSimpleFilesFileFactory(files, provider.get(), services_.Get()));

  std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder> foreign;
  // The one service here that is expected to stay null: with local files no builder for foreign
  // logs is handed out.
  EXPECT_FALSE(api_.CreateForeignRefCountLogsFactoryBuilder(foreign, provider.get(), services_.Get()));

  std::shared_ptr<QorMisc::IServiceConfigurationProvider> xml;
  // No config.xml has been written at this point; the provider is created all the same, and its
  // instance ID comes from the argument.
  api_.CreateXmlConfigurationProvider(xml, 2, (directory_.Path() / "config.xml").string());
  ASSERT_TRUE(xml);
  EXPECT_EQ(xml->GetInstanceId(), 2);

  // The storage type is logged once over all the calls above, not once per service.
  EXPECT_EQ(log.Find("Storage type for datastores: filesystem.").size(), 1u);
}

TEST_F(PluginApiTest, StorageThatIsNotLocalIsRefused) {
  // These pointers are shared by all refused calls below and never reset, so the single check at
  // the end covers each of them.
  std::shared_ptr<QorMisc::IInstanceInfoProvider> registry;
  std::shared_ptr<QorCore::IDatastoreFactory> factory;
  std::shared_ptr<QorCore::IDatastoreCompactionQueue> queue;
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> files;
  std::shared_ptr<QorMisc::IServiceConfigurationProvider> table;

  QorTest::LogCapture log;
  auto cloud = Provider(R"(, "datastoresStorageType": 2)");
  const std::string cloudDatastores =
      "DatastoresStorageType (\"datastoresStorageType\" in JSON) is 2; this plug-in keeps datastores in local files "
      "(1)";
  ExpectRefused([&] { api_.CreateDatastoreFactory(factory, cloud.get(), services_.Get()); }, cloudDatastores);
  ExpectRefused([&] { api_.CreateDatastoreCompactionQueue(queue, cloud.get(), services_.Get()); }, cloudDatastores);
  // The refusal comes before the storage type is logged, so the log never names a type that was
  // turned down.
  EXPECT_TRUE(log.Find("Storage type for datastores").empty());

  // Only the XML file can turn the single-instance mode off.
  const auto xmlPath = directory_.Path() / "multi.xml";
  QorTest::WriteWholeFile(xmlPath, R"(<?xml version="1.0"?><ServiceConfiguration>)"
                                   R"(<RunningInSingleInstanceMode value="0"/></ServiceConfiguration>)");
  QorMisc::XmlServiceConfigurationProvider multiInstance(1, xmlPath.string());
  multiInstance.Reload();
  ExpectRefused([&] { api_.CreateInstanceInfoProvider(registry, &multiInstance, services_.Get()); },
                "RunningInSingleInstanceMode is off; with datastores in local files one instance runs alone (on)");
  for (const char* type : {"2", "0"}) {  // 0 reads as 2: cloud page blobs
    // The expected text uses the value as written, so for "0" the message has to say 0 and not the
    // 2 it is read as.
    ExpectRefused(
        [&] {
          // The temporary provider lives until the end of the full expression, so the raw pointer
          // from get() stays valid throughout the Create call.
          api_.CreateRefCountLogsFileFactory(
              files, Provider(std::string(R"(, "refCountLogsLocationType": )") + type).get(), services_.Get());
        },
        std::string("RefCountLogsLocationType (\"refCountLogsLocationType\" in JSON) is ") + type +
            "; with datastores in local files it must be 1 (local files)");
  }
  ExpectRefused(
      [&] {
        api_.CreateBuiltInDedupeCacheFileFactory(files, Provider(R"(, "builtInDedupeCacheLocationType": 2)").get(),
                                                 services_.Get());
      },
      "BuiltInDedupeCacheLocationType (\"builtInDedupeCacheLocationType\" in JSON) is 2; with datastores in local "
      "files it must be 1 (local files)");
  ExpectRefused(
      [&] {
        api_.CreateSimpleFilesFileFactory(files, Provider(R"(, "simpleFilesLocationType": 2)").get(), services_.Get());
      },
      "SimpleFilesLocationType (\"simpleFilesLocationType\" in JSON) is 2; with datastores in local files it must be "
      "1 (local files)");
  // Takes no provider at all: the refusal does not depend on any setting.
  ExpectRefused([&] { api_.CreateTableConfigurationProvider(table, 1, "configuration"); },
                "a configuration table needs datastores in cloud storage");
  EXPECT_FALSE(registry || factory || queue || files || table) << "nothing is handed out";
  EXPECT_FALSE(std::filesystem::exists(directory_.Path() / "d1")) << "nothing is built";
}

TEST_F(PluginApiTest, DedupeCacheMigrationIsTheCommonRedisMigration) {
  std::shared_ptr<QorCore::IDedupeCacheMigrationService> migration;
  api_.CreateDedupeCacheMigrationService(migration, Provider().get(), services_.Get());
  ASSERT_TRUE(migration);
  // The cast succeeds only if the object derives from the shared base class, which shows that the
  // plug-in brings no separate implementation of the interface.
  EXPECT_NE(std::dynamic_pointer_cast<QorCore::DedupeCacheMigrationServiceBase>(migration), nullptr);
  // Nothing to migrate from: refused before any Redis instance is asked.
  const auto result = migration->Migrate(
      std::make_shared<QorCore::ExecutionQueueItems::MigrateRedisCache>(QorCore::DedupeCacheMigrationWorkDescriptor{}));
  // The refusal arrives as a result carrying an outcome, not as an exception.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Outcome, QorDataStructs::QorNoRedisInstances);
}

// The built module, loaded as the server loads it.
TEST(PluginModuleTest, LoadPluginContextIsTheOneExportAndBuildsTheContextOnce) {
  // RTLD_NOW resolves all functions at load time, so an unresolved symbol fails here with
  // dlerror's text and not at some later call. RTLD_LOCAL keeps the module's symbols from serving
  // libraries loaded afterwards.
  void* module = dlopen(QOR_PLUGIN_FILESYSTEM_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  // dlsym looks for the plain name, so this works only while the entry point is exported
  // unmangled.
  auto load = reinterpret_cast<QorPlugin::LoadPluginContextFunction>(dlsym(module, "LoadPluginContext"));
  ASSERT_NE(load, nullptr);
  QorPlugin::PluginContext* context = load();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(load(), context);
  EXPECT_EQ(context->name, "Filesystem");
  EXPECT_EQ(context->reserved, 0u);
  ASSERT_NE(context->api, nullptr);
  EXPECT_EQ(load()->api, context->api);

  // Its globals are its own: the host's pool reaches it only through
  // Initialize.
  QorMisc::Concurrency::ThreadPool pool(1);
  // Null before Initialize; afterwards it points to a set holding just version 1.
  EXPECT_EQ(context->api->GetSupportedVersions(), nullptr);
  context->api->Initialize(QorPlugin::PluginInitialization(nullptr, &pool));
  EXPECT_EQ(*context->api->GetSupportedVersions(), std::set<uint32_t>{1});
  // Has to run while `pool` is alive: the module was given its address, and the local is destroyed
  // when the test ends.
  context->api->Uninitialize();

  // Nothing but the entry point leaves the module.
  EXPECT_EQ(dlsym(module, "_ZN13QorFilesystem16GetPluginContextEv"), nullptr);
  EXPECT_EQ(QorFilesystem::GetPluginContext(), QorFilesystem::GetPluginContext());
  EXPECT_NE(QorFilesystem::GetPluginContext(), context) << "this binary's copy is another one";
}
