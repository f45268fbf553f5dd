/*
 * Runs StorageAccountProvider against a real configuration file in a temporary directory. Each
 * test writes the accounts first, then builds a configuration provider for one instance number and
 * the account provider on top of it, whose constructor loads the table and picks the native
 * account. Rewriting the file later has no effect until a lookup misses and triggers a reload.
 * Results are judged by returned accounts, error codes, reload counts and captured log records.
 */
#include "server/config/StorageAccountProvider.h"
#include "server/config/XmlServiceConfigurationProvider.h"
#include "server/config/tests/ConfigurationTestSupport.h"
#include "server/foundation/errors/QorException.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace QorMisc;
using QorCore::StorageAccountProvider;

namespace {

// Counts the reloads a storage-account provider asks for.
class CountingProvider : public XmlServiceConfigurationProvider {
 public:
  using XmlServiceConfigurationProvider::XmlServiceConfigurationProvider;
  // Counts before delegating, so a reload that throws is counted too. A virtual call made while
  // the base constructor runs would not reach this override.
  void Reload() override {
    ++reloads;
    XmlServiceConfigurationProvider::Reload();
  }
  std::atomic<int> reloads{0};
};

class StorageAccountProviderTest : public ::testing::Test {
 protected:
  // Replaces the whole file but tells no provider about it. The items go in unescaped, so
  // connection strings must not contain XML special characters.
  void WriteAccounts(const std::string& items, const std::string& misc = "") {
    QorConfigTest::WriteConfigurationFile(
        path_, "<StorageAccounts>" + items + "</StorageAccounts><MiscAccount value=\"" + misc + "\"/>");
  }
  static std::string Account(int id, int serviceId, const std::string& connectionString) {
    return "<StorageAccount id='" + std::to_string(id) + "' qorServiceId='" + std::to_string(serviceId) +
           "' connectionString='" + connectionString + "'/>";
  }

  QorTest::TempDirectory dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::filesystem::path path_ = dir_ / "qor.xml";
};

// Returns 0 when nothing was thrown, and then leaves message untouched. Exceptions other than
// QorException pass through and fail the test.
uint64_t AccountCodeOf(const std::function<void()>& action, std::string* message = nullptr) {
  try {
    action();
  } catch (const QorException& e) {
    if (message != nullptr) *message = e.what();
    return e.GetErrorCode();
  }
  return 0;
}

}  // namespace

TEST_F(StorageAccountProviderTest, NativeAccountAndTable) {
  WriteAccounts(Account(1, 1, "AccountName=first") + Account(1, 2, "AccountName=dropped") +
                    Account(2, 2, "AccountName=second"),
                "AccountName=misc");
  // For instance 2 the entry with id 1 and service id 2 comes first, but id 1 is already taken, so
  // it is dropped. The native account is therefore id 2, not the dropped one.
  CountingProvider configuration(2, path_.string());
  // Has to exist before the provider, which writes its line while being constructed.
  QorTest::LogCapture log;
  StorageAccountProvider accounts(configuration);
  const auto records = log.Records();

  // The first account with an id wins; the native account is the first listed
  // for this instance among those kept.
  EXPECT_EQ(accounts.GetStorageAccount(1), (StorageAccount{1, 1, "AccountName=first"}));
  EXPECT_EQ(accounts.GetNativeStorageAccount(), (StorageAccount{2, 2, "AccountName=second"}));
  EXPECT_EQ(accounts.GetDataStorageAccount(), accounts.GetNativeStorageAccount());
  EXPECT_EQ(accounts.GetNativeStorageAccountForInstance(1), (StorageAccount{1, 1, "AccountName=first"}));
  // 0x101 is 257, whose low byte is 1, and it gets the account of instance 1.
  EXPECT_EQ(accounts.GetNativeStorageAccountForInstance(0x101), (StorageAccount{1, 1, "AccountName=first"}));
  // Only the connection string comes from the MiscAccount element; both ids are 255.
  EXPECT_EQ(accounts.GetMiscStorageAccount(), (StorageAccount{255, 255, "AccountName=misc"}));
  EXPECT_EQ(configuration.reloads, 1);

  // The start-up line never shows the connection string.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "QOR instance 2 will use storage account id 2 connection string ?");
  EXPECT_EQ(records[0].severity, QorLogger::LogSeverity::Info);
  EXPECT_EQ(records[0].functionName, "QorCore::StorageAccountProvider::StorageAccountProvider");

  std::string message;
  EXPECT_EQ(AccountCodeOf([&] { accounts.GetNativeStorageAccountForInstance(9); }, &message), 7u);
  // Compares the first line only, since what() may carry more text after it. Without a line break,
  // find returns npos and substr keeps the whole text.
  EXPECT_EQ(message.substr(0, message.find('\n')), "Failed to find native storage account for QOR instance 9");
}

