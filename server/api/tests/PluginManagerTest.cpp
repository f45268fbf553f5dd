// The plug-in manager and loader over the real local-file plug-in module,
// copied into temporary "plugins" folders under chosen names.

#include "plugins/common/interfaces/IPluginApi.h"
#include "server/api/plugins/PluginLibrary.h"
#include "server/api/plugins/PluginLoader.h"
#include "server/api/plugins/PluginManager.h"
#include "server/foundation/errors/QorException.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using QorPlugin::PluginLoader;
using QorPlugin::PluginManager;

// A "plugins" folder holding copies of the local-file plug-in module.
class PluginFolderTest : public ::testing::Test {
 protected:
  std::filesystem::path Folder() const { return root_ / "plugins"; }

  // Creates the parent folders first, so a nested path such as "nested/x.so" works as well as a
  // plain name. The copy throws if the target already exists, so a test uses each path once.
  void AddModuleCopy(const std::filesystem::path& relativePath) {
    const auto target = Folder() / relativePath;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(QOR_PLUGIN_FILESYSTEM_MODULE, target);
  }

  void AddFile(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(Folder());
    QorTest::WriteWholeFile(Folder() / name, content);
  }

  // The manager is given a function that makes loaders, not a loader. The function holds its own
  // copy of the path, so it stays valid after this call returns, and the folder need not exist
  // yet.
  PluginManager MakeManager() const {
    const auto folder = Folder();
    return PluginManager([folder] { return std::make_unique<PluginLoader>(std::vector{folder}); });
  }

  QorTest::TempDirectory root_;
};

// Four copies of one working module differ only in name or place, so whatever is not loaded was
// turned down for its path and not for its content. The nested copy has a file name that is
// accepted at the top level, which shows that subfolders are not searched.
TEST_F(PluginFolderTest, OnlyTheExactFileNamesAreLoaded) {
  AddModuleCopy("qor_plugin_filesystem.so");
  AddModuleCopy("QOR_PLUGIN_FILESYSTEM.so");
  AddModuleCopy("qor_plugin_filesystem.so.1");
  AddModuleCopy("nested/qor_plugin_azure.so");
  auto manager = MakeManager();
  manager.LoadPlugins();

  ASSERT_EQ(manager.GetPlugins().size(), 1u);
  const auto& plugin = *manager.GetPlugins().front();
  EXPECT_EQ(plugin.GetName(), "Filesystem");
  EXPECT_EQ(plugin.GetLibraryFileName(), "qor_plugin_filesystem.so");
  EXPECT_EQ(*plugin.GetReservedField(), 0u);
  ASSERT_NE(plugin.GetPluginApi(), nullptr);
  // Loading alone makes no plug-in current; a selecting call such as GetFilesystemPlugin has to
  // follow.
  EXPECT_EQ(manager.GetCurrentPlugin(), nullptr);
}

TEST_F(PluginFolderTest, SelectionAndLookup) {
  AddModuleCopy("qor_plugin_filesystem.so");
  auto manager = MakeManager();
  manager.LoadPlugins();

  // A try block instead of EXPECT_THROW lets the test check the error code and the message as well
  // as the type.
  try {
    manager.GetCurrentPluginApi();
    FAIL() << "no plug-in is current yet";
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
    EXPECT_NE(std::string(e.what()).find("No plugin has been loaded"), std::string::npos);
  }
  // GetPlugin looks up without selecting.
  QorPlugin::IPluginApi* api = manager.GetPlugin("Filesystem");
  EXPECT_EQ(manager.GetCurrentPlugin(), nullptr);
  // Names are matched with case: "Filesystem" was found just above, "filesystem" throws.
  EXPECT_THROW(manager.GetPlugin("filesystem"), QorMisc::InvalidOperationException);

  // Unlike GetPlugin, this call also selects, so the current API becomes the very pointer that the
  // lookup returned before.
  EXPECT_EQ(manager.GetFilesystemPlugin(), manager.GetPlugins().front().get());
  EXPECT_EQ(manager.GetCurrentPluginApi(), api);
  try {
    manager.GetAzurePlugin();
    FAIL() << "there is no cloud plug-in";
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
    EXPECT_NE(std::string(e.what()).find("Azure plugin has not been loaded"), std::string::npos);
  }
  // A failed selection keeps the current plug-in.
  EXPECT_EQ(manager.GetCurrentPluginApi(), api);

  // Loading again forgets the selection.
  manager.LoadPlugins();
  EXPECT_EQ(manager.GetCurrentPlugin(), nullptr);
  // Still one and not two: a second load replaces the list and does not append to it.
  EXPECT_EQ(manager.GetPlugins().size(), 1u);
}

