// With ref-count logs on, a reference to a record of a zombie datastore is
// refused (59) as inline counting refuses it, and a write of that record's key
// stores a fresh copy under a new id: the zombie is never handed a reference
// it would not count. Real write path, log service and local-file datastores.

#include "server/api/tests/RecordPathServices.h"
#include "server/foundation/files/FileFactory.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

namespace LogModeZombieTestNames {

using namespace QorRecordPathTest;

TEST(LogModeZombieTest, ReferencesToAZombiesRecordsAreRefusedAndItsKeysWrittenAnew) {
  QorTest::TempDirectory directory;
  RecordPathServices server(directory.Path(), std::make_shared<QorMisc::Filesystem::FileFactory>(), true);
  const std::vector<QorRecordId> ids = server.Write(SessionOf(1), {1, 2});
  server.Flush(SessionOf(1));
  ASSERT_EQ(ids.size(), 2u);
  const QorRecordId zombieRecord = ids[0];

  auto* inlineService =
      dynamic_cast<QorCore::IRefCountInlineProcessingServiceInternal*>(server.Services().RefCountInlineProcessingService.get());
  ASSERT_NE(inlineService, nullptr);
  inlineService->MakeZombieDatastore(zombieRecord.GetDatastoreId(), QorDataStructs::QorDatastoreCorrupted,
                                     QorMisc::ToBoostUuid(SessionOf(1).Id));

  // An increment through the storage API is refused, not acknowledged.
  std::vector<QorErrorCodes> errors;
  QorErrorCodes error = QorDataStructs::QorNoError;
  server.Facade().IncrementRefs(&zombieRecord, nullptr, 1, SessionOf(2), &error, errors);
  EXPECT_EQ(error, QorDataStructs::QorNoError);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>{QorDataStructs::QorDatastoreZombie});

  // A write of its key stores a new copy; the zombie's count stays.
  const std::vector<QorRecordId> again = server.Write(SessionOf(2), {1});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], zombieRecord);
  EXPECT_NE(again[0].GetDatastoreId(), zombieRecord.GetDatastoreId());
  server.Flush(SessionOf(2));

  const StoredRecord zombie = ReadStored(directory.Path(), zombieRecord);
  EXPECT_TRUE(zombie.Zombie);
  EXPECT_EQ(zombie.RefCount, 1);
  const StoredRecord copy = ReadStored(directory.Path(), again[0]);
  EXPECT_FALSE(copy.Zombie);
  EXPECT_EQ(copy.RefCount, 1);
  EXPECT_EQ(copy.Data, BytesOf(1));
}

}  // namespace LogModeZombieTestNames
