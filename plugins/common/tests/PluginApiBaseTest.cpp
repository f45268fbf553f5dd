/*
 * Checks how the plug-in base takes over the host's logger and thread pool and gives them back. A
 * minimal subclass supplies the factories and a counted version set, and the tests drive
 * Initialize and Uninitialize on it, reading the results from the process-wide logger and pool.
 * Those globals are shared by the tests in this binary, so the fixture clears them after each one.
 * Two loggers and two pools are used because only their addresses tell which initialisation took
 * effect.
 */
#include "plugins/common/PluginApiBase.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/logging/LogWriter.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

namespace {

// Only the base's behaviour is under test: every factory leaves `out` alone.
class TestPluginApi : public QorPlugin::PluginApiBase {
 public:
  template <typename T, typename... Rest>
  static std::shared_ptr<T>& Same(std::shared_ptr<T>& out, Rest...) {
    return out;
  }
  // No test here calls a factory, so these bodies only have to match the interface. Each hands
  // back the caller's own reference.
  std::shared_ptr<ConfigurationProvider>& CreateXmlConfigurationProvider(std::shared_ptr<ConfigurationProvider>& out,
                                                                         uint8_t, const std::string&) override {
    return out;
  }
  std::shared_ptr<ConfigurationProvider>& CreateTableConfigurationProvider(std::shared_ptr<ConfigurationProvider>& out,
                                                                           uint8_t, const std::string&) override {
    return out;
  }
  std::shared_ptr<QorMisc::IInstanceInfoProvider>& CreateInstanceInfoProvider(
      std::shared_ptr<QorMisc::IInstanceInfoProvider>& out, ConfigurationProvider*, const Services&) override {
    return out;
  }
  std::shared_ptr<QorCore::IDatastoreFactory>& CreateDatastoreFactory(std::shared_ptr<QorCore::IDatastoreFactory>& out,
                                                                      ConfigurationProvider*,
                                                                      const Services&) override {
    return out;
  }
  std::shared_ptr<QorCore::IDatastoreCompactionQueue>& CreateDatastoreCompactionQueue(
      std::shared_ptr<QorCore::IDatastoreCompactionQueue>& out, ConfigurationProvider*, const Services&) override {
    return out;
  }
  std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder>& CreateForeignRefCountLogsFactoryBuilder(
      std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder>& out, ConfigurationProvider*,
      const Services&) override {
    return out;
  }
  std::shared_ptr<QorMisc::Filesystem::IFileFactory>& CreateRefCountLogsFileFactory(
      std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider*, const Services&) override {
    return out;
  }
  std::shared_ptr<QorMisc::Filesystem::IFileFactory>& CreateBuiltInDedupeCacheFileFactory(
      std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider*, const Services&) override {
    return out;
  }
  std::shared_ptr<QorMisc::Filesystem::IFileFactory>& CreateSimpleFilesFileFactory(
      std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider*, const Services&) override {
    return out;
  }
  std::shared_ptr<QorCore::IDedupeCacheMigrationService>& CreateDedupeCacheMigrationService(
      std::shared_ptr<QorCore::IDedupeCacheMigrationService>& out, ConfigurationProvider*, const Services&) override {
    return out;
  }
  std::shared_ptr<QorMisc::ISpaceInfoRetriever>& CreateSpaceInfoRetriever(
      std::shared_ptr<QorMisc::ISpaceInfoRetriever>& out, ConfigurationProvider*, const Services&) override {
    return out;
  }
  // The count shows how often the base asks for the set, which a comparison of the contents alone
  // could not reveal.
  std::set<uint32_t> CreateSupportedVersions() override {
    ++versionSetsMade;
    return {1, 7};
  }

  int versionSetsMade = 0;
};

// The name goes into the file pattern, so two loggers of one test write to different files in the
// same directory. The caller gets the only reference, which lets a test detect through use_count
// whether the base still holds one.
std::shared_ptr<QorLogger::LogWriter> MakeLogger(const QorTest::TempDirectory& directory, const std::string& name) {
  QorLogger::LoggerConfiguration configuration;
  configuration.fileNamePattern = (directory.Path() / (name + "_%N.log")).string();
  return std::make_shared<QorLogger::LogWriter>(configuration);
}

// This test binary plays host and plug-in at once: the globals the base
// attaches are this library's own. Each test leaves them empty again.
class PluginApiBaseTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed. Uninitialize leaves the pool attached, so
  // without this the global would keep pointing at a pool that is gone when the next test starts.
  void TearDown() override {
    QorLogger::LogWriter::AttachInstance(nullptr);
    QorMisc::Concurrency::AttachGlobalThreadPool(nullptr);
  }

