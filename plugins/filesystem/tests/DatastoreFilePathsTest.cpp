/*
 * Pins the data and metadata paths built from one datastore's parameters, and the suffixes of
 * their updated and backup variants.
 */
#include "plugins/filesystem/DatastoreFilePaths.h"

#include <gtest/gtest.h>

TEST(DatastoreFilePathsTest, PathsOfAKnownId) {
  QorFilesystem::FileDatastoreParameters parameters;
  parameters.StorageLocationId = 1;
  parameters.InstanceId = 1;
  parameters.DatastoreNumber = 1;
  parameters.RecordType = 1;
  const QorFilesystem::DatastoreFilePaths paths(parameters, "/srv/data", "/srv/metadata");
  // 281474976776449 is 0x1000000010101: each of the four parameters set to 1 shows as one set bit.
  EXPECT_EQ(paths.Data, "/srv/data/198/198-281474976776449");
  EXPECT_EQ(paths.Metadata, "/srv/metadata/198/198-281474976776449");
  EXPECT_EQ(paths.UpdatedData(), "/srv/data/198/198-281474976776449.updated");
  EXPECT_EQ(paths.BackupMetadata(), "/srv/metadata/198/198-281474976776449.backup");
}
