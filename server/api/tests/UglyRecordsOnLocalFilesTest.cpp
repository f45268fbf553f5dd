// Ugly records through a real server's write path over the local-file
// datastores, which cannot hold them: the write is refused with 7 before any
// datastore is made, so the session's flush commits none and the numbering
// goes on as if the write had never come.

#include "server/api/tests/RecordPathServices.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace UglyRecordsOnLocalFilesTestNames {

using namespace QorRecordPathTest;

// Regular files below `root`.
size_t UglyFilesBelow(const std::filesystem::path& root) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) ++count;
  }
  return count;
}

TEST(UglyRecordsOnLocalFilesTest, AWriteIsRefusedBeforeAnyDatastoreIsMade) {
  QorTest::TempDirectory directory;
  RecordPathServices server(directory.Path(), std::make_shared<QorMisc::Filesystem::FileFactory>());
  const auto session = SessionOf(3);
  std::vector<QorDataStructs::QorUglyRecordMetadata> metadata(2);
  for (uint32_t i = 0; i < metadata.size(); ++i) {
    metadata[i].Key.Bytes[32] = static_cast<uint8_t>(i + 1);
    metadata[i].DataSize = kRecordSize;
  }
  const std::vector<uint8_t> data(2 * kRecordSize, 9);
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  QorErrorCodes error = QorDataStructs::QorNoError;
  server.Facade().WriteRawRecords(session, data.data(), metadata.data(), ids, metadata.size(), 0, &error, errors,
                                  kRecordSize);
  EXPECT_EQ(error, QorDataStructs::QorInvalidOperation);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorInvalidOperation));
  server.Flush(session);
  const auto location = LocationUnder(directory.Path());
  EXPECT_EQ(UglyFilesBelow(location.DataPath), 0u);
  EXPECT_EQ(UglyFilesBelow(location.MetadataPath), 0u);

  // Normal records take the first number.
  const auto written = server.Write(session, {1});
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(written[0].GetDatastoreNumber()), 1u);
  server.Flush(session);
}

}  // namespace UglyRecordsOnLocalFilesTestNames
