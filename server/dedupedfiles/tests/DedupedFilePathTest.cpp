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
  // At most one separator goes from each end: two leading ones leave one, and a doubled one in the
  // middle stays doubled. A lone separator is kept as the root's name, while an empty name stays
  // empty.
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
  // These sit just beside a refusal: a reserved ending with one more letter, a part that merely
  // begins with two dots, the deletion folder's name in a later part, and a name of exactly 254
  // bytes.
  const std::vector<std::string> accepted = {"file",   "dir\\file",        "a\\b\\c.dat",        "x.bmpx",
                                             "x\\..a", "dir\\.stortmp\\x", std::string(254, 'n')};
  for (const std::string& name : accepted) {
    EXPECT_NO_THROW(CheckClientName(NormalizeName(name), root)) << name;
  }
  // Each refusal names the rule the name broke: a client told only that the
  // name is invalid cannot find which of its parts to change.
  struct Refused {
    std::string name;
    std::string message;
  };
  // The messages quote the name after normalising, so "a/../b" is reported with backslashes, and a
  // name with two leading separators is reported with the one that is left.
  const std::vector<Refused> refused = {
      {"", R"(Invalid deduped file name "": it is empty)"},
      {"\\", R"(Invalid deduped file name "\": it names the root directory)"},
      {"..\\x", R"(Invalid deduped file name "..\x": it has a part "..", which is not allowed)"},
      {"a/../b", R"(Invalid deduped file name "a\..\b": it has a part "..", which is not allowed)"},
      {".\\x", R"(Invalid deduped file name ".\x": it has a part ".", which is not allowed)"},
      {"x\\.", R"(Invalid deduped file name "x\.": it has a part ".", which is not allowed)"},
      {"\\\\x", R"(Invalid deduped file name "\x": it has an empty part (two separators in a row, or one at its )"
                R"(start or end))"},
      {"a//b", R"(Invalid deduped file name "a\\b": it has an empty part (two separators in a row, or one at its )"
               R"(start or end))"},
      {".stortmp", R"(Invalid deduped file name ".stortmp": its first part ".stortmp" begins with ".stortmp", which )"
                   R"(the server keeps for its deletion folder)"},
      {".stortmp\\x", R"(Invalid deduped file name ".stortmp\x": its first part ".stortmp" begins with )"
                      R"(".stortmp", which the server keeps for its deletion folder)"},
      {".stortmpx\\y", R"(Invalid deduped file name ".stortmpx\y": its first part ".stortmpx" begins with )"
                       R"(".stortmp", which the server keeps for its deletion folder)"},
      {"x.bmp", R"(Invalid deduped file name "x.bmp": its last part "x.bmp" ends with ".bmp", which the server )"
                R"(keeps for the files beside cumulative files)"},
      {"d\\x.ownbmp", R"(Invalid deduped file name "d\x.ownbmp": its last part "x.ownbmp" ends with ".ownbmp", )"
                      R"(which the server keeps for the files beside cumulative files)"},
      {"x.custommd", R"(Invalid deduped file name "x.custommd": its last part "x.custommd" ends with ".custommd", )"
                     R"(which the server keeps for the files beside cumulative files)"},
      {"d\\.dedupeddirmetadata", R"(Invalid deduped file name "d\.dedupeddirmetadata": it has a part )"
                                 R"(".dedupeddirmetadata", which the server keeps for the files of its directories)"},
      {".dedupeddircustommetadata\\x",
       R"(Invalid deduped file name ".dedupeddircustommetadata\x": it has a part ".dedupeddircustommetadata", )"
       R"(which the server keeps for the files of its directories)"},
      {std::string("a\0b", 3), R"(Invalid deduped file name "a...": it holds a NUL byte at offset 1)"},
      {std::string(255, 'n'), "Invalid deduped file name \"" + std::string(255, 'n') +
                                  "\": it is 255 bytes long, and at most 254 are allowed"}};
  // An accepted name is recorded as a failure and the loop goes on, so one run shows each name
  // that slipped through.
  for (const Refused& c : refused) {
    try {
      CheckClientName(NormalizeName(c.name), root);
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const QorMisc::QorException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidParameter) << c.name;
      const std::string what = e.what();
      // The text of what() goes on after the message, from the "Exception type" line, so it is cut
      // there. Without that line find returns npos and the whole text is compared.
      EXPECT_EQ(what.substr(0, what.find("\nException type")), c.message) << c.name;
    }
  }
  // The storage path counts: root, "/" and the name within 4,095 bytes.
  const std::string longRoot(4095 - 1 - 10, 'r');
  EXPECT_NO_THROW(CheckClientName(std::string(10, 'n'), longRoot));
  try {
    CheckClientName(std::string(11, 'n'), longRoot);
    ADD_FAILURE() << "accepted a storage path of 4,096 bytes";
  } catch (const QorMisc::InvalidOperationException& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.substr(0, what.find("\nException type")),
              "Invalid deduped file name \"nnnnnnnnnnn\": its storage path under " + longRoot +
                  " would be 4096 bytes long, and at most 4095 are allowed");
  }
}