TEST_F(StorageAccountProviderTest, InstanceWithoutAccountCannotStart) {
  WriteAccounts(Account(1, 1, "AccountName=a") + Account(2, 2, "AccountName=b"));
  XmlServiceConfigurationProvider configuration(3, path_.string());
  std::string message;
  // The provider is built inside the lambda because the constructor itself throws. Accounts exist
  // here, but none for instance 3; with an empty list the constructor only warns.
  EXPECT_EQ(AccountCodeOf([&] { StorageAccountProvider accounts(configuration); }, &message), 7u);
  EXPECT_EQ(message.substr(0, message.find('\n')), "Failed to find native storage account for QOR instance 3");
}

TEST_F(StorageAccountProviderTest, NoAccountsOnlyWarns) {
  WriteAccounts("");
  CountingProvider configuration(1, path_.string());
  QorTest::LogCapture log;
  StorageAccountProvider accounts(configuration);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "No storage accounts found");
  EXPECT_EQ(records[0].severity, QorLogger::LogSeverity::Warning);
  EXPECT_EQ(accounts.GetNativeStorageAccount(), (StorageAccount{0, 255, ""}));
  EXPECT_EQ(accounts.GetMiscStorageAccount(), (StorageAccount{255, 255, ""}));
  // The native account reports id 0 here, but it is not an entry of the table, so looking up 0
  // still fails.
  EXPECT_EQ(AccountCodeOf([&] { accounts.GetStorageAccount(0); }), 60u);
}

// An unknown id reloads the configuration once: an account added meanwhile is
// found, one still missing fails with 60.
TEST_F(StorageAccountProviderTest, UnknownIdReloadsOnce) {
  WriteAccounts(Account(1, 1, "AccountName=a"));
  CountingProvider configuration(1, path_.string());
  StorageAccountProvider accounts(configuration);
  // Fatal, because the later counts of 2 and 3 build on this single reload by the constructor.
  ASSERT_EQ(configuration.reloads, 1);

  std::string message;
  EXPECT_EQ(AccountCodeOf([&] { accounts.GetStorageAccount(7); }, &message), 60u);
  EXPECT_EQ(message.substr(0, message.find('\n')), "Failed to find storage account w/ id 7");
  EXPECT_EQ(configuration.reloads, 2);

  WriteAccounts(Account(1, 1, "AccountName=a") + Account(7, 4, "AccountName=seven"), "AccountName=misc2");
  EXPECT_EQ(accounts.GetStorageAccount(7), (StorageAccount{7, 4, "AccountName=seven"}));
  EXPECT_EQ(configuration.reloads, 3);
  // The reload caused by looking up id 7 refreshed the misc account as well.
  EXPECT_EQ(accounts.GetMiscStorageAccount().ConnectionString, "AccountName=misc2");
  // Known ids need no reload; the native account stays what it was.
  EXPECT_EQ(accounts.GetStorageAccount(7).Id, 7u);
  EXPECT_EQ(configuration.reloads, 3);
  EXPECT_EQ(accounts.GetNativeStorageAccount(), (StorageAccount{1, 1, "AccountName=a"}));
}

// A configuration that became unreadable fails the lookup with its own error
// and leaves the table as it was.
TEST_F(StorageAccountProviderTest, FailedReloadKeepsTheTable) {
  WriteAccounts(Account(1, 1, "AccountName=a"));
  XmlServiceConfigurationProvider configuration(1, path_.string());
  StorageAccountProvider accounts(configuration);
  // The root element is never closed, so the next reload cannot parse the file and the lookup ends
  // with 106 instead of 60.
  QorTest::WriteWholeFile(path_, "<ServiceConfiguration>");
  EXPECT_EQ(AccountCodeOf([&] { accounts.GetStorageAccount(2); }), 106u);
  // The file is still broken at this point, so these answers must come from the table loaded
  // earlier.
  EXPECT_EQ(accounts.GetStorageAccount(1), (StorageAccount{1, 1, "AccountName=a"}));
  EXPECT_EQ(accounts.GetNativeStorageAccountForInstance(1).Id, 1u);
}
