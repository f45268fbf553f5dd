// The records the storage API defines, and the masking of secrets in logged
// configuration texts.

#include "qor/DedupedFileSystemEntry.h"
#include "qor/ServiceVersion.h"
#include "server/api/server/MaskedConfigurationText.h"
#include "server/api/types/DedupeCacheMigrationRequestConversion.h"
#include "server/foundation/errors/QorException.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

namespace StorageApiTypesTestNames {

TEST(StorageApiTypesTest, VersionRecordsAreTheirByteImages) {
  QorDataStructs::ServiceInfo info;
  info.Version.Version = QorDataStructs::ServiceVersion::Current;
  info.Info = QorDataStructs::ServiceInfo::CurrentInfo;
  // A 1 at offset 0 and a 1 at offset 8, low byte first. This pins the values of both constants as
  // well as where the second field starts, so a changed type or packing shows up here.
  const uint8_t expected[12] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&info, expected, sizeof(expected)), 0);
}

TEST(StorageApiTypesTest, DirectoryEntriesKeepTheirNameTerminated) {
  const auto entry = QorDataStructs::DedupedFileSystemEntry::Directory("backups\\daily");
  const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
  EXPECT_STREQ(entry.Name, "backups\\daily");
  EXPECT_EQ(bytes[255], 2);  // EntryType, little-endian
  // Starts at 259, four bytes after the entry type's offset of 255, and runs to the end of the
  // record: a directory made from a name alone leaves everything there zero.
  for (size_t i = 259; i < sizeof(entry); ++i) EXPECT_EQ(bytes[i], 0) << i;

  // 300 characters are cut to 254. With the terminator that makes 255 bytes, offsets 0 to 254,
  // which ends just before the entry type at offset 255.
  const std::string longName(300, 'n');
  const auto cut = QorDataStructs::DedupedFileSystemEntry::Directory(longName);
  EXPECT_EQ(std::strlen(cut.Name), 254u);
}

TEST(StorageApiTypesTest, MigrationRequestsBecomeWorkDescriptors) {
  // The empty parentheses of make_unique value-initialize the request, and the test relies on
  // untouched bytes being zero, for instance as the terminator after the filled host below.
  auto request = std::make_unique<QorDataStructs::DedupeCacheMigrationRequest>();
  std::strcpy(request->Existing[0].Host, "redis-a");
  std::strcpy(request->Existing[0].Password, "secret");
  request->Existing[0].Port = 6379;
  // Fills all but the last byte, which stays zero as the terminator. The descriptor is expected to
  // hold 63 characters, so the field has 64 bytes.
  std::memset(request->Existing[1].Host, 'h', sizeof(request->Existing[1].Host) - 1);  // as long as fits
  request->Existing[1].Port = 65535;
  std::strcpy(request->New[0].Host, "redis-b");
  request->New[0].Port = 1;
  // This second entry lies beyond NewCount, which is 1. Its port of -5 would be refused if it were
  // read, so the conversion succeeding shows that entries past the count are neither checked nor
  // copied.
  std::strcpy(request->New[1].Host, "not counted");
  request->New[1].Port = -5;
  request->ExistingCount = 2;
  request->NewCount = 1;

  const auto descriptor = QorDataStructs::ToWorkDescriptor(*request);
  ASSERT_EQ(descriptor.ExistingInstances.size(), 2u);
  EXPECT_EQ(descriptor.ExistingInstances[0].Host, "redis-a");
  EXPECT_EQ(descriptor.ExistingInstances[0].Password, "secret");
  EXPECT_EQ(descriptor.ExistingInstances[0].Port, 6379u);
  EXPECT_EQ(descriptor.ExistingInstances[1].Host, std::string(63, 'h'));
  EXPECT_EQ(descriptor.ExistingInstances[1].Port, 65535u);
  ASSERT_EQ(descriptor.NewInstances.size(), 1u);
  EXPECT_EQ(descriptor.NewInstances[0].Host, "redis-b");
}

TEST(StorageApiTypesTest, MigrationRequestsWithAFieldOutOfBoundsAreRefused) {
  using Request = QorDataStructs::DedupeCacheMigrationRequest;
  // One way to spoil a valid request, with the field name the error message has to give.
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    const char* field;
  };
  // The port cases sit just outside the accepted range: 0 and 65536 are refused here, while the
  // test above converts 1 and 65535. The two text cases fill the whole array, leaving no byte for
  // a terminator.
  const Case cases[] = {
      {"host without terminator", [](Request& r) { std::memset(r.New[0].Host, 'h', sizeof(r.New[0].Host)); }, "Host"},
      {"password without terminator",
       [](Request& r) { std::memset(r.Existing[0].Password, 'p', sizeof(r.Existing[0].Password)); }, "Password"},
      {"port 0", [](Request& r) { r.New[0].Port = 0; }, "Port"},
      {"negative port", [](Request& r) { r.Existing[0].Port = -1; }, "Port"},
      {"port 65536", [](Request& r) { r.Existing[0].Port = 65536; }, "Port"},
      {"count past the array", [](Request& r) { r.NewCount = 251; }, "NewCount"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh valid request for each case, so that the one change applied below is the sole reason
    // for a refusal and nothing carries over from the case before.
    auto request = std::make_unique<Request>();
    std::strcpy(request->Existing[0].Host, "redis-a");
    request->Existing[0].Port = 6379;
    std::strcpy(request->New[0].Host, "redis-b");
    request->New[0].Port = 6380;
    request->ExistingCount = 1;
    request->NewCount = 1;
    test.change(*request);
    try {
      QorDataStructs::ToWorkDescriptor(*request);
      ADD_FAILURE() << "accepted";
    } catch (const QorMisc::ArgumentException& error) {
      // Both the code and the whole message are compared, so for port 65536 the text has to be
      // exactly Invalid argument 'Port'. An exception of another type is not caught here and fails
      // the test.
      EXPECT_EQ(error.GetErrorCode(), QorDataStructs::QorInvalidParameter);
      EXPECT_EQ(std::string(error.what()), std::string("Invalid argument '") + test.field + "'");
    }
  }
}

TEST(MaskedConfigurationTextTest, SecretsAreReplacedWhereverTheyAre) {
  struct Case {
    const char* text;
    const char* masked;
  };
  // A secret's value is replaced as a whole, even when it is an object, as with the nested
  // password, and also inside arrays. Other values, such as the port and the log path, come
  // through unchanged. Text that does not parse gives a fixed notice, because the secrets in it
  // cannot be located and must not reach the log.
  const Case cases[] = {
      {R"({"miscAccount":"AccountKey=abc","port":0})", R"({"miscAccount":"***","port":0})"},
      {R"({"MetadataAccount":"k"})", R"({"MetadataAccount":"***"})"},
      {R"({"storageAccounts":[{"id":1,"connectionString":"k"}]})",
       R"({"storageAccounts":[{"id":1,"connectionString":"***"}]})"},
      {R"({"deduplicationCacheInstances":[{"host":"h","password":{"nested":"k"}}]})",
       R"({"deduplicationCacheInstances":[{"host":"h","password":"***"}]})"},
      {R"({"localLogFilePath":"/var/log/qor"})", R"({"localLogFilePath":"/var/log/qor"})"},
      {R"({"miscAccount":"k")", "<configuration text not shown: not valid JSON>"},
  };
  for (const auto& c : cases) EXPECT_EQ(QorServer::MaskConfigurationSecrets(c.text), c.masked) << c.text;
}

}  // namespace StorageApiTypesTestNames
