// The JSON text the log-file list travels as: compact, three members in order,
// strings escaped as a standard JSON writer does, never read past a path's
// field.

#include "server/api/remote/LogFileDescriptionsJson.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace LogFileDescriptionsJsonTest {

using QorDataStructs::LogFileDescription;
using QorRemoteServer::CallsWrapper::LogFileDescriptionsToJson;

TEST(LogFileDescriptionsJsonTest, CompactObjectsWithEscapedPaths) {
  struct Case {
    std::string Path;
    uint64_t Size;
    int64_t Time;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {"logs/qor_2024-01-02.1.log", 4096, 1700000000,
       R"({"Path":"logs/qor_2024-01-02.1.log","Size":4096,"ModificationTime":1700000000})"},
      {"a\"b\\c", 18446744073709551615ull, -5,
       R"({"Path":"a\"b\\c","Size":18446744073709551615,"ModificationTime":-5})"},
      {"t\tn\nr\rb\bf\f\x01\x1f", 0, 0, R"({"Path":"t\tn\nr\rb\bf\f\u0001\u001F","Size":0,"ModificationTime":0})"},
      {"\xc3\xa9/\x7f", 1, 1, "{\"Path\":\"\xc3\xa9/\x7f\",\"Size\":1,\"ModificationTime\":1}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogFileDescriptionsToJson({LogFileDescription::Make(c.Path, c.Size, c.Time)}), "[" + c.Expected + "]")
        << c.Path;
  }
  EXPECT_EQ(LogFileDescriptionsToJson({}), "[]");
  EXPECT_EQ(LogFileDescriptionsToJson({LogFileDescription::Make("x", 1, 2), LogFileDescription::Make("y", 3, 4)}),
            R"([{"Path":"x","Size":1,"ModificationTime":2},{"Path":"y","Size":3,"ModificationTime":4}])");
}

TEST(LogFileDescriptionsJsonTest, APathWithoutTerminatorEndsWithItsField) {
  LogFileDescription full;
  std::memset(full.Path, 'p', sizeof(full.Path));
  full.Size = 0x7070707070707070ull;  // the bytes after the field read as text would be 'p' too
  const std::string text = LogFileDescriptionsToJson({full});
  EXPECT_NE(text.find("\"Path\":\"" + std::string(255, 'p') + "\","), std::string::npos);
}

}  // namespace LogFileDescriptionsJsonTest
