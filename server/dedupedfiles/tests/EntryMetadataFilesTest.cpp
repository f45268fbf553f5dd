// Entry headers and custom metadata straight from storage: lazily made
// directory headers and metadata files, keys and values at their limits,
// and the name tests listings hide files by.

#include "server/dedupedfiles/formats/EntryMetadataFiles.h"
#include "server/dedupedfiles/tests/DedupedFilesTestSupport.h"
#include "server/foundation/files/FileFactory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace EntryMetadataFilesTestNames {

using QorCore::DedupedFileIo::CustomMetadataBlock;
using QorCore::DedupedFileIo::EntryMetadataFiles;
using QorDedupedFilesTest::DedupedFilesCode;

// Copies the value out with memcpy because the offsets read here, such as 12 for an int64_t, need
// not be aligned for T. The bounds are not checked: reading an int64_t at 28 needs at least 36
// bytes, so the caller checks the size first.
template <typename T>
T EntryAt(const std::string& bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Each test gets its own temporary directory holding an empty directory "d" and a plain file "f".
// files_ is built from factory_, so factory_ has to stay declared ahead of it.
class EntryMetadataFilesTest : public ::testing::Test {
 protected:
  EntryMetadataFilesTest() {
    std::filesystem::create_directories(Dir());
    // The stream is a temporary and closes at the end of the statement, so all 65 zero bytes are
    // in the file before a test body runs.
    std::ofstream(File()) << std::string(65, '\0');
  }
  std::string Dir() const { return directory_.Path().string() + "/d"; }
  std::string File() const { return directory_.Path().string() + "/f"; }

  QorTest::TempDirectory directory_;
  QorMisc::Filesystem::FileFactory factory_;
  EntryMetadataFiles files_{factory_};
};

// A side file is known by how its last component ends, so "a.bmp\b" is none: its last component is
// "b". Directory metadata files need the whole component to match, which is why a trailing "2" is
// enough to fail.
TEST_F(EntryMetadataFilesTest, NameTestsMatchWholeLastComponentsCaseSensitively) {
  struct Case {
    const char* name;
    bool side;
    bool directoryMetadata;
  };
  for (const Case& c : std::vector<Case>{{"a.bmp", true, false},
                                         {"dir\\a.ownbmp", true, false},
                                         {"dir/x.custommd", true, false},
                                         {".bmp", true, false},
                                         {"a.BMP", false, false},
                                         {"a.bmp.x", false, false},
                                         {"a.bmp\\b", false, false},
                                         {"d/.dedupeddirmetadata", false, true},
                                         {".dedupeddircustommetadata", false, true},
                                         {".dedupeddirmetadata2", false, false},
                                         {"plain", false, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EntryMetadataFiles::IsSideFileName(c.name), c.side);
    EXPECT_EQ(EntryMetadataFiles::IsDirectoryMetadataFileName(c.name), c.directoryMetadata);
  }
}

TEST_F(EntryMetadataFilesTest, ADirectoryGetsItsHeaderOnFirstReadAndKeepsIt) {
  bool created = false;
  const auto header = files_.ReadHeader(Dir(), &created);
  EXPECT_TRUE(created);
  const std::string bytes = QorTest::ReadWholeFile(Dir() + "/.dedupeddirmetadata");
  // Asserted rather than expected, because the reads below reach up to byte 36 and would run past
  // a shorter string.
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 8), "DFHMAGIC");
  EXPECT_EQ(EntryAt<uint32_t>(bytes, 8), 5u);
  // The 64-bit fields at 12, 20 and 28 start out with one and the same value in a header just
  // made.
  EXPECT_EQ(EntryAt<int64_t>(bytes, 12), EntryAt<int64_t>(bytes, 20));
  EXPECT_EQ(EntryAt<int64_t>(bytes, 12), EntryAt<int64_t>(bytes, 28));
  // The same access time as in the first read shows that the stored header is used again and not
  // replaced by a new one.
  const auto info = files_.GetEntryInfo(Dir());
  EXPECT_EQ(info.IndexFileFormat, 5u);
  EXPECT_EQ(info.LastAccessTime, header.LastAccessTime);
  EXPECT_EQ(info.Handle, -1);

  // A path that does not exist is an error, not a reason to make a header, and a plain file is
  // refused where a directory is required.
  EXPECT_EQ(DedupedFilesCode([&] { files_.ReadHeader(directory_.Path().string() + "/none"); }),
            QorDataStructs::QorDedupedFileDoesNotExist);
  EXPECT_EQ(DedupedFilesCode([&] { files_.SetDirectoryModificationTime(File()); }),
            QorDataStructs::QorInvalidOperation);
  files_.DeleteDirectoryMetadataFiles(Dir());
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/.dedupeddirmetadata"));
  // Nothing is left to delete the second time. An exception here would fail the test, so deleting
  // has to accept missing files.
  files_.DeleteDirectoryMetadataFiles(Dir());
}