TEST(DedupedFilePathTest, DirectoriesAndStoragePaths) {
  EXPECT_EQ(GetDirectoryName("\\"), "\\");
  EXPECT_EQ(GetDirectoryName("file"), "\\");
  EXPECT_EQ(GetDirectoryName("a\\b\\file"), "a\\b");
  EXPECT_EQ(JoinRoot("/srv/deduped", "a\\b\\file"), "/srv/deduped/a/b/file");
  // A root that already ends in a slash gets no second one, and below, the root's own name adds
  // nothing to the path.
  EXPECT_EQ(JoinRoot("/srv/deduped/", "file"), "/srv/deduped/file");
  EXPECT_EQ(JoinRoot("/srv/deduped", "\\"), "/srv/deduped");
  // 4090 bytes of root, one separator and 5 bytes of name make 4096, one more than allowed.
  EXPECT_THROW(JoinRoot(std::string(4090, 'r'), "file5"), QorMisc::InvalidOperationException);
}

TEST(DedupedFilePathTest, DeletionNamesAreUniqueAndFitTheNameBuffer) {
  const std::string name = MakeDeletionName("dir\\sub/file.dat");
  // The name given mixes both separators without being normalised, and just what follows the last
  // of either kind, file.dat, goes into the deletion name.
  const std::string prefix = ".stortmp\\unlink-file.dat-";
  ASSERT_EQ(name.substr(0, prefix.size()), prefix);
  // The 36 characters after the prefix make the name unique: two calls with the same file name
  // must differ, as the next check shows.
  EXPECT_EQ(name.size(), prefix.size() + 36);
  EXPECT_NE(MakeDeletionName("dir\\file.dat"), MakeDeletionName("dir\\file.dat"));

  // A last component of 201 bytes fills the 254 bytes exactly; a longer one
  // is cut to 201, and the names still differ.
  EXPECT_EQ(MakeDeletionName("d\\" + std::string(201, 'c')).size(), MaxDedupedFileNameLength);
  const std::string cut = MakeDeletionName("d\\" + std::string(250, 'c'));
  EXPECT_EQ(cut.size(), MaxDedupedFileNameLength);
  EXPECT_EQ(cut.substr(0, 16 + 201), ".stortmp\\unlink-" + std::string(201, 'c'));
  // The 20 calls get one and the same long name, so after the cut the names can differ in their
  // unique part alone. A repeated name would leave the set smaller than 20.
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) names.insert(MakeDeletionName(std::string(250, 'c')));
  EXPECT_EQ(names.size(), 20u);
}

TEST(DedupedFilePathTest, TheDeletionFolderHoldsWhatBeginsWithItsName) {
  EXPECT_EQ(GetDeletionFolderName(), ".stortmp");
  // The comparison is by beginning and not by whole part, so ".stortmpx" counts as inside too. One
  // outer separator of either kind makes no difference.
  for (const std::string name : {".stortmp", "\\.stortmp\\unlink-x-1", "/.stortmp/", ".stortmpx"}) {
    EXPECT_TRUE(IsInDeletionFolder(name)) << name;
  }
  // With two leading separators one remains after normalising, so that name no longer begins with
  // the folder's name. A ".stortmp" further down is an ordinary directory.
  for (const std::string name : {"dir\\.stortmp", "x", "\\\\.stortmp", "\\"}) {
    EXPECT_FALSE(IsInDeletionFolder(name)) << name;
  }
}

}  // namespace DedupedFilePathTestNames
