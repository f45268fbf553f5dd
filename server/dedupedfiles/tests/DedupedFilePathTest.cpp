// Names of deduped files: normalising, the refusals of client names, the
// directory of a name, storage paths and deletion names.

#include "server/dedupedfiles/formats/DedupedFilePath.h"
#include "server/dedupedfiles/formats/DeletionName.h"
#include "server/foundation/errors/QorException.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace DedupedFilePathTestNames {

using namespace QorCore::DedupedFileIo;

TEST(DedupedFilePathTest, NamesNormaliseToBackslashesWithoutOuterSeparators) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dir/file/", "dir\\file"},
      {"\\dir\\file", "dir\\file"},
      {"dir/file", "dir\\file"},
      {"\\", "\\"},
      {"/", "\\"},
      {"\\\\x", "\\x"},
      {"a//b", "a\\\\b"},
      {"file", "file"},
      {"", ""},
  };
  for (const auto& [name, normalized] : cases) EXPECT_EQ(NormalizeName(name), normalized) << name;
}

TEST(DedupedFilePathTest, ClientNamesStayInsideTheRootAndClearOfTheServicesFiles) {
  const std::string root = "/srv/deduped";
  const std::vector<std::string> accepted = {"file",   "dir\\file",        "a\\b\\c.dat",        "x.bmpx",
                                             "x\\..a", "dir\\.stortmp\\x", std::string(254, 'n')};
  for (const std::string& name : accepted) {
    EXPECT_NO_THROW(CheckClientName(NormalizeName(name), root)) << name;
  }
  const std::vector<std::string> refused = {"",
                                            "\\",
                                            "..\\x",
                                            "a/../b",
                                            "\\\\x",
                                            "a//b",
                                            ".\\x",
                                            "x\\.",
                                            ".stortmp",
                                            ".stortmp\\x",
                                            ".stortmpx\\y",
                                            "x.bmp",
                                            "d\\x.ownbmp",
                                            "x.custommd",
                                            "d\\.dedupeddirmetadata",
                                            ".dedupeddircustommetadata\\x",
                                            std::string(255, 'n')};
  for (const std::string& name : refused) {
    try {
      CheckClientName(NormalizeName(name), root);
      ADD_FAILURE() << "accepted " << name;
    } catch (const QorMisc::QorException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidParameter) << name;
    }
  }
  // The storage path counts: root, "/" and the name within 4,095 bytes.
  const std::string longRoot(4095 - 1 - 10, 'r');
  EXPECT_NO_THROW(CheckClientName(std::string(10, 'n'), longRoot));
  EXPECT_THROW(CheckClientName(std::string(11, 'n'), longRoot), QorMisc::InvalidOperationException);
}

TEST(DedupedFilePathTest, DirectoriesAndStoragePaths) {
  EXPECT_EQ(GetDirectoryName("\\"), "\\");
  EXPECT_EQ(GetDirectoryName("file"), "\\");
  EXPECT_EQ(GetDirectoryName("a\\b\\file"), "a\\b");
  EXPECT_EQ(JoinRoot("/srv/deduped", "a\\b\\file"), "/srv/deduped/a/b/file");
  EXPECT_EQ(JoinRoot("/srv/deduped/", "file"), "/srv/deduped/file");
  EXPECT_EQ(JoinRoot("/srv/deduped", "\\"), "/srv/deduped");
  EXPECT_THROW(JoinRoot(std::string(4090, 'r'), "file5"), QorMisc::InvalidOperationException);
}

TEST(DedupedFilePathTest, DeletionNamesAreUniqueAndFitTheNameBuffer) {
  const std::string name = MakeDeletionName("dir\\sub/file.dat");
  const std::string prefix = ".stortmp\\unlink-file.dat-";
  ASSERT_EQ(name.substr(0, prefix.size()), prefix);
  EXPECT_EQ(name.size(), prefix.size() + 36);
  EXPECT_NE(MakeDeletionName("dir\\file.dat"), MakeDeletionName("dir\\file.dat"));

  // A last component of 201 bytes fills the 254 bytes exactly; a longer one
  // is cut to 201, and the names still differ.
  EXPECT_EQ(MakeDeletionName("d\\" + std::string(201, 'c')).size(), MaxDedupedFileNameLength);
  const std::string cut = MakeDeletionName("d\\" + std::string(250, 'c'));
  EXPECT_EQ(cut.size(), MaxDedupedFileNameLength);
  EXPECT_EQ(cut.substr(0, 16 + 201), ".stortmp\\unlink-" + std::string(201, 'c'));
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) names.insert(MakeDeletionName(std::string(250, 'c')));
  EXPECT_EQ(names.size(), 20u);
}

TEST(DedupedFilePathTest, TheDeletionFolderHoldsWhatBeginsWithItsName) {
  EXPECT_EQ(GetDeletionFolderName(), ".stortmp");
  for (const std::string name : {".stortmp", "\\.stortmp\\unlink-x-1", "/.stortmp/", ".stortmpx"}) {
    EXPECT_TRUE(IsInDeletionFolder(name)) << name;
  }
  for (const std::string name : {"dir\\.stortmp", "x", "\\\\.stortmp", "\\"}) {
    EXPECT_FALSE(IsInDeletionFolder(name)) << name;
  }
}

}  // namespace DedupedFilePathTestNames