TEST_F(EntryMetadataFilesTest, ValuesRoundTripAtTheirLimitsAndRefusalsTouchNothing) {
  // The first access of any kind makes the whole zeroed block.
  EXPECT_EQ(DedupedFilesCode([&] { files_.GetEntryMetadataValue("k", Dir()); }),
            QorDataStructs::QorDedupedFileNoMetadata);
  // The failed lookup above still left a full-size block behind; file_size would throw if the file
  // were missing.
  EXPECT_EQ(std::filesystem::file_size(Dir() + "/.dedupeddircustommetadata"), CustomMetadataBlock::Size);

  // These are the longest accepted lengths: the refusals below use 128 and 1024, one byte more
  // each.
  const std::string key(127, 'k');
  const std::string value(1023, 'v');
  files_.SetEntryMetadataValue(key, value, Dir());
  EXPECT_EQ(files_.GetEntryMetadataValue(key, Dir()), value);
  // A key present is replaced, not added a second time.
  files_.SetEntryMetadataValue(key, "second", Dir());
  EXPECT_EQ(files_.GetEntryMetadataValue(key, Dir()), "second");
  files_.DeleteEntryMetadataValue(key, Dir());
  EXPECT_EQ(DedupedFilesCode([&] { files_.GetEntryMetadataValue(key, Dir()); }),
            QorDataStructs::QorDedupedFileNoMetadata);

  // Deleting a key that is not there neither fails nor counts as a change, so the change time has
  // to stay the same.
  const auto before = files_.ReadHeader(Dir());
  files_.DeleteEntryMetadataValue("unknown", Dir());
  EXPECT_EQ(files_.ReadHeader(Dir()).LastMetadataChangeTime, before.LastMetadataChangeTime);

  // A file's metadata lies beside it; refused requests create nothing.
  struct Refusal {
    std::string key;
    std::string value;
    uint64_t code;
  };
  // All three requests go to the plain file, which has no metadata file yet, so the check after
  // the loop can tell whether a refusal created one.
  for (const Refusal& r :
       std::vector<Refusal>{{"", "v", QorDataStructs::QorDedupedFileBadMetadataKey},
                            {std::string(128, 'k'), "v", QorDataStructs::QorDedupedFileBadMetadataKey},
                            {"k", std::string(1024, 'v'), QorDataStructs::QorInvalidParameter}}) {
    EXPECT_EQ(DedupedFilesCode([&] { files_.SetEntryMetadataValue(r.key, r.value, File()); }), r.code);
  }
  EXPECT_FALSE(std::filesystem::exists(File() + ".custommd"));
  // The first accepted value creates the side file, so this has to follow the check that none
  // exists.
  files_.SetEntryMetadataValue("k", "v", File());
  EXPECT_EQ(std::filesystem::file_size(File() + ".custommd"), CustomMetadataBlock::Size);
  EXPECT_EQ(files_.GetEntryMetadataValue("k", File()), "v");

  // "k" already takes one place and the loop adds 511 more, which fills all 512. The next call
  // uses a new key, as replacing a present one would need no further place.
  for (int i = 0; i < 511; ++i) files_.SetEntryMetadataValue("key" + std::to_string(i), "v", File());
  EXPECT_EQ(DedupedFilesCode([&] { files_.SetEntryMetadataValue("one more", "v", File()); }),
            QorDataStructs::QorDedupedFileNoMoreMetadata);
}

}  // namespace EntryMetadataFilesTestNames