TEST_F(PluginFolderTest, LibrariesThatAreNoPluginAreSkipped) {
  // Not a library at all, and a library without the export, under the
  // accepted names: both skipped, the real plug-in still loads.
  AddFile("qor_plugin_azure.so", "not an ELF file");
  AddModuleCopy("qor_plugin_filesystem.so");
  auto manager = MakeManager();
  manager.LoadPlugins();
  ASSERT_EQ(manager.GetPlugins().size(), 1u);
  EXPECT_EQ(manager.GetPlugins().front()->GetName(), "Filesystem");

  // Placed outside the plug-in folder and opened directly, because the manager would skip it
  // silently and hide the reason that is checked here.
  const auto noExport = root_ / "no-export.so";
  std::filesystem::copy_file(QOR_LOCAL_SERVER_LIBRARY, noExport);
  try {
    QorPlugin::PluginLibrary library(noExport.string());
    FAIL() << "a library without LoadPluginContext is no plug-in";
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to get address of LoadPluginContext from"), std::string::npos);
  }
  // A missing file gives the same exception type as a missing export, so a caller can handle both
  // in one place.
  EXPECT_THROW(QorPlugin::PluginLibrary((root_ / "missing.so").string()), QorMisc::InvalidOperationException);
}

// The test fixes that one entry remains, not which file it came from: the name comes from the
// module, and both copies report the same one.
TEST_F(PluginFolderTest, TheFirstOfTwoLibrariesWithOneNameStays) {
  // Both files hold the local-file plug-in, so both are named "Filesystem".
  AddModuleCopy("qor_plugin_filesystem.so");
  AddModuleCopy("qor_plugin_azure.so");
  auto manager = MakeManager();
  manager.LoadPlugins();
  ASSERT_EQ(manager.GetPlugins().size(), 1u);
  EXPECT_EQ(manager.GetPlugins().front()->GetName(), "Filesystem");
}

TEST_F(PluginFolderTest, MissingFolderLoadsNothingAndAFileInItsPlaceFails) {
  auto manager = MakeManager();
  manager.LoadPlugins();
  EXPECT_TRUE(manager.GetPlugins().empty());
  try {
    manager.GetFilesystemPlugin();
    FAIL() << "nothing was loaded";
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
    EXPECT_NE(std::string(e.what()).find("Filesystem plugin has not been loaded"), std::string::npos);
  }

  // Nothing has created the folder so far, so its path is free for a plain file. The same manager
  // then meets an error where the absent folder gave an empty list, and the filesystem exception
  // reaches the caller unchanged.
  QorTest::WriteWholeFile(Folder(), "a file where the folder should be");
  EXPECT_THROW(manager.LoadPlugins(), std::filesystem::filesystem_error);
}

// The expected path comes from the link to the running binary, so it does not depend on the
// working directory: a binary /opt/t/tests gives /opt/t/plugins.
TEST(PluginLoaderTest, SearchesNextToTheProcessExecutable) {
  const auto folders = PluginLoader().GetSearchFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders.front(), std::filesystem::read_symlink("/proc/self/exe").parent_path() / "plugins");
}

}  // namespace