  // Log files are written here, so the directory has to outlive the loggers. They are released by
  // the end of TearDown, before this member is destroyed.
  QorTest::TempDirectory directory_;
  QorMisc::Concurrency::ThreadPool firstPool_{1};
  QorMisc::Concurrency::ThreadPool secondPool_{1};
};

}  // namespace

TEST_F(PluginApiBaseTest, InitializeAttachesTheHostServicesOnceAndBuildsTheVersions) {
  TestPluginApi api;
  // The version set does not exist until Initialize has run, so a host that asks earlier gets
  // null.
  EXPECT_EQ(api.GetSupportedVersions(), nullptr);

  const auto firstLogger = MakeLogger(directory_, "first");
  // The record is a temporary that dies at the end of this statement. The checks below therefore
  // also show that the base kept its own hold on what it needs.
  api.Initialize(QorPlugin::PluginInitialization(firstLogger, &firstPool_));
  ASSERT_NE(api.GetSupportedVersions(), nullptr);
  EXPECT_EQ(*api.GetSupportedVersions(), (std::set<uint32_t>{1, 7}));
  EXPECT_EQ(QorLogger::LogWriter::GetInstance(), firstLogger.get());
  EXPECT_EQ(&QorMisc::Concurrency::GetGlobalThreadPool(), &firstPool_);

  // The host may initialise at every start: a second call changes nothing.
  const std::set<uint32_t>* versions = api.GetSupportedVersions();
  // The second logger has no other owner and goes away with the record, since the base ignores it.
  // Comparing the version pointer, not just the contents, shows that a pointer the host fetched
  // earlier still refers to the current set.
  api.Initialize(QorPlugin::PluginInitialization(MakeLogger(directory_, "second"), &secondPool_));
  EXPECT_EQ(api.GetSupportedVersions(), versions);
  EXPECT_EQ(api.versionSetsMade, 1);
  EXPECT_EQ(QorLogger::LogWriter::GetInstance(), firstLogger.get());
  EXPECT_EQ(&QorMisc::Concurrency::GetGlobalThreadPool(), &firstPool_);
}

TEST_F(PluginApiBaseTest, UninitializeDropsOnlyTheLoggerAndInitializeAttachesAgain) {
  TestPluginApi api;
  // A host may call this on a plug-in that was never initialised, for example while cleaning up
  // after a failed start.
  api.Uninitialize();  // without Initialize: nothing
  EXPECT_FALSE(api.IsInitialized());

  const auto firstLogger = MakeLogger(directory_, "first");
  api.Initialize(QorPlugin::PluginInitialization(firstLogger, &firstPool_));
  api.Uninitialize();
  EXPECT_EQ(QorLogger::LogWriter::GetInstance(), nullptr);
  // The host stops its pool after its plug-ins: it stays attached.
  EXPECT_EQ(&QorMisc::Concurrency::GetGlobalThreadPool(), &firstPool_);
  // The plug-in no longer holds the host's logger.
  EXPECT_EQ(firstLogger.use_count(), 1);
  // The version set also survives, so the host can still read it after uninitialising.
  EXPECT_NE(api.GetSupportedVersions(), nullptr);

  const auto secondLogger = MakeLogger(directory_, "second");
  // Uninitialize reopened the way for Initialize, so this call is not ignored like a repeated one:
  // the second logger and pool replace the first.
  api.Initialize(QorPlugin::PluginInitialization(secondLogger, &secondPool_));
  EXPECT_EQ(QorLogger::LogWriter::GetInstance(), secondLogger.get());
  EXPECT_EQ(&QorMisc::Concurrency::GetGlobalThreadPool(), &secondPool_);
  // One set per initialisation that took effect: the first call made one and the call after
  // Uninitialize made another.
  EXPECT_EQ(api.versionSetsMade, 2);
}
