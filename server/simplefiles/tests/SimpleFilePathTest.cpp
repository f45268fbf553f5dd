// The rules every simple-file path keeps before it reaches a file system.
#include "server/foundation/errors/QorException.h"
#include "server/simplefiles/service/SimpleFilePath.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

// Checks three things about simple-file paths: which ones are refused, how a path goes into a
// fixed 4,096-byte buffer and back, and which spellings reduce to one key. The tests share no
// state. A refusal shows as a QorException, so acceptance means the call returns without throwing.
TEST(SimpleFilePathTest, LongPathsEmptyPathsZeroBytesAndParentComponentsAreRefused) {
  struct Case {
    const char* name;
    std::string path;
    bool accepted;
  };
  // The limit is 4,095 characters: the slash plus 4,094 letters passes, one letter more fails. The
  // zero-byte case gives its length, 8, because a string built from the bare literal would end
  // after "/srv/a".
  const Case cases[] = {
      {"plain", "/srv/simple/17", true},
      {"dots inside a name", "/srv/simple/a..b/..c", true},
      {"4,095 characters", "/" + std::string(4094, 'a'), true},
      {"4,096 characters", "/" + std::string(4095, 'a'), false},
      {"empty", "", false},
      {"a zero byte", std::string("/srv/a\0b", 8), false},
      {"a parent component", "/srv/simple/../etc/passwd", false},
      {"a trailing parent component", "/srv/simple/..", false},
      {"a relative parent component", "../x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays 0 unless the check throws, and starts afresh for each case.
    uint64_t code = 0;
    try {
      QorCore::CheckSimpleFilePath(c.path);
    } catch (const QorMisc::QorException& e) {
      code = e.GetErrorCode();
    }
    EXPECT_EQ(code, c.accepted ? 0u : uint64_t{QorDataStructs::QorInvalidParameter});
  }
}

TEST(SimpleFilePathTest, BuffersCarryThePathUpToItsZero) {
  const auto buffer = QorCore::ToSimpleFilePath("/srv/simple/17");
  EXPECT_EQ(QorCore::SimpleFilePathText(buffer), "/srv/simple/17");
  QorCore::SimpleFilePath unterminated;
  // Leaves no zero in the buffer, so reading the text back has to stop at the buffer's end.
  unterminated.fill('a');
  // All 4,096 bytes, which the rules then refuse.
  EXPECT_EQ(QorCore::SimpleFilePathText(unterminated).size(), 4096u);
  EXPECT_THROW(QorCore::CheckSimpleFilePath(QorCore::SimpleFilePathText(unterminated)), QorMisc::QorException);
  // A path one character too long is refused, not cut to fit.
  EXPECT_THROW(QorCore::ToSimpleFilePath(std::string(4096, 'a')), QorMisc::QorException);
}

TEST(SimpleFilePathTest, SpellingsOfOnePathHaveOneKeyAndOtherPathsKeepTheirs) {
  // Keys lose "." components and repeated or trailing separators: "/srv/simple/17/./" becomes
  // "/srv/simple/17". "/" and "." stay, since nothing would be left of them. Letter case is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/simple/17", "/srv/simple/17"},
      {"/srv/simple/./17", "/srv/simple/17"},
      {"/srv//simple///17", "/srv/simple/17"},
      {"/srv/simple/17/", "/srv/simple/17"},
      {"/srv/simple/17/.", "/srv/simple/17"},
      {"./17", "17"},
      {"17", "17"},
      {"/", "/"},
      {"/srv/simple/a..b", "/srv/simple/a..b"},
      {"/srv/simple/.17", "/srv/simple/.17"},
      {"/srv/Simple/17", "/srv/Simple/17"},
      // A backslash is a character of a name here, not a separator.
      {"/srv/simple\\17", "/srv/simple\\17"},
      {"/srv/simple/.\\17", "/srv/simple/.\\17"},
      {".", "."},
      {"/srv/simple/17/./", "/srv/simple/17"},
  };
  for (const auto& [path, key] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(QorCore::SimpleFilePathKey(path), key);
  }
}
